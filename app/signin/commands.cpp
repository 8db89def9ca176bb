/*
 * Serves the page's account commands as coroutines that check their input locally, ask the account
 * server or the relay, and answer with JSON or an error text. They share the Account registered in
 * the shell. Sign-in and sign-up hand the server's outcome to finish(), while status and sign-out
 * work on a copy of the session and clear the shared one through forget_token() or forget(). The
 * device list goes to the relay with an assertion from assertion(). Arguments such as the password
 * are taken by value, so they live in the coroutine frame across each wait.
 */
#include "app/signin/commands.hpp"

#include <sodium.h>

#include <utility>
#include <variant>

#include "app/account/explain.hpp"
#include "app/account/requests.hpp"
#include "app/device_key.hpp"
#include "app/mutex.hpp"
#include "app/signin/account.hpp"
#include "app/signin/link.hpp"
#include "app/state.hpp"
#include "logging/log.hpp"
#include "proto/id.hpp"
#include "relay/client.hpp"

namespace velto_remote::signin {

namespace {

constexpr std::string_view TARGET = "velto_remote::signin";

using relay::client::ClientError;
using RelayErrorCode = proto::messages::RelayErrorCode;

void wipe(std::string& secret) {
    sodium_memzero(secret.data(), secret.size());
}

// Wipes a secret text when the command that holds it ends, whichever way it ends.
class Wiped {
  public:
    // Keeps a reference, so the string has to be declared before its guard and outlive it. What
    // gets wiped is whatever the string holds at the end; a string moved elsewhere is no longer
    // covered.
    explicit Wiped(std::string& secret) : secret_(secret) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(secret_); }

  private:
    std::string& secret_;
};

// A shell in which the set-up step registered no account state gives the internal error text
// instead of a null pointer.
std::expected<std::shared_ptr<Account>, std::string> account_of(const shell::ShellHandle& shell) {
    auto account = shell.state<Account>();
    if (!account) return std::unexpected(std::string(kInternalError));
    return account;
}

// False for failures that are not a refusal by the relay, such as a timeout, whatever `code` is.
bool refused_with(const ClientError& error, RelayErrorCode code) {
    const auto* refused = std::get_if<ClientError::Refused>(&error);
    return refused != nullptr && refused->code == code;
}

}  // namespace

runtime::awaitable<Answer> account_sign_in(shell::ShellHandle shell, std::string base,
                                           std::string username, std::string password) {
    // Set up before the first check, so that an early return for a bad name or password wipes the
    // password too.
    const Wiped wiped(password);
    // The name and password rules are applied before any request, so input that breaks them costs
    // no network round trip.
    auto name = account::username(username);
    if (!name) co_return std::unexpected(std::move(name.error()));
    if (auto rule = account::password(password); !rule) {
        co_return std::unexpected(std::move(rule.error()));
    }
    auto account = account_of(shell);
    if (!account) co_return std::unexpected(std::move(account.error()));
    auto api = (*account)->api(base);
    if (!api) co_return std::unexpected(std::move(api.error()));

    std::string device;
    {
        // The name is copied out and the lock released before the co_await below; holding a mutex
        // across a suspension could block other threads for the whole request, or unlock it on a
        // different thread.
        auto guard = lock((*account)->device_name);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        device = **guard;
    }
    // `password` is passed without a move, so the buffer stays here for `wiped` to clear.
    auto outcome = co_await api->sign_in(std::move(*name), password, std::move(device));
    co_return co_await finish(shell, *api, std::move(outcome));
}

runtime::awaitable<Answer> account_sign_up(shell::ShellHandle shell, std::string base,
                                           std::string username, std::string password,
                                           bool acknowledge) {
    const Wiped wiped(password);
    // Tested ahead of the other rules: without the acknowledgement neither the name nor the
    // password is looked at.
    if (!acknowledge) co_return std::unexpected(std::string(NOT_ACKNOWLEDGED));
    auto name = account::username(username);
    if (!name) co_return std::unexpected(std::move(name.error()));
    if (auto rule = account::password(password); !rule) {
        co_return std::unexpected(std::move(rule.error()));
    }
    auto account = account_of(shell);
    if (!account) co_return std::unexpected(std::move(account.error()));
    auto api = (*account)->api(base);
    if (!api) co_return std::unexpected(std::move(api.error()));

    // A new identifier per call; the client's one resend after a transport failure reuses it,
    // so the server can tell a repeat from a second account.
    auto outcome = co_await api->sign_up(std::move(*name), password, account::new_request_id());
    co_return co_await finish(shell, *api, std::move(outcome));
}

runtime::awaitable<Answer> account_status(shell::ShellHandle shell) {
    auto account = account_of(shell);
    if (!account) co_return std::unexpected(std::move(account.error()));
    auto session = (*account)->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (!*session) co_return nlohmann::json{{"signedIn", false}};
    // Refers to the local copy, not to the shared session, which may be replaced while the server
    // is being asked.
    Stored& stored = **session;

    nlohmann::json answer;
    {
        auto api = (*account)->api(stored.base);
        if (!api) co_return std::unexpected(std::move(api.error()));
        const auto checked = co_await api->session(stored.token);
        if (checked) co_return signed_in(stored);

        // Null when the failure is not an HTTP status, for example when no answer arrived.
        // Together with statuses such as 500 this keeps the user signed in, marked "offline"; 401
        // alone counts as the server refusing the token.
        const auto* status = std::get_if<account::Status>(&checked.error());
        if (status == nullptr || status->status != 401) {
            answer = signed_in(stored);
            answer["offline"] = true;
            co_return answer;
        }
        // Only the session whose token the server refused goes: one kept meanwhile by a sign-in
        // stays, and is what this computer is now signed in with.
        if (auto forgotten = (*account)->forget_token(stored.token); !forgotten) {
            co_return std::unexpected(std::move(forgotten.error()));
        }
        answer = {{"signedIn", false}, {"notice", account::explain(checked.error())}};
    }
    // Read again because a sign-in may have finished during the request. If token A was refused
    // but B is now kept, the answer describes B and the notice about A is dropped. A failed lock
    // falls back to the notice.
    auto now = (*account)->session();
    if (now && *now) co_return signed_in(**now);
    co_return answer;
}

