// The relay assertion and the account link: how a shared computer gets bound to the signed-in
// account at the relay.
//
// assertion() obtains a short-lived token from the account server for this device's public key
// and caches it in the account state; refresh_link() turns the session and the assertion into
// the watched `peer::service::AccountLink` that the host service registers with. Refreshes run
// one at a time (the account state's refresh lock is held for the whole of each), and a refresh
// that ends with the same link as before tells nobody, so the host does not register again.
//
// Who refreshes:
//   start of sharing, device name changed while sharing, every 30 minutes while sharing
//                                   unforced: a cached assertion with more than 4 hours left is
//                                   reused
//   after a kept sign-in or sign-up (finish), after the relay rejected the account (on_rejected,
//   at most once per 5 minutes)     forced: always a new assertion
//
// Link values: Unknown (a stored session, nothing refreshed yet), Unlinked (no account),
// Linked {assertion, device name}. A refresh without a session makes it Unlinked; a failed one
// leaves it as it was and logs "account assertion not refreshed: {}" (target
// velto_remote::signin); Account::forget makes it Unlinked, always telling every receiver.
//
// All operations find the Account through the shell handle; it is registered by the set-up step
// before any of them can run. The refresher task started by spawn_refresher() lives as long as
// the process; the tasks started by finish() and on_rejected() end with their refresh.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "app/account/api.hpp"
#include "app/account/error.hpp"
#include "app/account/requests.hpp"
#include "app/signin/account.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shell/handle.hpp"

namespace velto_remote::signin {

// A cached assertion is reused only while its expiry lies more than this far ahead (seconds).
inline constexpr std::uint64_t FRESHNESS_MARGIN = 14400;
// Period of the refresher while sharing.
inline constexpr runtime::Duration REFRESH_INTERVAL = std::chrono::seconds(1800);
// At most one forced refresh per this period after the relay rejected the account.
inline constexpr runtime::Duration REJECTION_THROTTLE = std::chrono::seconds(300);

// The text for a request that needs a session while signed out.
inline constexpr std::string_view NOT_SIGNED_IN = "Önce giriş yapın.";

// Whether an assertion expiring at `expires_at` may be reused at wall-clock second `now`.
bool reusable(std::uint64_t expires_at, std::uint64_t now);

// Seconds since 1970-01-01 00:00 UTC by the wall clock; 0 before that.
std::uint64_t wall_clock_seconds();

// The relay assertion for this device: the cached one unless `force` or it is too close to its
// expiry, else a new one from the account server (cached on success). A 401 answer forgets the
// session when it still holds the rejected token. Errors are texts for the page.
runtime::awaitable<std::expected<std::string, std::string>> assertion(shell::ShellHandle shell,
                                                                      bool force);

// Brings the account link up to date; waits for refreshes started before it.
runtime::awaitable<void> refresh_link(shell::ShellHandle shell, bool force);

// Starts the refresher: every REFRESH_INTERVAL, beginning at once, an unforced refresh while
// this computer is shared. The task never ends.
void spawn_refresher(const shell::ShellHandle& shell);

// The refresher's body with a period of the caller's choice.
runtime::awaitable<void> run_refresher(shell::ShellHandle shell, runtime::Duration period);

// The relay rejected the account: starts a forced refresh unless one was started less than
// REJECTION_THROTTLE ago. Returns at once.
void on_rejected(const shell::ShellHandle& shell);

// The throttle of on_rejected alone: whether a rejection at `now` starts a refresh; records
// `now` when it does. False on a poisoned mutex.
bool note_rejection(Account& account, runtime::Instant now);

// The last step of a sign-in or sign-up with `api`: keeps the new session and starts a forced
// refresh (not waited for), answering the account status record; a failure's sentence, or the
// secret store's text when the session could not be kept (the new session is then signed out at
// the server again).
runtime::awaitable<std::expected<nlohmann::json, std::string>> finish(
    shell::ShellHandle shell, const account::Api& api,
    std::expected<account::Issued, account::AccountError> outcome);

}  // namespace velto_remote::signin
