/*
 * Keeps the signed-in session in memory and in the secret store, and ties the cached assertion and
 * the watched link to it. At start-up the stored text is parsed and checked, and the outcome seeds
 * both the session in memory and the first link value. keep() and forget() change the session
 * under session_change_ and then raise generation_. publish_link() and cache_assertion() take the
 * generation their caller saw earlier and drop a value when the session has changed since. A
 * Stored wipes its token when it is overwritten or destroyed.
 */
#include "app/signin/account.hpp"

#include <sodium.h>

#include <array>
#include <bitset>

#include "app/account/domain.hpp"
#include "app/account/requests.hpp"
#include "app/state.hpp"
#include "app/vault.hpp"
#include "logging/log.hpp"
#include "proto/messages.hpp"

namespace velto_remote::signin {

namespace {

constexpr std::string_view TARGET = "velto_remote::signin";
constexpr std::array<std::string_view, 4> KEYS{"v", "base", "username", "token"};

using json = nlohmann::json;
using peer::service::AccountLink;

// Uses sodium_memzero because a plain memset just before the memory is released may be optimised
// away. The length is unchanged, so the string then holds zero bytes and is not empty.
void wipe(std::string& secret) {
    sodium_memzero(secret.data(), secret.size());
}

// The four members of a record in object or array form: each present exactly once and of its
// type (v a whole number from 0 to 255, the others strings).
std::optional<Stored> record_of(const json& value) {
    // The pointers lead into `value` and follow the order of KEYS, so in both forms index 0 is the
    // version and index 3 the token.
    const json* members[4] = {};
    if (value.is_object()) {
        for (std::size_t i = 0; i < KEYS.size(); ++i) {
            const auto found = value.find(KEYS[i]);
            if (found == value.end()) return std::nullopt;
            members[i] = &*found;
        }
    } else if (value.is_array() && value.size() == KEYS.size()) {
        for (std::size_t i = 0; i < KEYS.size(); ++i) members[i] = &value[i];
    } else {
        return std::nullopt;
    }
    const json& v = *members[0];
    // The range is tested before the cast to uint8_t, which would turn 257 into 1 and let it pass
    // as the current version. A value written as 1.0 is refused as well, because it parses as a
    // float.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < KEYS.size(); ++i) {
        if (!members[i]->is_string()) return std::nullopt;
    }
    return Stored(static_cast<std::uint8_t>(v.get<std::int64_t>()), members[1]->get<std::string>(),
                  members[2]->get<std::string>(), members[3]->get<std::string>());
}

// Parses `text` as JSON, refusing an object whose top level repeats one of the record's keys
// (the reader would otherwise keep the last one silently).
std::optional<json> parse_without_repeats(std::string_view text) {
    std::bitset<KEYS.size()> seen;
    bool repeated = false;
    auto value = json::parse(
        text,
        [&](int depth, json::parse_event_t event, json& parsed) {
            // Depth 1 is the key level of the outermost object; keys of nested objects arrive with
            // a greater depth and are not counted. In {"v":1,"v":1} the second key finds bit 0
            // already set and raises `repeated`.
            if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
                const auto& key = parsed.get_ref<const std::string&>();
                for (std::size_t i = 0; i < KEYS.size(); ++i) {
                    if (key == KEYS[i]) {
                        repeated = repeated || seen.test(i);
                        seen.set(i);
                    }
                }
            }
            // Keeps the value in the result; a repeat is just noted here and refused once the
            // parse is over.
            return true;
        },
        /*allow_exceptions=*/false);
    // With exceptions turned off, a syntax error comes back as a discarded value.
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

// Wipes the token member of a parsed record, wherever it sits.
void wipe_token(json& value) {
    json* token = nullptr;
    if (value.is_object() && value.contains("token")) token = &value["token"];
    if (value.is_array() && value.size() == KEYS.size()) token = &value[3];
    if (token != nullptr && token->is_string()) wipe(token->get_ref<std::string&>());
}

// The session kept in the secret store, when there is one that can be used. A store that
// cannot be read is worth a warning; an unusable entry is not, and stays where it is.
std::optional<Stored> stored_session() {
    auto entry = vault::load_secret(vault::SESSION_ENTRY);
    if (!entry) {
        VLOG_WARN(TARGET, "{}", vault::message(entry.error()));
        return std::nullopt;
    }
    // The outer level reports a failed read, the inner one a store without such an entry.
    if (!*entry) return std::nullopt;
    return read_stored((*entry)->view());
}

// Known but not yet linked while a session exists; explicitly without an account otherwise.
runtime::WatchSender<AccountLink> initial_link(bool signed_in) {
    auto initial =
        signed_in ? AccountLink(AccountLink::Unknown{}) : AccountLink(AccountLink::Unlinked{});
    // The receiver made along with the sender is dropped here; later ones come from
    // link.subscribe().
    return std::move(runtime::watch(std::move(initial)).first);
}

}  // namespace

Stored& Stored::operator=(const Stored& other) {
    // Self-assignment has to be skipped, since the wipe below would destroy the very token that is
    // to be copied.
    if (this != &other) {
        // The old token is cleared before the assignment, which may free its buffer or overwrite
        // just a part of it.
        wipe(token);
        v = other.v;
        base = other.base;
        username = other.username;
        token = other.token;
    }
    return *this;
}

Stored& Stored::operator=(Stored&& other) noexcept {
    if (this != &other) {
        wipe(token);
        v = other.v;
        base = std::move(other.base);
        username = std::move(other.username);
        token = std::move(other.token);
    }
    return *this;
}

Stored::~Stored() {
    wipe(token);
}

