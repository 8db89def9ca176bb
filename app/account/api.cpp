/*
 * Talks to the account server through libcurl. Api::build turns the typed address into an origin
 * and prepares one Client; the endpoint operations hand method, path, token and body to Api::call,
 * which packs them into a job for the blocking pool and turns the outcome into a JSON value or an
 * AccountError. The job works on its own copy of the prepared handle and fills a Received through
 * curl's callbacks, while the abandoned flag lets the waiting coroutine stop it. The crypto set-up
 * has to run before the first handle is made. Outgoing passwords and tokens are overwritten once
 * the next stage holds its own copy.
 */
#include "app/account/api.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/account/domain.hpp"
#include "app/account/text.hpp"
#include "app/account/url.hpp"
#include "runtime/time.hpp"

namespace velto_remote::account {

namespace {

constexpr std::size_t MAX_BODY = 16384;
constexpr std::chrono::seconds CONNECT_LIMIT{10};
// Counts from the start of the transfer, connecting included: a connection that takes 9 s leaves
// 11 s for the request and its answer.
constexpr std::chrono::seconds REQUEST_LIMIT{20};
constexpr const char* USER_AGENT = "velto-remote/0.1.0";

// Set at most once, inside install_crypto, and read by Api::build right after that call. If
// libcurl's global set-up fails it stays false for the life of the process, and every later build
// ends with NO_CLIENT.
std::atomic<bool> crypto_ready{false};

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;

// A header list whose texts are wiped before they are freed: one of them carries the token.
struct HeaderList {
    HeaderList() = default;
    // The list has one owner; a copy would wipe and free the same nodes twice.
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (auto* item = list; item != nullptr; item = item->next) {
            sodium_memzero(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
    // curl_slist_append stores its own copy of the text, so the caller may wipe its line straight
    // away. On failure it returns null and leaves the old list intact, which is why the result is
    // checked before it replaces the member: the destructor can still wipe and free what was added
    // so far.
    bool append(const std::string& line) {
        auto* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
    curl_slist* list = nullptr;
};

// Overwrites the bytes before clearing, because clear alone only resets the length and leaves the
// characters in memory. sodium_memzero is used since the compiler may not drop it as a dead write.
void wipe(std::string& secret) {
    sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

// A request body may hold a password: every text in it is wiped once it has been sent.
void wipe_texts(nlohmann::json& value) {
    if (value.is_string()) {
        // get_ref reaches the string stored inside the value; get would return a copy and the
        // original would survive. Member names, numbers and booleans are left as they are.
        wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& member : value) wipe_texts(member);
    }
}

// Holds a reference, so it must be declared after the value it wipes and in the same scope. It
// also runs when a suspended coroutine is destroyed.
struct WipeTextsOnExit {
    nlohmann::json& value;
    ~WipeTextsOnExit() { wipe_texts(value); }
};

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

long milliseconds(std::chrono::seconds limit) {
    // Tests run the runtime's clock faster; the product's scale is 1.
    const auto real = runtime::real_duration(limit);
    // Rounds up and never gives less than 1, because curl reads 0 as "no limit of your own": a
    // strongly shortened test limit would otherwise switch the time-out off. At scale 1 the 10 s
    // connect limit becomes 10000.
    return static_cast<long>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(real).count()));
}

// What one transfer produced, handed from the pool thread to the awaiting task.
struct Received {
    CURLcode result = CURLE_OK;
    long status = 0;
    bool too_large = false;
    std::vector<std::uint8_t> body;
    std::optional<std::string> retry_after;
    bool retry_after_seen = false;
};

// May be called many times for one answer, with a piece of the body each time. Returning anything
// but the size given makes curl end the transfer with a write error; too_large records that the
// bound was the cause, so that call can report Unexpected instead of Transport. With 16000 bytes
// held, a piece of 384 still fits and one of 385 ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t n = size * count;
    if (received.body.size() + n > MAX_BODY) {
        received.too_large = true;
        return 0;
    }
    received.body.insert(received.body.end(), data, data + n);
    return n;
}

bool is_header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

// Receives one header line per call, not zero-terminated, so it is read through a view of exactly
// n bytes. Every path returns n, as any other number would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer (after an interim 1xx one): only the final answer's hint counts.
        received.retry_after.reset();
        received.retry_after_seen = false;
        return n;
    }
    const auto colon = line.find(':');
    // The first Retry-After line wins, even if its value is then dropped as unreadable. Lines
    // without a colon, such as the blank one that ends the headers, are passed over.
    if (colon == std::string_view::npos || received.retry_after_seen) return n;
    // Header names are case-insensitive, so the name is lowered in a copy before it is compared.
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name != "retry-after") return n;
    received.retry_after_seen = true;
    // Takes off the line end first, then the blanks on both sides: "Retry-After:  120 \r\n" leaves
    // "120". A value with control or non-ASCII bytes is not kept, and the error then carries no
    // waiting time.
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (is_header_text(value)) received.retry_after = std::string(value);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero ends the transfer: its caller has gone.
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