// The new name is stored in any case, but the link is refreshed here just while this computer is
// shared; start_sharing() refreshes it itself when a sharing begins.
runtime::awaitable<std::expected<void, std::string>> set_device_name(
    shell::ShellHandle shell, std::shared_ptr<Account> account, std::string name) {
    if (auto set = account->set_device_name(name); !set) co_return set;
    if (const auto app = shell.state<AppState>(); app && app->is_sharing()) {
        co_await refresh_link(shell, false);
    }
    co_return std::expected<void, std::string>{};
}

runtime::awaitable<Answer> account_devices(shell::ShellHandle shell, std::string relay_address) {
    // The device key comes first: its file is created here when missing, even while signed out.
    auto key = device_key(shell);
    if (!key) co_return std::unexpected(message(key.error()));

    // The first attempt accepts a cached assertion, which saves a request to the account server
    // when one is still held.
    auto first = co_await assertion(shell, false);
    if (!first) co_return std::unexpected(std::move(first.error()));
    const Wiped first_wiped(*first);
    auto devices = co_await relay::client::list_devices(relay_address, *first, *key);

    // Just this one refusal is retried, and just once: a second AccountRejected ends up in
    // explain_relay() below, as do a timeout or a rate limit on the first attempt.
    if (!devices && refused_with(devices.error(), RelayErrorCode::AccountRejected)) {
        // The cached assertion may be one the relay no longer takes: once more with a new one.
        auto fresh = co_await assertion(shell, true);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        const Wiped fresh_wiped(*fresh);
        devices = co_await relay::client::list_devices(relay_address, *fresh, *key);
    }
    if (!devices) co_return std::unexpected(explain_relay(devices.error()));

    // Started as an explicit array, so that an account without devices answers [] and not null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& device : *devices) items.push_back(device_item(device));
    co_return items;
}

runtime::awaitable<std::expected<void, std::string>> account_sign_out(shell::ShellHandle shell) {
    auto account = account_of(shell);
    if (!account) co_return std::unexpected(std::move(account.error()));
    // The copy is taken before forget() clears the session, because its token is still needed to
    // end the session on the server.
    auto session = (*account)->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Signing out here never waits for the server: it works without a network.
    if (auto forgotten = (*account)->forget(); !forgotten) co_return forgotten;
    // Tested after forget(), which also deletes the stored entry and tells the link "Unlinked"
    // when no session was in memory.
    if (!*session) co_return std::expected<void, std::string>{};

    Stored& old = **session;
    auto api = (*account)->api(old.base);
    // The local sign-out is complete by now, so a client that cannot be built, like a failed
    // request below, does not turn the result into an error.
    if (!api) co_return std::expected<void, std::string>{};
    const auto ended = co_await api->sign_out(old.token);
    if (!ended) {
        VLOG_INFO(TARGET, "server-side sign-out failed: {}", account::explain(ended.error()));
    }
    co_return std::expected<void, std::string>{};
}

// Maps a relay failure to the text shown on the page. The three transport failures share one text,
// and whatever has no text of its own ends at the last return.
std::string explain_relay(const ClientError& error) {
    if (std::holds_alternative<ClientError::Io>(error) ||
        std::holds_alternative<ClientError::Closed>(error) ||
        std::holds_alternative<ClientError::Timeout>(error)) {
        return "Sunucuya ulaşılamadı.";
    }
    if (const auto* refused = std::get_if<ClientError::Refused>(&error)) {
        // There is no default label, so that a compiler can warn when a new code is added without
        // a decision here. The codes grouped at the end leave the switch for the general text.
        switch (refused->code) {
            case RelayErrorCode::Protocol:
                return "Bu sunucu “Bilgisayarlarım” özelliğini desteklemiyor (eski sürüm).";
            case RelayErrorCode::RateLimited:
                return "Çok sık yenilendi. Biraz bekleyip yeniden deneyin.";
            case RelayErrorCode::AccountRejected:
                return "Sunucu hesap doğrulamasını kabul etmedi.";
            case RelayErrorCode::AccountsDisabled:
                return "Bu sunucuda hesap özellikleri kapalı.";
            case RelayErrorCode::Offline:
            case RelayErrorCode::BadToken:
            case RelayErrorCode::BadProof:
            case RelayErrorCode::Unavailable:
                break;
        }
    }
    return "Sunucudan beklenmeyen bir yanıt geldi.";
}

// Gives the identifier twice, formatted for display and raw for use in later commands. Each inner
// list is a pair that starts with a string, which is what makes nlohmann build an object here and
// not an array.
nlohmann::json device_item(const proto::messages::AccountDevice& device) {
    return {{"display", proto::id::format_id(device.id)},
            {"id", device.id},
            {"name", device.name},
            {"online", device.online}};
}

}  // namespace velto_remote::signin
