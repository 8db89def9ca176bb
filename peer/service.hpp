// The host service: keeps this computer reachable through the relay while the user shares it,
// and runs one host session at a time for the viewers the relay announces.
//
// The application builds a HostServiceConfig, a DeviceFactory and a HostControl when the user
// starts sharing, creates the HostEvent channel, and spawns run_host_service, which owns all of
// them until it ends; it never reads the result. The service draws the access code, registers
// the device (with or without an account, as the AccountLink says), pings every 30 s, and after
// a failure tries again with a back-off of 1 s doubling to 30 s. For each accepted viewer it
// spawns a detached session wrapper that runs run_session (peer/session.hpp) and then forwards
// the session's outcome events; the wrapper may outlive the service. A viewer announced while a
// session runs is turned away: a detached task joins it, hangs up at once and reads on until the
// viewer has gone (each within TURN_AWAY_LIMIT, the reading within TURN_AWAY_PARTING), which its
// side reports as a refused sign-in instead of waiting for good. At most MAX_TURNING_AWAY such
// tasks run at a time; further viewers wait in line for them (at most MAX_AWAITING_TURN_AWAY, any
// beyond are ignored and give up on their own), so that a crowd asking at once hears refusals
// too.
//
// Service states and their transitions:
//   cycle start  -> ended (stop true or its sender gone, code sign-ins locked, shared lock
//                   poisoned) | registering
//   registering  -> cycle start (old relay: once, at once) | backing off | registered
//   backing off  -> cycle start (back-off passed, stop changed, lock-out)
//   registered   -> cycle start (stop, link change, lock-out) | pausing (connection lost)
//   pausing      -> cycle start (after 1 s)
//
// The application steers a running service only through HostControl: the stop watch, the end
// notification (passed on to sessions), the watched password key and the watched account link.
// Sign-in state that sessions change (code, limiters, flags) sits in SharedState behind one lock
// that nobody holds across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "capture/source.hpp"
#include "input/sink.hpp"
#include "peer/error.hpp"
#include "proto/messages.hpp"
#include "relay/client.hpp"
#include "relay/device_key.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "session/code.hpp"
#include "session/limiter.hpp"
#include "session/secret.hpp"

namespace peer::service {

// The fixed settings of one sharing; the service owns it and each session gets a copy.
struct HostServiceConfig {
    // The relay as "host:port".
    std::string relay;
    // The device's identity at the relay; signs the registration challenge.
    relay::DeviceKey device_key;
    // The computer name viewers are shown.
    std::string device_name;
    // Frames per second of each session.
    std::uint32_t fps = 20;
    // True gives viewers no keyboard and mouse control.
    bool view_only = false;
    // True makes every sign-in with the access code wait for the local user's approval.
    bool ask_approval = true;
};

// The screen source and input sink of one host session, as the device factory opens them.
//
// `input` may be empty: a factory leaves it so when this session cannot take the viewer's input
// (the desktop offers no way to inject it, or the person at the computer declined control). The
// session then runs view-only, tells the viewer so through its permissions, and answers a request
// for control with `Unsupported` instead of asking the local user; nothing claims control the host
// does not have. A factory that cannot open the screen fails instead.
struct Devices {
    std::unique_ptr<capture::ScreenSource> screen;
    std::unique_ptr<input::InputSink> input;
};

// Opens the devices of one session; called once per session from the session's task.
using OpenDevices = std::function<std::expected<Devices, PeerError>()>;

// The device factory as the service hands it around: shared, never empty.
using DeviceFactory = std::shared_ptr<const OpenDevices>;

namespace account_link {
// A stored account session exists but no assertion is known yet: register without account.
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
// No account: register explicitly bound to none.
struct Unlinked {
    bool operator==(const Unlinked&) const = default;
};
// Register bound to the account of the assertion, listed there under `device_name`.
struct Linked {
    std::string assertion;  // a secret: never logged
    std::string device_name;
    bool operator==(const Linked&) const = default;
};
}  // namespace account_link

// Which registration the device uses; the application's account code writes it.
struct AccountLink
    : std::variant<account_link::Unknown, account_link::Unlinked, account_link::Linked> {
    using Unknown = account_link::Unknown;
    using Unlinked = account_link::Unlinked;
    using Linked = account_link::Linked;
    using variant::variant;
};

// The permanent password's key, when one is set.
using PasswordSlot = std::optional<session::secret::PasswordKey>;

// The handles through which the application steers a running service. Each session gets a clone;
// a cloned watch receiver starts with the seen version of its original.
struct HostControl {
    // True asks the service to stop; a sender that is gone counts as a stop too.
    runtime::WatchReceiver<bool> stop;
    // One wake-up ends the running session; one stored between sessions is discarded.
    std::shared_ptr<runtime::Notify> end;
    // The permanent password's key; every change re-enables password sign-ins.
    runtime::WatchReceiver<PasswordSlot> password;
    // The account binding; every change makes the service register again.
    runtime::WatchReceiver<AccountLink> link;
};

// The sign-in state the service and its sessions share.
struct Shared {
    // The current access code.
    session::code::Code code;
    // Wrong codes.
    session::limiter::AttemptLimiter code_limiter;
    // Wrong permanent passwords.
    session::limiter::AttemptLimiter password_limiter;
    // A session is running; there is at most one.
    bool busy = false;
    // Code sign-ins are locked; never cleared, the service ends once it is set.
    bool locked = false;
    // Password sign-ins are refused until the password watch changes.
    bool password_locked = false;
    // Tasks turning viewers away because a session runs.
    std::size_t turning_away = 0;
    // Viewers waiting for one of those tasks, oldest first.
    std::deque<relay::client::Token> awaiting_turn_away{};
};

// Shared behind its lock, plus the notice that wakes the service when a session locks code
// sign-ins. Reference-counted between the service and its session wrappers. A holder that fails
// with an exception while holding the lock leaves it poisoned: every later lock() is refused.
class SharedState {
  public:
    // Exclusive access to Shared until dropped. Move-only.
    class Guard {
      public:
        Guard(SharedState& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
        }