const char* method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Delete:
            return "DELETE";
    }
    return "GET";
}

// Ends a pool transfer when the awaiting coroutine is destroyed before it finished.
struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> abandoned;
    ~AbandonOnExit() { abandoned->store(true); }
};

}  // namespace

// The prepared HTTPS client: a libcurl handle holding the fixed settings, copied for each
// transfer so that calls in flight share nothing mutable.
class Api::Client {
  public:
    static std::unique_ptr<Client> build(bool https_only, const std::optional<TestTrust>& trust) {
        Handle handle(curl_easy_init());
        if (!handle) return nullptr;
        CURL* h = handle.get();
        // All settings must take effect or no client is made, so a failed certificate or protocol
        // option cannot go unnoticed. With test trust, CAPATH is cleared as well, since curl's
        // default certificate directory would otherwise be trusted beside the given file.
        const bool ok =
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https") ==
                CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            (!trust || (curl_easy_setopt(h, CURLOPT_CAINFO, trust->ca_file.c_str()) == CURLE_OK &&
                        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK));
        if (!ok) return nullptr;
        return std::make_unique<Client>(std::move(handle));
    }

    // A fresh handle with the fixed settings.
    Handle copy() const {
        // One curl handle must not be used by two threads at once, and duplicating it counts as
        // use. The lock covers just the duplication; the transfers themselves run side by side on
        // their copies. The result is null when curl cannot make the copy.
        const std::lock_guard lock(mutex_);
        return Handle(curl_easy_duphandle(prepared_.get()));
    }

    // Public because std::make_unique in build has to reach it.
    explicit Client(Handle prepared) : prepared_(std::move(prepared)) {}

  private:
    mutable std::mutex mutex_;
    Handle prepared_;
};

