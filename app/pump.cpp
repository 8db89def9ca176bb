#include "app/pump.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/explain.hpp"
#include "app/frames.hpp"
#include "app/library.hpp"
#include "app/state.hpp"
#include "app/viewer_commands.hpp"
#include "codec/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "shell/channel_async.hpp"
#include "shell/message_memory.hpp"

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

// Resumes once the page has run every event emitted so far, or after PAGE_PATIENCE. A host may
// send descriptions and permission states as fast as the connection carries them, and the page
// takes far longer to show one than the pump to emit it: without this wait they would pile up on
// their way to the page without bound. Waiting here fills the event channel, which pauses the
// session and, through its missing acknowledgements, the host.
boost::asio::awaitable<void> page_caught_up(const shell::ShellHandle& shell) {
    auto [ran_tx, ran_rx] = runtime::oneshot<bool>();
    const auto ran = std::make_shared<runtime::OneshotSender<bool>>(std::move(ran_tx));
    shell.after_events([ran] { ran->send(true); });
    auto answer = ran_rx.recv();
    auto waiting = runtime::timeout(PAGE_PATIENCE, std::move(answer));
    (void)co_await std::move(waiting);
}

// Why a frame message was not built.
enum class FrameFailure {
    // The decoder's lock is poisoned: the session failed while writing the canvas.
    Poisoned,
    // There was no memory for the message.
    NoMemory,
};

// Builds the page's frame message for one part of a frame under the decoder's lock, straight
// into the channel memory that carries it to the page.
std::expected<shell::MessageBuffer, FrameFailure> frame_message(peer::viewer::DecoderLock& decoder,
                                                                const shell::PageChannel& channel,
                                                                const ViewerEvent::Frame& frame,
                                                                std::span<const codec::Rect> part) {
    auto guard = decoder.lock();
    if (!guard) return std::unexpected(FrameFailure::Poisoned);
    const frames::Canvas canvas = frames::canvas_of(**guard);
    const std::uint64_t length = frames::message_length(canvas, part);
    if (length > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(FrameFailure::NoMemory);
    }
    auto buffer = channel.buffer(static_cast<std::size_t>(length));
    if (!buffer) return std::unexpected(FrameFailure::NoMemory);
    frames::write_message(canvas, frame.width, frame.height, frame.key, part, buffer->bytes());
    return std::move(*buffer);
}

// Ends the session the way the disconnect command does. A task of its own: the session may be
// waiting for room in the event channel, which only the pump makes.
boost::asio::awaitable<void> ask_session_to_end(std::shared_ptr<AppState> state) {
    hang_up(*state);
    (void)co_await disconnect(*state);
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

// Empties the viewer slot and then tells the page that the session ended, once: at the pump's
// end, or, when an exception ends the pump, from its destructor, so that the user can always
// connect again. A pump destroyed without one is being torn down with the process, which has
// nobody left to tell.
class EndNotice {
  public:
    explicit EndNotice(shell::ShellHandle shell) : shell_(std::move(shell)) {}
    EndNotice(const EndNotice&) = delete;
    EndNotice& operator=(const EndNotice&) = delete;
    ~EndNotice() {
        if (!sent_ && std::uncaught_exceptions() > 0) send(PUMP_FAILED);
    }

    void send(std::string_view reason) noexcept {
        sent_ = true;
        try {
            clear_viewer_slot(shell_);
            emit_viewer_event(shell_, {{"kind", "ended"}, {"reason", reason}});
        } catch (const std::exception&) {
            // Nothing is left to tell the page with.
        }
    }

  private:
    shell::ShellHandle shell_;
    bool sent_ = false;
};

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
    EndNotice end(in.shell);
    bool remembered = false;
    bool forwarding = true;
    // Set when the pump itself failed; the page is then told this instead of the session's end.
    std::optional<std::string> failure;
    for (;;) {
        auto event = co_await in.events.recv();
        if (!event) break;  // the session has ended and every event is handled
        if (!forwarding) continue;
        try {
            if (auto* frame = std::get_if<ViewerEvent::Frame>(&*event)) {
                // Part by part, each built only once the page has room for it. A session that
                // has ended (the user disconnected, say) gets no more parts: the page would
                // only draw them on a screen that is closing.
                for (const auto& part : frames::parts(frames::joined(frame->rects))) {
                    if (in.session.finished()) break;
                    auto message = frame_message(*in.decoder, in.frames, *frame, part);
                    if (!message && message.error() == FrameFailure::Poisoned) {
                        forwarding = false;
                    } else if (!message) {
                        failure = explain(peer::PeerError(codec::CodecError(
                            codec::CodecError::NoMemory{frame->width, frame->height})));
                    } else {
                        auto sent = co_await shell::async_send(in.frames, std::move(*message));
                        if (!sent) forwarding = false;
                    }
                    if (!forwarding || failure) break;
                }
            } else {
                if (const auto* info = std::get_if<ViewerEvent::Info>(&*event);
                    info && !remembered) {
                    remembered = true;
                    library::remember_computer(in.shell, in.id, info->info,
                                               in.remember ? &*in.remember : nullptr);
                }
                if (auto payload = event_payload(*event)) {
                    emit_viewer_event(in.shell, *payload);
                    co_await page_caught_up(in.shell);
                }
            }
        } catch (const std::exception& error) {
            failure = std::string(PUMP_FAILED) + ": " + error.what();
        }
        if (failure) {
            // The page can no longer follow the session: it ends, and the page learns why.
            forwarding = false;
            if (auto state = in.shell.state<AppState>()) runtime::spawn(ask_session_to_end(state));
        }
    }

    auto outcome = co_await in.session.join();
    end.send(failure ? *failure : end_reason(outcome));
}

}  // namespace velto_remote
