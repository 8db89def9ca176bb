#include "peer/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "codec/split.hpp"
#include "logging/log.hpp"
#include "peer/link_gauge.hpp"
#include "peer/reader.hpp"
#include "peer/send.hpp"
#include "runtime/select.hpp"

namespace peer::host {

namespace {

namespace msg = proto::messages;
using msg::PermissionKind;
using msg::SessionMsg;
using End = std::expected<HostEnd, PeerError>;
// What handling one event leads to: nothing (the loop goes on) or the session's end.
using Step = std::optional<End>;

constexpr std::string_view LOG_TARGET = "peer::host";
constexpr const char* STOPPED_BY_HOST = "stopped by host";
constexpr const char* OS_NAME = "linux";
// Frames sent and not yet acknowledged before captures pause.
constexpr std::size_t MAX_IN_FLIGHT = 2;
constexpr std::size_t READER_CAPACITY = 64;
constexpr std::size_t ANSWER_CAPACITY = 2;
// How long a send the host's stop overtakes may go without progress before it is abandoned.
constexpr runtime::Duration STOP_GRACE = std::chrono::seconds(1);

// A source for select() over the capture slot: takes part only while a capture runs.
template <class S>
class SlotSource {
  public:
    using value_type = typename S::value_type;

    explicit SlotSource(std::optional<S>& slot) : slot_(slot) {}

    std::optional<value_type> try_take() {
        if (!slot_) return std::nullopt;
        return slot_->try_take();
    }
    void arm(const runtime::WakerPtr& waker) {
        if (slot_) slot_->arm(waker);
    }
    void disarm(const runtime::WakerPtr& waker) {
        if (slot_) slot_->disarm(waker);
    }

  private:
    std::optional<S>& slot_;
};

using Described = std::pair<msg::HostInfo, msg::Geometry>;
using CaptureResult = std::expected<Captured, PeerError>;
using CaptureHandle = runtime::OneshotReceiver<CaptureResult>;

// Everything one session loop owns. Destroying it releases all of it: the stop future, a
// running capture (detached), the channels, the ask sender, the screen, the input
// sink and the record channel's sending half, and it aborts the reader.
class Loop {
  public:
    Loop(session::channel::Sender tx, session::channel::Receiver rx, ScreenHandle screen,
         std::unique_ptr<input::InputSink> sink, std::string name, std::uint32_t fps,
         bool view_only, std::optional<AskSender> asks, AbortOnDrop<void> stop,
         const Described& described)
        : tx_(std::move(tx)),
          watch_(send_watchdog(tx_)),
          screen_(std::move(screen)),
          sink_(std::move(sink)),
          name_(std::move(name)),
          asks_(std::move(asks)),
          stop_(std::move(stop)),
          reader_(make_reader(std::move(rx))),
          answers_(runtime::channel<PermissionAnswer>(ANSWER_CAPACITY)),
          pace_(frame_period(fps)),
          // Without a sink there is no control to give: the session runs view-only whatever the
          // setting says, and a request for control is refused as one the host cannot grant.
          control_(!view_only && sink_ != nullptr),
          geometry_(described.second),
          monitor_count_(described.first.monitors.size()) {}

    // Sends the start messages and serves the session to its end.
    runtime::awaitable<End> run(msg::HostInfo info) {
        const SessionMsg introduction(std::move(info));
        if (auto step = co_await send_start(introduction)) co_return std::move(*step);
        const SessionMsg granted = permissions();
        if (auto step = co_await send_start(granted)) co_return std::move(*step);
        for (;;) {
            if (stop_seen_) {
                auto stopped = co_await on_stop();
                co_return std::move(*stopped);
            }
            const bool may_capture = !capture_ && gauge_.in_flight() < MAX_IN_FLIGHT;
            if (may_capture && runtime::now() >= pace_.earliest()) start_capture();
            capture_allowed_.set(pace_.earliest());
            auto event = co_await runtime::select(
                runtime::when(!stop_seen_, stop_.task()), reader_.rx, answers_.second,
                runtime::when(may_capture && !capture_, capture_allowed_),
                SlotSource<CaptureHandle>(capture_));
            Step step;
            switch (event.index()) {
                case 0:
                    step = co_await on_stop();
                    break;
                case 1:
                    step = co_await on_reader(std::get<1>(std::move(event)));
                    break;
                case 2:
                    // The loop holds a sender of its own, so the channel never closes here.
                    if (auto answer = std::get<2>(std::move(event))) {
                        step = co_await on_answer(*answer);
                    }
                    break;
                case 3:
                    break;  // the cap allows the next capture now
                case 4:
                    step = co_await on_captured(std::get<4>(std::move(event)));
                    break;
                default:
                    break;
            }
            if (step) co_return std::move(*step);
        }
    }

