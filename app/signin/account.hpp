// The account state: `velto_remote::signin::Account`, the one shared record of the optional
// account, registered by the set-up step and alive for the whole process.
//
// It holds the signed-in session (`Stored`, also kept in the secret store entry
// "duvezizod-session" so that a sign-in survives a restart), the cached relay assertion, the
// device name the account's other computers see, the time of the last relay rejection, the
// one-permit lock that lets one account-link refresh run at a time, and the sending side of the
// watched account link that every sharing's host service reads (link.hpp fills and uses them).
//
// The account is signed out (no session) or signed in (a session, and an entry in the secret
// store written by keep()):
//   start-up  load()    -> signed in when the stored entry is acceptable, else signed out
//   signed *  keep()    -> signed in (after a sign-in or sign-up)
//   signed *  forget()  -> signed out (sign-out, or the server refused the session's token)
// Replacing or clearing the session clears the cached assertion too, so a cached assertion
// always belongs to the current session.
//
// The plain mutexes are held only to copy or replace a value, never across a wait and never two
// at once; commands take them through velto_remote::lock ("iç hata" once poisoned). Every
// operation is safe from any thread. Tokens and assertions never reach a log or an error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/account/api.hpp"
#include "app/mutex.hpp"
#include "peer/service.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace velto_remote::signin {

// The signed-in session. The member names are the keys of its stored form, in this order.
struct Stored {
    // Record version; always 1.
    std::uint8_t v = 1;
    // The account server's origin as account::Api normalised it (no trailing slash).
    std::string base;
    // The account's user name in normal form.
    std::string username;
    // The session token: 43 characters of the base64url alphabet. A secret.
    std::string token;

    Stored() = default;
    Stored(std::uint8_t version, std::string server, std::string name, std::string session_token)
        : v(version),
          base(std::move(server)),
          username(std::move(name)),
          token(std::move(session_token)) {}
    Stored(const Stored&) = default;
    Stored(Stored&&) noexcept = default;
    Stored& operator=(const Stored&);
    Stored& operator=(Stored&&) noexcept;
    // Wipes the token.
    ~Stored();

    bool operator==(const Stored&) const = default;
};

// The stored form: compact JSON with the keys "v", "base", "username", "token" in that order.
std::string stored_text(const Stored& stored);

// The record in a stored text, when the text is one JSON object with each of the four keys
// exactly once and of its type (other keys ignored), or an array of the four values in order,
// and the record passes the checks: v is 1, the token is 43 base64url characters, the user-name
// rule accepts the user name (kept as stored). Anything else gives none.
std::optional<Stored> read_stored(std::string_view text);

// The account status record of a signed-in user: {"address", "signedIn": true, "username"}.
nlohmann::json signed_in(const Stored& stored);

// A cached relay assertion with its expiry (seconds since 1970-01-01 00:00 UTC). A secret.
struct CachedAssertion {
    std::string text;
    std::uint64_t expires_at = 0;
};

class Account {
  public:
    // The account state of a starting process, from the secret store. Never fails: a store that
    // cannot be read gives a warning (its error text) and no session; an entry that cannot be
    // used gives no session silently and stays in the store.
    static std::shared_ptr<Account> load();
    // The same, with account-server clients that trust `trust` alone. For tests only: the
    // program never builds one.
    static std::shared_ptr<Account> load_for_tests(account::TestTrust trust);

    Account(std::optional<Stored> session, std::optional<account::TestTrust> trust);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Stores `session` in the secret store, then in memory, and drops the cached assertion.
    // A refused write returns the store's text and changes nothing. Does not touch the link.
    std::expected<void, std::string> keep(Stored session);

    // Signs out: no session, no cached assertion, the link told "Unlinked" (always, even when it
    // was), and the stored entry deleted (a missing one counts as deleted). A failed delete
    // returns its text after memory and link were cleared.
    std::expected<void, std::string> forget();

    // forget(), but only while the session still holds `token`: a session kept meanwhile by a
    // sign-in or sign-up stays. Success either way unless forgetting failed.
    std::expected<void, std::string> forget_token(std::string_view token);

    // A copy of the session, if any.
    std::expected<std::optional<Stored>, std::string> session();

    // The device name: cleaned, or the computer name when it cleans to nothing. The link is not
    // refreshed here.
    std::expected<void, std::string> set_device_name(std::string_view name);

    // An account-server client for `base` (blank: the built-in server), or the page's text.
    std::expected<account::Api, std::string> api(std::string_view base) const;

    // Changes each time the session is kept or forgotten; an assertion or a link obtained for
    // one session is published only while this is unchanged.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // Publishes `value` unless the session changed since `seen` (generation()); receivers are
    // told only when the value differs. False when the session changed.
    bool publish_link(std::uint64_t seen, peer::service::AccountLink value);

    // Stores `cached` unless the session changed since `seen`; "iç hata" when poisoned.
    std::expected<void, std::string> cache_assertion(std::uint64_t seen, CachedAssertion cached);

    Mutex<std::optional<Stored>> stored;
    Mutex<std::optional<CachedAssertion>> assertion;
    Mutex<std::string> device_name;
    Mutex<std::optional<runtime::Instant>> last_rejected;
    // Held for the whole of each link refresh.
    runtime::AsyncMutex refresh;
    // The watched account link; the host service of every sharing holds receivers.
    runtime::WatchSender<peer::service::AccountLink> link;

  private:
    // Steps of forget() after the session was cleared (or found cleared by forget_token).
    std::expected<void, std::string> finish_forget();

    const std::optional<account::TestTrust> trust_;
    // Held across keep() and forget() whole, so that the stored entry and the session in memory
    // change together: a forget for an old token can never delete the entry a newer keep wrote.
    std::mutex session_change_;
    // Held while the link is published, so that a publish cannot land after a forget.
    std::mutex publish_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace velto_remote::signin
