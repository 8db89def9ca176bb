// The host role's page commands: start and stop sharing this computer, end the running viewer
// session, and carry the local user's yes or no back to the host service.
//
// All five run on the main thread, called by the dispatcher, and answer with nothing or an error
// text for the page. start_sharing builds the host service's settings and control handles, starts
// the service and its host-event forwarder (app/forwarder.hpp) as detached tasks, and keeps the
// two handles the other commands need, the stop flag's sender and the end notification, in the
// sharing slot of AppState. The slot is emptied again by stop_sharing, or by the forwarder once
// the service has ended on its own; while it is filled, start_sharing changes nothing.
//
// Each viewer session opens the real screen and input of this computer through
// `open_system_devices`; both are dropped when the session ends, which lets go of every key and
// button the viewer left pressed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "app/unattended.hpp"
#include "peer/service.hpp"
#include "shell/handle.hpp"

namespace velto_remote {

// Frames a second a shared screen is sent at.
inline constexpr std::uint32_t SHARING_FPS = 20;

// What the page passes to start_sharing.
struct StartSharing {
    std::string relay;
    bool view_only = false;
    // The name the account's other computers see this one under; none: the computer name.
    std::optional<std::string> device_name;
};

// Starts sharing unless it runs already (then the arguments are dropped and nothing changes).
// Errors: "iç hata" (poisoned sharing slot), the device name's or the device key's error text;
// nothing is started then.
std::expected<void, std::string> start_sharing(const shell::ShellHandle& shell, AppState& app,
                                               const Unattended& unattended,
                                               const StartSharing& request);

// Raises the stop flag of the running sharing and forgets its handles; nothing when not sharing.
std::expected<void, std::string> stop_sharing(AppState& app);

// Ends the viewer session that runs (or the one that starts next, if it is signing in now); the
// service stays registered.
std::expected<void, std::string> end_session(AppState& app);

// Sends `allow` to the pending approval question, if any.
std::expected<void, std::string> answer_approval(AppState& app, bool allow);

// Sends `allow` to the pending permission question, if any.
std::expected<void, std::string> answer_permission(AppState& app, bool allow);

// The device factory of every sharing: this computer's screen and input, opened afresh for each
// viewer session on the platform capture/desktop.hpp chooses. An input injector that cannot start
// is reported as a capture failure with the input error's text; a desktop that offers no way to
// inject input gives no input sink, and the session runs view-only. On a desktop that shares
// through its portals, app/portal_devices.hpp opens both, keeping the screen grant in `data_dir`
// (none: the portal asks every time).
std::expected<peer::service::Devices, peer::PeerError> open_system_devices(
    const std::optional<std::filesystem::path>& data_dir);
// The same without a place to keep the screen grant.
std::expected<peer::service::Devices, peer::PeerError> open_system_devices();

}  // namespace velto_remote