  private:
    struct Reader {
        ReaderReceiver rx;
        AbortOnDrop<void> task;
    };

    static Reader make_reader(session::channel::Receiver rx) {
        auto [tx, reader_rx] = runtime::channel<ReaderItem>(READER_CAPACITY);
        auto task = runtime::spawn_task(reader_task(std::move(rx), std::move(tx)));
        return Reader{std::move(reader_rx), AbortOnDrop<void>(std::move(task))};
    }

    SessionMsg permissions() const {
        return SessionMsg(SessionMsg::Permissions{.control = control_, .elevated = elevated_});
    }

    // Sends unless the host ends the session first (nothing then: the record is cut short, so
    // no goodbye can follow it) or the viewer stops reading (the error STALLED). Once the host
    // has asked for the end, a send that stands still for STOP_GRACE is abandoned; one that still
    // moves is let finish, and the loop then sees the stop.
    // `message` is a SessionMsg or a record's bytes (see session::channel::Sender::send_envelope).
    template <class Message>
    runtime::awaitable<std::optional<std::expected<void, session::SessionError>>> send_or_stop(
        const Message& message) {
        auto sent = co_await send_watched(watch_, tx_, message, stop_.task(), STOP_GRACE);
        if (watch_.triggered()) stop_seen_ = true;
        co_return sent;
    }

    // Sends a start message; its failure is the session's error.
    runtime::awaitable<Step> send_start(const SessionMsg& message) {
        auto sent = co_await send_or_stop(message);
        if (!sent) co_return End(HostEnd::Stopped{});
        if (!*sent) co_return End(std::unexpect, PeerError(std::move(sent->error())));
        co_return std::nullopt;
    }

    // Sends a message whose failure means the viewer is gone: the end then carries the reason
    // the viewer gave, or the send error. `message` is as for send_or_stop.
    template <class Message>
    runtime::awaitable<Step> send(const Message& message) {
        auto raced = co_await send_or_stop(message);
        if (!raced) co_return End(HostEnd::Stopped{});
        auto& sent = *raced;
        if (sent) co_return std::nullopt;
        auto left = co_await peer_left(std::move(sent.error()), reader_.rx);
        if (!left) co_return End(std::unexpect, std::move(left.error()));
        co_return End(HostEnd::ViewerLeft{std::move(*left)});
    }

    runtime::awaitable<Step> answer(PermissionKind kind, bool granted,
                                    std::optional<msg::DenyReason> reason) {
        const SessionMsg message(
            SessionMsg::PermissionAnswer{.permission = kind, .granted = granted, .reason = reason});
        co_return co_await send(message);
    }

    runtime::awaitable<Step> on_stop() {
        // The session ends either way; a viewer that can no longer hear it loses nothing.
        const SessionMsg bye(SessionMsg::Bye{STOPPED_BY_HOST});
        auto sent = co_await watch_.run(tx_.send(bye), SEND_STALL_LIMIT);
        if (sent && *sent) co_await linger();
        co_return End(HostEnd::Stopped{});
    }

    // After the last goodbye: reads and drops what the viewer still sends until it hangs up, as
    // the reader waits for a goodbye (PARTING_WAIT for each next record, PARTING_WAIT_TOTAL in
    // all). Closing with its records unread would make the kernel reset the connection, and the
    // viewer could lose the goodbye before reading it.
    runtime::awaitable<void> linger() {
        const runtime::Instant give_up = runtime::now() + PARTING_WAIT_TOTAL;
        for (;;) {
            runtime::Deadline deadline(std::min(runtime::now() + PARTING_WAIT, give_up));
            auto next = co_await runtime::select(reader_.rx, deadline);
            if (next.index() == 1) co_return;
            const auto& item = std::get<0>(next);
            if (!item || !*item) co_return;  // the viewer hung up, or its side broke
        }
    }

