/*
 * Turns the stored session into an assertion and the assertion into the published account link.
 * Both assertion() and refresh_link() go through obtain(), which tries the cache unless forced,
 * then asks the account server with the session token and the device's public key. The account's
 * generation ties the steps together: it is read before the session and travels with the result.
 * finish() has to keep the session before it starts a refresh, because the refresh reads it back
 * from the account.
 */
#include "app/signin/link.hpp"

#include <sodium.h>

#include <chrono>
#include <utility>
#include <variant>

#include "app/account/explain.hpp"
#include "app/device_key.hpp"
#include "app/mutex.hpp"
#include "app/state.hpp"
#include "logging/log.hpp"

namespace velto_remote::signin {

namespace {

constexpr std::string_view TARGET = "velto_remote::signin";

using peer::service::AccountLink;

// sodium_memzero is not optimised away, as a plain memset just before destruction may be. The
// string keeps its length, so wipe only once the text is no longer needed.
void wipe(std::string& secret) {
    sodium_memzero(secret.data(), secret.size());
}

// An assertion together with the session generation it belongs to.
struct Obtained {
    std::string text;
    std::uint64_t generation = 0;
};

std::expected<std::shared_ptr<Account>, std::string> account_of(const shell::ShellHandle& shell) {
    auto account = shell.state<Account>();
    if (!account) return std::unexpected(std::string(kInternalError));
    return account;
}

runtime::awaitable<std::expected<Obtained, std::string>> obtain(shell::ShellHandle shell,
                                                                std::shared_ptr<Account> account,
                                                                bool force) {
    // Read before the session: whatever is obtained below belongs to this generation, and is
    // neither cached nor published once a sign-in or sign-out has replaced that session.
    const auto generation = account->generation();
    if (!force) {
        // The guard ends with this block, so the assertion mutex is not held while the server
        // request below is awaited.
        auto guard = lock(account->assertion);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        if (const auto& cached = **guard;
            cached && reusable(cached->expires_at, wall_clock_seconds())) {
            co_return Obtained{cached->text, generation};
        }
    }

    auto session = account->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (!*session) co_return std::unexpected(std::string(NOT_SIGNED_IN));
    const Stored& current = **session;

    relay::DeviceKey::PublicKey public_key{};
    {
        // Only the public half is needed; the key wipes its secret half when it goes.
        const auto key = device_key(shell);
        if (!key) co_return std::unexpected(message(key.error()));
        public_key = key->public_key();
    }
    auto api = account->api(current.base);
    if (!api) co_return std::unexpected(std::move(api.error()));

    auto answer = co_await api->remote_assertion(current.token, public_key);
    if (answer) {
        // The cache gets a copy of the token, because the original is still needed: it is moved to
        // the caller on success and wiped on failure.
        auto cached = account->cache_assertion(generation,
                                               CachedAssertion{answer->token, answer->expires_at});
        if (!cached) {
            wipe(answer->token);
            co_return std::unexpected(std::move(cached.error()));
        }
        co_return Obtained{std::move(answer->token), generation};
    }
    if (const auto* status = std::get_if<account::Status>(&answer.error());
        status != nullptr && status->status == 401) {
        // Only the session whose token was refused goes; one kept meanwhile stays.
        if (auto forgotten = account->forget_token(current.token); !forgotten) {
            co_return std::unexpected(std::move(forgotten.error()));
        }
    }
    co_return std::unexpected(account::explain(answer.error()));
}

}  // namespace

// The first comparison protects the unsigned subtraction, which would wrap to a huge number for an
// expired assertion. With an expiry of 100000, second 85599 leaves 14401 and allows reuse; second
// 85600 leaves exactly 14400 and does not.
bool reusable(std::uint64_t expires_at, std::uint64_t now) {
    return expires_at > now && expires_at - now > FRESHNESS_MARGIN;
}

std::uint64_t wall_clock_seconds() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

runtime::awaitable<std::expected<std::string, std::string>> assertion(shell::ShellHandle shell,
                                                                      bool force) {
    auto account = account_of(shell);
    if (!account) co_return std::unexpected(std::move(account.error()));
    auto obtained = co_await obtain(shell, std::move(*account), force);
    if (!obtained) co_return std::unexpected(std::move(obtained.error()));
    co_return std::move(obtained->text);
}

runtime::awaitable<void> refresh_link(shell::ShellHandle shell, bool force) {
    const auto account = shell.state<Account>();
    if (!account) co_return;
    const auto permit = co_await account->refresh.lock();

    // Read only once the permit is held, so a refresh that had to wait works with the session as
    // it is now, not as it was when called.
    const auto generation = account->generation();
    if (auto session = account->session(); !session || !*session) {
        account->publish_link(generation, AccountLink::Unlinked{});
        co_return;
    }
    auto obtained = co_await obtain(shell, account, force);
    if (!obtained) {
        VLOG_INFO(TARGET, "account assertion not refreshed: {}", obtained.error());
        co_return;
    }
    // Read after the assertion has arrived, so a name changed during the request is still carried.
    // If the mutex cannot be acquired, the link goes out with an empty name.
    std::string name;
    if (auto guard = account->device_name.acquire()) name = **guard;
    AccountLink linked = AccountLink::Linked{std::move(obtained->text), std::move(name)};
    // obtain() reads generation and session anew, so the link is published under the generation
    // its assertion belongs to; the one read above may be older.
    account->publish_link(obtained->generation, std::move(linked));
}

void spawn_refresher(const shell::ShellHandle& shell) {
    runtime::spawn(run_refresher(shell, REFRESH_INTERVAL));
}

runtime::awaitable<void> run_refresher(shell::ShellHandle shell, runtime::Duration period) {
    runtime::Ticker ticker(period, runtime::MissedTick::Skip);
    for (;;) {
        co_await ticker.tick();
        // Sharing starts with a refresh of its own, so nothing is missed before the first tick.
        if (const auto app = shell.state<AppState>(); app && app->is_sharing()) {
            co_await refresh_link(shell, false);
        }
    }
}

// Check and record happen under one lock, so two simultaneous rejections cannot both pass. After a
// start at second 0, a rejection at 299 is dropped and one at 300 starts the next refresh. Dropped
// ones leave `last` alone, so steady rejections cannot postpone it forever.
bool note_rejection(Account& account, runtime::Instant now) {
    auto guard = account.last_rejected.acquire();
    if (!guard) return false;
    auto& last = **guard;
    if (last && now - *last < REJECTION_THROTTLE) return false;
    last = now;
    return true;
}

void on_rejected(const shell::ShellHandle& shell) {
    const auto account = shell.state<Account>();
    if (account && note_rejection(*account, runtime::now())) {
        runtime::spawn(refresh_link(shell, true));
    }
}

// `api` is a reference used after suspension points, so the caller must keep it alive until this
// coroutine has finished.
runtime::awaitable<std::expected<nlohmann::json, std::string>> finish(
    shell::ShellHandle shell, const account::Api& api,
    std::expected<account::Issued, account::AccountError> outcome) {
    if (!outcome) co_return std::unexpected(account::explain(outcome.error()));
    auto account = account_of(shell);
    if (!account) co_return std::unexpected(std::move(account.error()));

    Stored record(1, api.base(), outcome->account.username, outcome->token);
    if (auto kept = (*account)->keep(record); !kept) {
        // The server issued a session this computer cannot keep: end it there at once.
        (void)co_await api.sign_out(outcome->token);
        wipe(outcome->token);
        co_return std::unexpected(std::move(kept.error()));
    }
    wipe(outcome->token);
    // The answer does not depend on this refresh: the sign-in stands even when no assertion can be
    // obtained.
    runtime::spawn(refresh_link(shell, true));
    co_return signed_in(record);
}

}  // namespace velto_remote::signin
