/*
 * Passes the page's steering commands to the open viewer session. The awaitable functions build a
 * ViewerCommand and finish in viewer_command, which reports a missing or closed session as text
 * for the page. hang_up bypasses the command channel and signals the session directly, so a full
 * channel cannot delay it.
 */
#include "app/viewer_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/state.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"

namespace velto_remote {

namespace {
using peer::viewer::ViewerCommand;
}  // namespace

boost::asio::awaitable<ViewerAnswer> viewer_command(AppState& state, ViewerCommand command) {
    // Filled inside the block so that the slot's guard is gone before the co_await; held across
    // the wait, it would block other users of the slot.
    std::optional<runtime::Sender<ViewerCommand>> sender;
    {
        auto slot = lock(state.viewer);
        if (!slot) co_return std::unexpected(std::move(slot.error()));
        if (!(*slot)->has_value()) co_return std::unexpected(NOT_CONNECTED);
        sender.emplace((**slot)->commands);
    }
    const bool accepted = co_await sender->send(std::move(command));
    if (!accepted) co_return std::unexpected(CONNECTION_CLOSED);
    co_return ViewerAnswer{};
}

boost::asio::awaitable<ViewerAnswer> send_input(AppState& state, keys::UiInput event) {
    auto translated = keys::try_from(std::move(event));
    if (!translated) co_return std::unexpected(std::move(translated.error()));
    ViewerCommand command = ViewerCommand::Input{std::move(*translated)};
    co_return co_await viewer_command(state, std::move(command));
}

boost::asio::awaitable<ViewerAnswer> select_monitor(AppState& state, std::uint32_t index) {
    ViewerCommand command = ViewerCommand::SelectMonitor{index};
    co_return co_await viewer_command(state, std::move(command));
}

boost::asio::awaitable<ViewerAnswer> request_permission(AppState& state, std::string kind) {
    // The comparison is exact, so "Control" stays unset and is refused.
    std::optional<proto::messages::PermissionKind> permission;
    if (kind == "control") permission = proto::messages::PermissionKind::Control;
    if (kind == "elevated") permission = proto::messages::PermissionKind::Elevated;
    if (!permission) co_return std::unexpected(UNKNOWN_PERMISSION);
    ViewerCommand command = ViewerCommand::RequestPermission{*permission};
    co_return co_await viewer_command(state, std::move(command));
}

// Has no answer to give, so a slot that cannot be acquired or is empty is passed over. The
// shared_ptr copy keeps the Notify alive once the lock is released.
void hang_up(AppState& state) {
    std::shared_ptr<runtime::Notify> hang_up;
    if (auto slot = state.viewer.acquire(); slot && (*slot)->has_value()) {
        hang_up = (**slot)->hang_up;
    }
    if (hang_up) hang_up->notify_one();
}

boost::asio::awaitable<ViewerAnswer> disconnect(AppState& state) {
    ViewerCommand command = ViewerCommand::Disconnect{};
    co_return co_await viewer_command(state, std::move(command));
}

}  // namespace velto_remote
