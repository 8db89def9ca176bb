#include "app/pump.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "app/explain.hpp"
#include "app/frames.hpp"
#include "app/library.hpp"
#include "app/state.hpp"
#include "shell/channel_async.hpp"

namespace velto_remote {

namespace {

using peer::viewer::ViewerEvent;
using proto::messages::DenyReason;
using proto::messages::PermissionKind;

const char* permission_name(PermissionKind kind) {
    return kind == PermissionKind::Control ? "control" : "elevated";
}

nlohmann::json reason_json(const std::optional<DenyReason>& reason) {
    if (!reason) return nullptr;
    switch (*reason) {
        case DenyReason::Declined:
            return "declined";
        case DenyReason::Unsupported:
            return "unsupported";
        case DenyReason::Pending:
            return "pending";
    }
    return nullptr;
}

void emit_viewer_event(const shell::ShellHandle& shell, const nlohmann::json& payload) {
    // A page that is gone cannot be told; the pump goes on all the same.
    try {
        shell.emit("viewer-event", payload);
    } catch (const std::exception&) {
    }
}

// Builds the page's frame message under the decoder's lock; nothing when the lock is poisoned.
std::optional<std::vector<std::uint8_t>> frame_message(peer::viewer::DecoderLock& decoder,
                                                       const ViewerEvent::Frame& frame) {
    auto guard = decoder.lock();
    if (!guard) return std::nullopt;
    return frames::message(**guard, frame.width, frame.height, frame.key, frame.rects);
}

// Empties the viewer slot so that a new connection may be opened; a poisoned slot stays as it is.
void clear_viewer_slot(const shell::ShellHandle& shell) {
    const auto state = shell.state<AppState>();
    if (!state) return;
    if (auto slot = state->viewer.acquire()) {
        // The sender is destroyed after the slot's lock is released.
        auto released = std::exchange(**slot, std::nullopt);
        slot.reset();
    }
}

}  // namespace

nlohmann::json info_json(const proto::messages::HostInfo& info) {
    nlohmann::json monitors = nlohmann::json::array();
    for (const auto& monitor : info.monitors) {
        monitors.push_back({{"name", monitor.name},
                            {"width", monitor.width},
                            {"height", monitor.height},
                            {"primary", monitor.primary}});
    }
    return {{"name", info.name},
            {"os", info.os},
            {"shared", info.shared},
            {"monitors", std::move(monitors)}};
}

std::optional<nlohmann::json> event_payload(const ViewerEvent& event) {
    if (const auto* info = std::get_if<ViewerEvent::Info>(&event)) {
        return nlohmann::json{{"kind", "info"}, {"info", info_json(info->info)}};
    }
    if (const auto* granted = std::get_if<ViewerEvent::Permissions>(&event)) {
        return nlohmann::json{{"kind", "permissions"},
                              {"control", granted->control},
                              {"elevated", granted->elevated}};
    }
    if (const auto* answer = std::get_if<ViewerEvent::PermissionAnswer>(&event)) {
        return nlohmann::json{{"kind", "permissionAnswer"},
                              {"permission", permission_name(answer->permission)},
                              {"granted", answer->granted},
                              {"reason", reason_json(answer->reason)}};
    }
    return std::nullopt;
}

std::string end_reason(const std::optional<ViewerResult>& outcome) {
    if (!outcome) return SESSION_TASK_FAILED;
    if (!*outcome) return explain(outcome->error());
    if (const auto* left = std::get_if<peer::viewer::ViewerEnd::HostLeft>(&**outcome)) {
        return left->reason;
    }
    return DISCONNECTED_REASON;
}

boost::asio::awaitable<void> run_pump(PumpInputs in) {
    bool remembered = false;
    bool forwarding = true;
    for (;;) {
        auto event = co_await in.events.recv();
        if (!event) break;  // the session has ended and every event is handled
        if (!forwarding) continue;
        if (auto* frame = std::get_if<ViewerEvent::Frame>(&*event)) {
            auto message = frame_message(*in.decoder, *frame);
            if (!message) {
                forwarding = false;
                continue;
            }
            auto sent = co_await shell::async_send(in.frames, std::move(*message));
            if (!sent) forwarding = false;
            continue;
        }
        if (const auto* info = std::get_if<ViewerEvent::Info>(&*event); info && !remembered) {
            remembered = true;
            library::remember_computer(in.shell, in.id, info->info,
                                       in.remember ? &*in.remember : nullptr);
        }
        if (auto payload = event_payload(*event)) emit_viewer_event(in.shell, *payload);
    }

    auto outcome = co_await in.session.join();
    const std::string reason = end_reason(outcome);
    clear_viewer_slot(in.shell);
    emit_viewer_event(in.shell, {{"kind", "ended"}, {"reason", reason}});
}

}  // namespace velto_remote