// The returned text holds the token in clear, so the caller has to wipe it after use, as keep()
// does.
std::string stored_text(const Stored& stored) {
    // Declared order, not byte order: this is a record with a layout of its own.
    nlohmann::ordered_json record;
    record["v"] = stored.v;
    record["base"] = stored.base;
    record["username"] = stored.username;
    record["token"] = stored.token;
    auto text = record.dump();
    // dump() copied the token into `text`; this clears the copy inside the JSON tree, which would
    // otherwise be freed with the token still in it.
    wipe(record["token"].get_ref<std::string&>());
    return text;
}

std::optional<Stored> read_stored(std::string_view text) {
    auto value = parse_without_repeats(text);
    if (!value) return std::nullopt;
    auto record = record_of(*value);
    // Comes after record_of(), which made its own copy of the token, and before the checks, so
    // that the tree of a refused record is wiped too.
    wipe_token(*value);
    if (!record || record->v != 1 || !account::is_token(record->token) ||
        !account::username(record->username)) {
        return std::nullopt;
    }
    return record;
}

// Carries neither the token nor the server address. For the user name "ayse" the address is
// "ayse@" followed by ACCOUNT_DOMAIN.
json signed_in(const Stored& stored) {
    json status = json::object();
    status["signedIn"] = true;
    status["address"] = stored.username + "@" + std::string(account::ACCOUNT_DOMAIN);
    status["username"] = stored.username;
    return status;
}

std::shared_ptr<Account> Account::load() {
    return std::make_shared<Account>(stored_session(), std::nullopt);
}

std::shared_ptr<Account> Account::load_for_tests(account::TestTrust trust) {
    return std::make_shared<Account>(stored_session(), std::move(trust));
}

// The first link value is taken from the presence of `session` in the initialiser list, before the
// body moves the session into its slot.
Account::Account(std::optional<Stored> session, std::optional<account::TestTrust> trust)
    : device_name(hostname()), link(initial_link(session.has_value())), trust_(std::move(trust)) {
    if (auto slot = stored.acquire()) **slot = std::move(session);
}

std::expected<void, std::string> Account::keep(Stored session) {
    const std::lock_guard change(session_change_);
    auto text = stored_text(session);
    auto saved = vault::save_secret(vault::SESSION_ENTRY, text);
    wipe(text);
    if (!saved) return std::unexpected(vault::message(saved.error()));
    {
        auto guard = lock(stored);
        if (!guard) return std::unexpected(std::move(guard.error()));
        **guard = std::move(session);
    }
    // Raised before the assertion is cleared. Suppose a refresh saw generation 4 and this makes it
    // 5: its cache_assertion(4, ...) either gets the lock first and is cleared below, or comes
    // later, finds 5 and drops the value. With the two steps swapped, an old assertion could land
    // in between and stay.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    auto guard = lock(assertion);
    if (!guard) return std::unexpected(std::move(guard.error()));
    (**guard).reset();
    return {};
}

std::expected<void, std::string> Account::forget() {
    const std::lock_guard change(session_change_);
    {
        auto guard = lock(stored);
        if (!guard) return std::unexpected(std::move(guard.error()));
        (**guard).reset();
    }
    return finish_forget();
}

std::expected<void, std::string> Account::forget_token(std::string_view token) {
    const std::lock_guard change(session_change_);
    {
        auto guard = lock(stored);
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto& current = **guard;
        // If the server refused token A while a sign-in kept token B, the comparison fails: B
        // stays, the generation is not raised and the call succeeds.
        if (!current || current->token != token) return {};
        current.reset();
    }
    return finish_forget();
}

std::expected<void, std::string> Account::finish_forget() {
    // As in keep(), the number changes before anything is cleared, so late results of the old
    // session are either overwritten below or refused.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    {
        auto guard = lock(assertion);
        if (!guard) return std::unexpected(std::move(guard.error()));
        (**guard).reset();
    }
    {
        const std::lock_guard publishing(publish_);
        link.send(AccountLink::Unlinked{});
    }
    // Done last, so that a store failure still leaves this process signed out and the link's
    // receivers informed.
    auto removed = vault::remove(vault::SESSION_ENTRY);
    if (!removed) return std::unexpected(vault::message(removed.error()));
    return {};
}

std::expected<std::optional<Stored>, std::string> Account::session() {
    auto guard = lock(stored);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return **guard;
}

// Cleaning and the fallback run before the lock is taken, which is then held just for the move.
std::expected<void, std::string> Account::set_device_name(std::string_view name) {
    auto cleaned = proto::messages::clean_device_name(name);
    if (cleaned.empty()) cleaned = hostname();
    auto guard = lock(device_name);
    if (!guard) return std::unexpected(std::move(guard.error()));
    **guard = std::move(cleaned);
    return {};
}

std::expected<account::Api, std::string> Account::api(std::string_view base) const {
    if (trust_) return account::Api::create_for_tests(base, *trust_);
    return account::Api::create(base);
}

bool Account::publish_link(std::uint64_t seen, AccountLink value) {
    const std::lock_guard publishing(publish_);
    // Checked under publish_, which finish_forget() takes after raising the generation. A publish
    // is therefore either replaced by the "Unlinked" that follows or refused here.
    if (generation() != seen) return false;
    link.send_if_changed(std::move(value));
    return true;
}

std::expected<void, std::string> Account::cache_assertion(std::uint64_t seen,
                                                          CachedAssertion cached) {
    auto guard = lock(assertion);
    if (!guard) {
        wipe(cached.text);
        return std::unexpected(std::move(guard.error()));
    }
    // Compared while the assertion lock is held, so that no session change can clear the slot
    // between this check and the store. Paths that do not store the assertion wipe it.
    if (generation() == seen) {
        auto& slot = **guard;
        if (slot) wipe(slot->text);
        slot = std::move(cached);
    } else {
        wipe(cached.text);
    }
    return {};
}

}  // namespace velto_remote::signin