    runtime::awaitable<Step> on_reader(std::optional<ReaderItem> item) {
        if (!item) co_return End(HostEnd::ViewerLeft{CONNECTION_CLOSED});
        if (!*item) co_return End(std::unexpect, PeerError(std::move(item->error())));
        SessionMsg& message = **item;
        if (const auto* ack = std::get_if<SessionMsg::FrameAck>(&message)) {
            gauge_.acked(ack->seq, runtime::now());
            co_return std::nullopt;
        }
        if (std::holds_alternative<SessionMsg::KeyframeRequest>(message)) {
            keyframe_ = true;  // for the next capture that starts, not a running one
            co_return std::nullopt;
        }
        if (const auto* select = std::get_if<SessionMsg::SelectMonitor>(&message)) {
            co_return co_await on_select(select->index);
        }
        if (const auto* input = std::get_if<SessionMsg::Input>(&message)) {
            on_input(input->event);
            co_return std::nullopt;
        }
        if (auto* bye = std::get_if<SessionMsg::Bye>(&message)) {
            co_return End(HostEnd::ViewerLeft{std::move(bye->reason)});
        }
        if (const auto* request = std::get_if<SessionMsg::PermissionRequest>(&message)) {
            co_return co_await on_request(request->permission);
        }
        // Confirm, HostInfo, Frame, Permissions and PermissionAnswer only travel to a viewer.
        co_return End(std::unexpect,
                      PeerError(session::SessionError(session::SessionError::Unexpected{})));
    }

    runtime::awaitable<Step> on_select(std::uint32_t index) {
        if (index >= monitor_count_) co_return std::nullopt;
        // A capture under way may take either monitor, depending on whether it gets the screen
        // before the switch: its frame goes out first, so that every frame after the new
        // description is the new monitor's keyframe and its successors.
        if (capture_) {
            auto captured = co_await capture_->recv();
            if (auto step = co_await on_captured(std::move(captured))) co_return step;
        }
        auto job = blocking(screen_, [chosen = index, name = name_](Screen& screen) {
            screen.selected = chosen;
            return screen.info(name);
        });
        auto described = co_await job.recv();
        if (!described) co_return End(std::unexpect, PeerError(PeerError::Worker{}));
        if (!*described) co_return End(std::unexpect, std::move(described->error()));
        geometry_ = (*described)->second;
        keyframe_ = true;
        const SessionMsg introduction(std::move((*described)->first));
        co_return co_await send(introduction);
    }

    void on_input(const msg::InputEvent& event) {
        if (!control_ || !sink_) return;
        if (auto applied = sink_->apply(event, geometry_); !applied) {
            VLOG_WARN(LOG_TARGET, "input not applied: {}", applied.error().message());
        }
    }

    runtime::awaitable<Step> on_request(PermissionKind kind) {
        if (kind == PermissionKind::Elevated) {
            co_return co_await answer(PermissionKind::Elevated, false,
                                      msg::DenyReason::Unsupported);
        }
        if (control_) co_return co_await answer(PermissionKind::Control, true, std::nullopt);
        if (!sink_) {
            co_return co_await answer(PermissionKind::Control, false, msg::DenyReason::Unsupported);
        }
        if (open_ask_) {
            co_return co_await answer(PermissionKind::Control, false, msg::DenyReason::Pending);
        }
        auto [reply_tx, reply_rx] = runtime::oneshot<bool>();
        if (asks_ && asks_->try_send(PermissionAsk{.kind = kind, .reply = std::move(reply_tx)}) ==
                         runtime::TrySend::Ok) {
            open_ask_ = kind;
            runtime::spawn(ask_permission(std::move(reply_rx), answers_.first, kind));
            co_return std::nullopt;
        }
        co_return co_await answer(PermissionKind::Control, false, msg::DenyReason::Declined);
    }