void install_crypto() {
    static std::once_flag once;
    // The back end can be chosen only before libcurl's global set-up, so the order of these two
    // calls matters. call_once also makes concurrent callers wait until crypto_ready has its final
    // value.
    std::call_once(once, [] {
        // Too late or unknown when a back end was chosen already: that choice stays.
        (void)curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
        crypto_ready.store(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
    });
}

Api::Api(std::shared_ptr<const Client> client, std::string base)
    : client_(std::move(client)), base_(std::move(base)) {}
Api::Api(Api&&) noexcept = default;
Api& Api::operator=(Api&&) noexcept = default;
Api::~Api() = default;

std::expected<Api, std::string> Api::create(std::string_view base) {
    return build(base, std::nullopt);
}

std::expected<Api, std::string> Api::create_for_tests(std::string_view base, TestTrust trust) {
    return build(base, std::move(trust));
}

std::expected<Api, std::string> Api::build(std::string_view typed, std::optional<TestTrust> trust) {
    const auto trimmed = text::trim(typed);
    std::string base;
    if (trimmed.empty()) {
        // The built-in address skips the checks below; it is already a bare https origin.
        base = default_base();
    } else {
        const auto invalid = std::string(INVALID_ADDRESS) + default_base();
        const auto parsed = url::parse(trimmed);
        if (!parsed) return std::unexpected(invalid);
        const bool loopback = parsed->host && is_loopback(*parsed->host);
        if (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback)) {
            return std::unexpected(std::string(NOT_HTTPS));
        }
        // Just an origin is accepted: user info, a query, a fragment or a path other than "/" is
        // refused instead of being silently dropped.
        if (!parsed->host || parsed->host->empty() || !parsed->username.empty() ||
            !parsed->password.empty() || !(parsed->path.empty() || parsed->path == "/") ||
            parsed->query || parsed->fragment) {
            return std::unexpected(invalid);
        }
        // The origin has no trailing slash, and the paths given to call start with one, so joining
        // the two texts gives a well-formed address.
        base = parsed->origin();
    }
    install_crypto();
    if (!crypto_ready.load()) return std::unexpected(std::string(NO_CLIENT));
    // Derives the protocol limit from the final base, so a client for an https base refuses plain
    // http altogether.
    auto client = Client::build(base.starts_with("https://"), trust);
    if (!client) return std::unexpected(std::string(NO_CLIENT));
    return Api(std::move(client), std::move(base));
}

runtime::awaitable<std::expected<std::optional<nlohmann::json>, AccountError>> Api::call(
    Method method, std::string path, std::optional<std::string> token,
    std::optional<nlohmann::json> body) const {
    // Shared ownership, because the job may still be running on a pool thread, and reading the
    // flag, after this coroutine's frame is gone.
    const auto abandoned = std::make_shared<std::atomic<bool>>(false);
    const AbandonOnExit abandon_on_exit{abandoned};

    std::vector<std::string> headers{"X-Velto-Client: remote", "Accept: application/json"};
    if (token) {
        headers.push_back("Authorization: Bearer " + *token);
        // The token now lives in the header line, which the job wipes after handing it to curl's
        // list.
        wipe(*token);
    }
    std::optional<std::string> text;
    if (body) {
        headers.emplace_back("Content-Type: application/json");
        // Never throws: text that is not UTF-8 cannot come from the page's JSON, and would go
        // out with replacement characters rather than end the command.
        text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The serialised text is the copy that gets sent; the job wipes it on each of its return
        // paths.
        wipe_texts(*body);
    }
    // curl would announce a body with "Expect: 100-continue" and wait for the server.
    headers.emplace_back("Expect:");

    // Owns everything it uses, with no reference into the coroutine, so it can outlive it. It is
    // mutable because it wipes its captured texts.
    auto job = [client = client_, url = base_ + path, method, headers = std::move(headers),
                text = std::move(text), abandoned]() mutable -> Received {
        Received received;
        HeaderList list;
        for (auto& line : headers) {
            const bool added = list.append(line);
            wipe(line);
            if (!added) {
                received.result = CURLE_OUT_OF_MEMORY;
                if (text) wipe(*text);
                return received;
            }
        }
        // Declared after received and list, so it is destroyed before them: curl keeps bare
        // pointers to both while the handle exists.
        const Handle handle = client->copy();
        if (!handle) {
            received.result = CURLE_OUT_OF_MEMORY;
            if (text) wipe(*text);
            return received;
        }
        CURL* h = handle.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(CONNECT_LIMIT));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds(REQUEST_LIMIT));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
        // Progress calls are off by default; without this on_progress would never run and an
        // abandoned transfer would hold its thread until the time limit.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, abandoned.get());
        if (method == Method::Post || text) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // curl does not copy this text, so it must stay unchanged until the transfer ends and
            // is wiped only afterwards. A POST without a body gets an empty text of length 0;
            // without one curl would try to read the body from its read callback.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, text ? text->data() : "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(text ? text->size() : 0));
        }
        // Set after CURLOPT_POST, so a DELETE or GET that carries a body still goes out under its
        // own method name.
        if (method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method));
        received.result = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &received.status);
        if (text) wipe(*text);
        return received;
    };
    const Received received = co_await runtime::blocking(std::move(job));

    // Checked first because an oversized body also leaves a curl error in result, which the next
    // line would report as Transport.
    if (received.too_large) co_return std::unexpected(Unexpected{});
    if (received.result != CURLE_OK) co_return std::unexpected(Transport{});
    const auto status = static_cast<std::uint16_t>(received.status);
    // A success without a value. Operations that need one treat it as Unexpected.
    if (status == 204) co_return std::nullopt;
    if (status >= 200 && status <= 299) {
        // Parses without exceptions: an empty or malformed body gives a discarded value. A 200
        // with no body therefore ends as Unexpected, unlike a 204.
        auto value =
            nlohmann::json::parse(received.body.begin(), received.body.end(), nullptr, false);
        if (value.is_discarded()) co_return std::unexpected(Unexpected{});
        co_return std::optional<nlohmann::json>(std::move(value));
    }
    // Redirects arrive here too, since curl does not follow them: a 302 becomes a Status error
    // with status 302.
    co_return std::unexpected(error_from(status, received.body, received.retry_after));
}

