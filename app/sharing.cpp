#include "app/sharing.hpp"

#include <memory>
#include <utility>

#include "app/device_key.hpp"
#include "app/forwarder.hpp"
#include "app/portal_devices.hpp"
#include "app/signin/account.hpp"
#include "app/signin/link.hpp"
#include "capture/desktop.hpp"
#include "capture/system.hpp"
#include "input/system.hpp"
#include "input/wlr.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace velto_remote {

namespace {

using peer::service::AccountLink;

// --- The account state -------------------------------------------------------------------
// Registered by the set-up step before any command runs; without it (a shell that never ran the
// set-up step) this computer is shared as one that belongs to no account.

// Records the page's device name as the name the account link carries to the relay.
std::expected<void, std::string> record_device_name(const shell::ShellHandle& shell,
                                                    const std::optional<std::string>& name) {
    const auto account = shell.state<signin::Account>();
    if (!account) return {};
    return account->set_device_name(name.value_or(""));
}

// A receiver of the account link the host service registers with.
runtime::WatchReceiver<AccountLink> account_link(const shell::ShellHandle& shell) {
    if (const auto account = shell.state<signin::Account>()) return account->link.subscribe();
    auto [sender, receiver] = runtime::watch(AccountLink(AccountLink::Unlinked{}));
    return std::move(receiver);
}

// Brings the account link up to date for the sharing that just started, without waiting.
void refresh_account_link(const shell::ShellHandle& shell) {
    if (shell.state<signin::Account>()) runtime::spawn(signin::refresh_link(shell, false));
}
// ----------------------------------------------------------------------------------------------

// Sends `allow` to the reply parked in `slot`; a host that no longer waits is ignored.
std::expected<void, std::string> answer(ReplySlot& slot, bool allow) {
    std::optional<runtime::OneshotSender<bool>> reply;
    {
        auto guard = lock(slot);
        if (!guard) return std::unexpected(std::move(guard.error()));
        reply = std::exchange(**guard, std::nullopt);
    }
    if (reply) (void)reply->send(allow);
    return {};
}

// The devices with the input sink `made`, or its failure as the capture failure the factory
// reports.
template <class Sink>
std::expected<peer::service::Devices, peer::PeerError> with_input(
    peer::service::Devices devices, std::expected<Sink, input::InputError> made) {
    if (!made) {
        return std::unexpected(
            peer::PeerError(capture::CaptureError::system(made.error().message())));
    }
    devices.input = std::make_unique<Sink>(std::move(*made));
    return devices;
}

}  // namespace

std::expected<peer::service::Devices, peer::PeerError> open_system_devices() {
    return open_system_devices(std::nullopt);
}

std::expected<peer::service::Devices, peer::PeerError> open_system_devices(
    const std::optional<std::filesystem::path>& data_dir) {
    auto choice = capture::desktop::probe();
    if (!choice) return std::unexpected(peer::PeerError(std::move(choice.error())));
    // The portals give the screen and the control in sessions of their own, with a grant kept.
    if (choice->screen == capture::desktop::Screen::Portal) return open_portal_devices(data_dir);
    auto platform = capture::desktop::screen_platform(*choice);
    if (!platform) return std::unexpected(peer::PeerError(std::move(platform.error())));
    auto screen = capture::system::SystemScreen::create(std::move(*platform));
    if (!screen) return std::unexpected(peer::PeerError(std::move(screen.error())));
    peer::service::Devices devices{
        std::make_unique<capture::system::SystemScreen>(std::move(*screen)), nullptr};
    switch (choice->input) {
        case capture::desktop::Input::XTest:
            return with_input(std::move(devices), input::system::SystemInput::create());
        case capture::desktop::Input::Wlroots:
            return with_input(std::move(devices), input::wlr::WlrInput::create());
        case capture::desktop::Input::Portal:  // with the portal screen, above
        case capture::desktop::Input::None:
            // No way to inject input here: the session runs view-only (peer/service.hpp).
            break;
    }
    return devices;
}

std::expected<void, std::string> start_sharing(const shell::ShellHandle& shell, AppState& app,
                                               const Unattended& unattended,
                                               const StartSharing& request) {
    // The slot stays locked to the end, so that a forwarder whose service ended cannot clear the
    // slot between the check below and the store of the new handles.
    auto guard = lock(app.sharing);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto& slot = **guard;
    if (slot) return {};

    if (auto named = record_device_name(shell, request.device_name); !named) return named;
    auto key = device_key(shell);
    if (!key) return std::unexpected(message(key.error()));

    const auto data_dir = shell.data_dir();
    auto factory = std::make_shared<const peer::service::OpenDevices>(
        [kept = data_dir ? std::optional(*data_dir) : std::nullopt] {
            return open_system_devices(kept);
        });
    peer::service::HostServiceConfig config{
        .relay = request.relay,
        .device_key = std::move(*key),
        .device_name = hostname(),
        .fps = SHARING_FPS,
        .view_only = request.view_only,
        .ask_approval = true,
    };
    auto [stop_tx, stop_rx] = runtime::watch(false);
    auto end = runtime::Notify::create();
    peer::service::HostControl control{std::move(stop_rx), end, unattended.subscribe(),
                                       account_link(shell)};
    auto [event_tx, event_rx] =
        runtime::channel<peer::service::HostEvent>(peer::service::EVENT_CAPACITY);

    runtime::spawn([](peer::service::HostServiceConfig config, peer::service::DeviceFactory factory,
                      peer::service::EventSender events,
                      peer::service::HostControl control) -> runtime::awaitable<void> {
        // Its end reaches the page through the event channel closing; nothing reads the
        // result.
        (void)co_await peer::service::run_host_service(std::move(config), std::move(factory),
                                                       std::move(events), std::move(control));
    }(std::move(config), std::move(factory), std::move(event_tx), std::move(control)));
    runtime::spawn(forward_host_events(ForwarderInputs{
        .shell = shell,
        .events = std::move(event_rx),
        .approval = app.approval,
        .permission = app.permission,
        .end = end,
    }));
    slot.emplace(Sharing{.stop = std::move(stop_tx), .end = std::move(end)});
    refresh_account_link(shell);
    return {};
}

std::expected<void, std::string> stop_sharing(AppState& app) {
    auto guard = lock(app.sharing);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Raised and dropped under the lock, so that a start_sharing right after this finds the slot
    // empty only once this service has been told to stop. A service that has ended already no
    // longer listens, which is fine.
    if (auto taken = std::exchange(**guard, std::nullopt)) taken->stop.send(true);
    return {};
}

std::expected<void, std::string> end_session(AppState& app) {
    auto guard = lock(app.sharing);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (const auto& sharing = **guard) sharing->end->notify_one();
    return {};
}

std::expected<void, std::string> answer_approval(AppState& app, bool allow) {
    return answer(*app.approval, allow);
}

std::expected<void, std::string> answer_permission(AppState& app, bool allow) {
    return answer(*app.permission, allow);
}

}  // namespace velto_remote