    runtime::awaitable<Step> on_answer(PermissionAnswer answered) {
        open_ask_.reset();
        if (answered.kind == PermissionKind::Control && answered.granted) control_ = true;
        if (auto step = co_await answer(
                answered.kind, answered.granted,
                answered.granted ? std::nullopt : std::optional(msg::DenyReason::Declined))) {
            co_return step;
        }
        if (!answered.granted) co_return std::nullopt;
        const SessionMsg granted = permissions();
        co_return co_await send(granted);
    }

    void start_capture() {
        const bool keyframe = std::exchange(keyframe_, false);
        // Dense only where the link is what holds frames back (LinkGauge).
        const codec::Effort effort = gauge_.next(runtime::now());
        // The buffer of the last frame sent is written again.
        capture_.emplace(blocking(
            screen_, [keyframe, effort, frame = std::move(spare_)](Screen& screen) mutable {
                return screen.next_frame(keyframe, effort, CHANGE_WAIT, std::move(frame));
            }));
    }

    runtime::awaitable<Step> on_captured(std::optional<CaptureResult> captured) {
        capture_.reset();
        if (!captured) co_return End(std::unexpect, PeerError(PeerError::Worker{}));
        if (!*captured) {
            // Tell the viewer why its screen stops; it may be gone already.
            const SessionMsg bye(SessionMsg::Bye{captured->error().message()});
            if (auto sent = co_await send_or_stop(bye); sent && *sent) co_await linger();
            co_return End(std::unexpect, std::move(captured->error()));
        }
        if ((*captured)->read) pace_.taken(runtime::now());
        proto::FrameEnvelope& frame = (*captured)->frame;
        if (frame.empty()) {
            spare_ = std::move(frame);
            co_return std::nullopt;  // nothing changed
        }
        // A frame too large for one record goes out in pieces, each numbered and counted.
        auto pieces = codec::split_frame(std::move(frame));
        for (proto::FrameEnvelope& piece : pieces) {
            const std::uint64_t seq = next_seq_++;
            std::size_t raw = 0;
            for (const auto& tile : piece.tiles())
                raw += std::size_t{tile.w} * tile.h * codec::PIXEL_BYTES;
            const std::span<std::uint8_t> record = piece.finish(seq, session::channel::TAG_BYTES);
            // From the send's start: a send that waits for room is the link's time too.
            gauge_.sent(seq, record.size(), raw, runtime::now());
            if (auto step = co_await send(record)) co_return step;
        }
        spare_ = std::move(pieces.front());
        co_return std::nullopt;
    }