        Shared& operator*() const { return owner_->shared_; }
        Shared* operator->() const { return &owner_->shared_; }

      private:
        SharedState* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit SharedState(session::code::Code first) : shared_{std::move(first), {}, {}} {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // The lock, or nothing when it was left poisoned.
    std::optional<Guard> lock();

    // Sets `locked` (under the caller's guard) and wakes the service.
    void lock_out(Guard& guard);

    // Ready once a session has locked code sign-ins (a select source).
    runtime::Notify& lockout_notice() { return lockout_; }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    Shared shared_;
    runtime::Notify lockout_;
};

namespace host_event {
// Registered at the relay under this device ID.
struct Online {
    std::uint32_t id = 0;
};
// The relay's verdict on the account, just before Online after an account-aware registration.
struct Account {
    proto::messages::AccountState state = proto::messages::AccountState::Unbound;
};
// A registration failed or the registered connection was lost; the error's text.
struct Offline {
    std::string text;
};
// The current access code, eight characters without the dash.
struct Code {
    std::string text;
};
// A viewer gave a wrong access code.
struct WrongCode {};
// A viewer gave a wrong permanent password.
struct WrongPassword {};
// Sign-ins with the access code are now locked.
struct LockedOut {};
// Sign-ins with the permanent password are now refused.
struct PasswordLockedOut {};
// The local user is to approve a sign-in with the code; a dropped reply means no.
struct Ask {
    runtime::OneshotSender<bool> reply;
};
// The viewer asked for a permission; a dropped reply means no.
struct AskPermission {
    proto::messages::PermissionKind permission = proto::messages::PermissionKind::Control;
    runtime::OneshotSender<bool> reply;
};
// A session started; `password` when the viewer signed in with the permanent password.
struct Started {
    bool password = false;
};
// A session whose viewer passed the sign-in has ended, for this reason.
struct Ended {
    std::string reason;
};
}  // namespace host_event

// What the service and its sessions tell the application. Move-only (the questions carry their
// reply).
struct HostEvent
    : std::variant<host_event::Online, host_event::Account, host_event::Offline, host_event::Code,
                   host_event::WrongCode, host_event::WrongPassword, host_event::LockedOut,
                   host_event::PasswordLockedOut, host_event::Ask, host_event::AskPermission,
                   host_event::Started, host_event::Ended> {
    using Online = host_event::Online;
    using Account = host_event::Account;
    using Offline = host_event::Offline;
    using Code = host_event::Code;
    using WrongCode = host_event::WrongCode;
    using WrongPassword = host_event::WrongPassword;
    using LockedOut = host_event::LockedOut;
    using PasswordLockedOut = host_event::PasswordLockedOut;
    using Ask = host_event::Ask;
    using AskPermission = host_event::AskPermission;
    using Started = host_event::Started;
    using Ended = host_event::Ended;
    using variant::variant;
};

// The wait after a failed registration starts at FIRST_BACK_OFF and doubles with every further
// failure up to MAX_BACK_OFF; a successful registration starts it afresh.
inline constexpr runtime::Duration FIRST_BACK_OFF = std::chrono::seconds(1);
inline constexpr runtime::Duration MAX_BACK_OFF = std::chrono::seconds(30);

// The back-off that follows `back_off`.
runtime::Duration next_back_off(runtime::Duration back_off);

// Viewers turned away at the same time; further ones wait in line.
inline constexpr std::size_t MAX_TURNING_AWAY = 4;
// Viewers waiting in that line; further ones are ignored. A place costs a token's 16 bytes.
inline constexpr std::size_t MAX_AWAITING_TURN_AWAY = 1024;
// How long turning one away may take.
inline constexpr runtime::Duration TURN_AWAY_LIMIT = std::chrono::seconds(10);
// How long a turned-away viewer has to hang up after the host has.
inline constexpr runtime::Duration TURN_AWAY_PARTING = std::chrono::seconds(1);

// The capacity the application gives the host-event channel.
inline constexpr std::size_t EVENT_CAPACITY = 16;

using EventSender = runtime::Sender<HostEvent>;

// The service: runs until stopped, until code sign-ins are locked (both: no error), or until the
// shared lock is found poisoned (PeerError::Worker). Owns its inputs; releases them on return.
boost::asio::awaitable<std::expected<void, PeerError>> run_host_service(HostServiceConfig config,
                                                                        DeviceFactory open_devices,
                                                                        EventSender events,
                                                                        HostControl control);

// One accepted viewer: runs run_session, then under one lock clears `busy` and, if the viewer
// passed the sign-in, draws a new code; then sends the collected events, `Ended` and the new
// `Code`. Detached; spawned by the service.
boost::asio::awaitable<void> session(HostServiceConfig config, DeviceFactory open_devices,
                                     EventSender events, HostControl control,
                                     std::shared_ptr<SharedState> shared, std::uint32_t id,
                                     relay::client::Token token);

// One item of the registered connection: a relay answer, or the error that ended the reading.
using RelayItem = std::expected<proto::messages::RelayResponse, PeerError>;

// Reads the registered connection and forwards every announcement, keep-alive answer and refusal
// into `tx` (other answers are dropped unread), then at most one error (the relay closing the
// connection is ClientError::Closed), then returns. Returns early once the
// channel's receiving end is gone.
boost::asio::awaitable<void> relay_reader(std::shared_ptr<relay::client::Connection> connection,
                                          runtime::Sender<RelayItem> tx);

}  // namespace peer::service