runtime::awaitable<std::expected<void, AccountError>> Api::sign_out(std::string token) const {
    const auto answer =
        co_await call(Method::Delete, "/api/app/session", std::move(token), std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::expected<void, AccountError>{};
}

runtime::awaitable<std::expected<Issued, AccountError>> Api::sign_in(
    std::string username, std::string password, std::string device_name) const {
    auto body = sign_in_body(username, password, device_name);
    // The body holds its own copy by now; call wipes that one after serialising it.
    wipe(password);
    const auto answer =
        co_await call(Method::Post, "/api/app/sessions", std::nullopt, std::move(body));
    if (!answer) co_return std::unexpected(answer.error());
    if (!*answer) co_return std::unexpected(Unexpected{});
    co_return parse_issued(**answer);
}

runtime::awaitable<std::expected<Issued, AccountError>> Api::sign_up(std::string username,
                                                                     std::string password,
                                                                     std::string request_id) const {
    auto body = sign_up_body(username, password, request_id);
    wipe(password);
    const WipeTextsOnExit wipe_body{body};
    // Passes a copy, because call wipes the body it receives and a second attempt needs the same
    // content.
    auto answer = co_await call(Method::Post, "/api/app/accounts", std::nullopt, body);
    // After a transport failure it is unknown whether the server created the account, so the
    // request is repeated once. Status and Unexpected errors are final. Two attempts can take up
    // to 40 s together.
    if (!answer && std::holds_alternative<Transport>(answer.error())) {
        // The same request identifier lets the server recognise this as the same sign-up.
        answer = co_await call(Method::Post, "/api/app/accounts", std::nullopt, body);
    }
    if (!answer) co_return std::unexpected(answer.error());
    if (!*answer) co_return std::unexpected(Unexpected{});
    co_return parse_issued(**answer);
}

runtime::awaitable<std::expected<PublicAccount, AccountError>> Api::session(
    std::string token) const {
    const auto answer =
        co_await call(Method::Get, "/api/app/session", std::move(token), std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    // The optional goes in whole: parse_session itself turns a missing value into Unexpected.
    co_return parse_session(*answer);
}

runtime::awaitable<std::expected<Assertion, AccountError>> Api::remote_assertion(
    std::string token, std::array<std::uint8_t, 32> device_key) const {
    const auto answer = co_await call(Method::Post, "/api/app/remote-assertion", std::move(token),
                                      assertion_body(device_key));
    if (!answer) co_return std::unexpected(answer.error());
    if (!*answer) co_return std::unexpected(Unexpected{});
    // The key is passed again so that an assertion made out for another device is refused.
    co_return parse_assertion(**answer, device_key);
}

}  // namespace velto_remote::account