    session::channel::Sender tx_;
    // Watches every send on tx_; triggered by the host's stop.
    runtime::Watchdog watch_;
    ScreenHandle screen_;
    std::unique_ptr<input::InputSink> sink_;
    const std::string name_;
    std::optional<AskSender> asks_;
    AbortOnDrop<void> stop_;
    Reader reader_;
    // The loop keeps a sender so that it can clone one into every permission-ask task.
    std::pair<runtime::Sender<PermissionAnswer>, runtime::Receiver<PermissionAnswer>> answers_;
    FramePace pace_;
    // When the cap allows the next capture; kept across rounds, so that its timer serves each.
    runtime::Deadline capture_allowed_{runtime::Instant{}};
    std::optional<CaptureHandle> capture_;
    // The buffer of the last frame sent, for the next capture to write its frame into.
    proto::FrameEnvelope spare_;
    // The frames sent and not acknowledged, and how hard to compress the next.
    LinkGauge gauge_{MAX_IN_FLIGHT};
    // The number the next frame sent takes.
    std::uint64_t next_seq_ = 1;
    bool keyframe_ = true;
    bool control_;
    const bool elevated_ = false;
    std::optional<PermissionKind> open_ask_;
    // The host has asked for the end (taken from the stop task during a send).
    bool stop_seen_ = false;
    msg::Geometry geometry_;
    const std::size_t monitor_count_;
};

// The encoder reads a picture in the layout the screen source left it in.
codec::Layout encoder_layout(capture::Layout layout) {
    switch (layout) {
        case capture::Layout::Rgba:
            return codec::Layout::Rgba;
        case capture::Layout::Bgrx:
            return codec::Layout::Bgrx;
    }
    std::abort();
}

}  // namespace

runtime::Duration frame_period(std::uint32_t fps) {
    const std::uint32_t capped = fps == 0 ? 1 : std::min(fps, MAX_FPS);
    return std::chrono::milliseconds(1000 / capped);
}

std::string to_string(const HostEnd& end) {
    if (const auto* left = std::get_if<HostEnd::ViewerLeft>(&end)) {
        return "ViewerLeft(" + quote(left->reason) + ")";
    }
    return "Stopped";
}

std::expected<std::pair<msg::HostInfo, msg::Geometry>, PeerError> Screen::info(
    std::string_view name) {
    auto monitors = source->monitors();
    if (!monitors) return std::unexpected(PeerError(std::move(monitors.error())));
    if (selected >= monitors->size()) selected = 0;
    auto geometry = source->geometry(selected);
    if (!geometry) return std::unexpected(PeerError(std::move(geometry.error())));
    return std::pair(msg::HostInfo{.name = std::string(name),
                                   .os = OS_NAME,
                                   .monitors = std::move(*monitors),
                                   .shared = selected},
                     *geometry);
}

std::expected<Captured, PeerError> Screen::next_frame(bool keyframe, codec::Effort effort,
                                                      std::chrono::milliseconds wait,
                                                      proto::FrameEnvelope frame) {
    // A keyframe is wanted now, not after the next change.
    auto damage =
        source->capture_changes(selected, image, keyframe ? std::chrono::milliseconds{} : wait);
    if (!damage) return std::unexpected(PeerError(std::move(damage.error())));
    const capture::ImageView view = image.view();
    const codec::Picture picture{.width = view.width,
                                 .height = view.height,
                                 .layout = encoder_layout(view.layout),
                                 .pixels = view.pixels};
    std::optional<std::span<const codec::Rect>> where;
    if (!damage->everything) {
        changed.clear();
        for (const capture::Area& area : damage->areas) {
            changed.push_back(codec::Rect{area.x, area.y, area.w, area.h});
        }
        where = changed;
    }
    auto encoded = encoder.encode_into(frame, picture, keyframe, where, effort);
    if (!encoded) return std::unexpected(PeerError(std::move(encoded.error())));
    return Captured{.read = damage->everything || !damage->areas.empty(),
                    .frame = std::move(frame)};
}

runtime::awaitable<void> ask_permission(runtime::OneshotReceiver<bool> reply,
                                        runtime::Sender<PermissionAnswer> answers,
                                        PermissionKind kind) {
    const auto replied = co_await runtime::timeout(ASK_WAIT, reply.recv());
    const bool granted = replied && *replied && **replied;
    // A closed channel means the session is over; the answer has nobody to reach.
    PermissionAnswer answer{.kind = kind, .granted = granted};
    (void)co_await answers.send(std::move(answer));
}

runtime::awaitable<std::expected<HostEnd, PeerError>> run_host(
    session::channel::Sender tx, session::channel::Receiver rx,
    std::unique_ptr<capture::ScreenSource> source, std::unique_ptr<input::InputSink> sink,
    std::string name, std::uint32_t fps, bool view_only, std::optional<AskSender> asks,
    StopFuture stop) {
    AbortOnDrop<void> stopping(runtime::spawn_task(std::move(stop)));
    auto screen = std::make_shared<LockedScreen>(
        Screen{.source = std::move(source), .encoder = codec::Encoder(), .selected = 0});
    // The job gets a copy of its own: it may outlive this frame if the session is cancelled.
    auto describe = [device_name = std::string(name)](Screen& s) { return s.info(device_name); };
    auto job = blocking(screen, std::move(describe));
    auto described = co_await job.recv();
    if (!described) co_return std::unexpected(PeerError(PeerError::Worker{}));
    if (!*described) co_return std::unexpected(std::move(described->error()));

    std::optional<End> end;
    {
        // Everything the loop holds is gone before the end is reported, the input sink with it.
        Loop loop(std::move(tx), std::move(rx), std::move(screen), std::move(sink), std::move(name),
                  fps, view_only, std::move(asks), std::move(stopping), **described);
        end = co_await loop.run(std::move((*described)->first));
    }
    co_return std::move(*end);
}

}  // namespace peer::host
