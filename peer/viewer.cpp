#include "peer/viewer.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "peer/reader.hpp"
#include "peer/send.hpp"
#include "peer/text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace peer::viewer {

DecoderLock::Guard::Guard(DecoderLock& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

DecoderLock::Guard::~Guard() {
    // Leaving by an exception may leave the canvas half-written: nobody may trust it again.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
}

std::optional<DecoderLock::Guard> DecoderLock::lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(*this, std::move(lock));
}

namespace {

// Values passed to awaited calls are built as named values first: g++ 12 may destroy a temporary
// inside a co_await expression twice.

using proto::messages::SessionMsg;
using Result = std::expected<ViewerEnd, PeerError>;
// The end of the session, or nothing to go on with the next item.
using Step = std::optional<Result>;

Step end(PeerError error) {
    return Result(std::unexpected(std::move(error)));
}

// How often at most a host's frames that do not apply are reported again.
constexpr std::chrono::minutes REFUSED_REPORT_INTERVAL{1};

// The log of frames that do not apply. A host can send such frames as fast as the connection
// carries them, and a line for each would flood the log: the first is reported with its reason,
// the later ones are counted and reported with the reason of the last one, at most once per
// REFUSED_REPORT_INTERVAL and once more when the session ends.
class RefusedFrames {
  public:
    void refused(std::uint64_t seq, const codec::CodecError& error) {
        ++unreported_;
        last_seq_ = seq;
        last_reason_ = error.message();
        const auto now = runtime::now();
        if (reported_ && now - *reported_ < REFUSED_REPORT_INTERVAL) return;
        report();
        reported_ = now;
    }
    // Reports what was counted since the last report.
    void report() {
        if (unreported_ == 0) return;
        if (unreported_ == 1) {
            VLOG_WARN("peer::viewer", "frame {} not applied: {}", last_seq_, last_reason_);
        } else {
            VLOG_WARN("peer::viewer", "{} frames not applied, the last ({}): {}", unreported_,
                      last_seq_, last_reason_);
        }
        unreported_ = 0;
    }

  private:
    std::uint64_t unreported_ = 0;
    std::uint64_t last_seq_ = 0;
    std::string last_reason_;
    std::optional<runtime::Instant> reported_;
};

// The loop's view of what the session holds; every handler runs to completion, all its sends
// included, before the loop takes the next item.
class Loop {
  public:
    Loop(session::channel::Sender& sender, ReaderReceiver& reader, DecoderLock& decoder,
         CommandReceiver& commands, EventSender& events, runtime::Notify& hang_up)
        : sender_(sender),
          reader_(reader),
          decoder_(decoder),
          commands_(commands),
          events_(events),
          hang_up_(hang_up) {}

    boost::asio::awaitable<Result> run() {
        for (;;) {
            auto next = co_await runtime::select(commands_, reader_);
            Step step;
            if (auto* command = std::get_if<0>(&next)) {
                step = co_await on_command(*command);
            } else {
                step = co_await on_reader_item(std::get<1>(next));
            }
            if (step) {
                refused_.report();
                co_return std::move(*step);
            }
        }
    }

  private:
    // Sends on the record channel; nothing when the user has asked to disconnect and the send
    // then stood still for HANG_UP_GRACE (cut short, the connection can carry no goodbye after
    // it). A send that still moves is let finish, and the commands before the Disconnect go out
    // as usual.
    boost::asio::awaitable<std::optional<std::expected<void, session::SessionError>>>
    send_or_hang_up(const SessionMsg& message) {
        co_return co_await send_watched(watch_, sender_, message, hang_up_, HANG_UP_GRACE);
    }

    // Sends on the record channel; after a failed send, the reason the host gave for leaving.
    boost::asio::awaitable<Step> send(const SessionMsg& message) {
        auto raced = co_await send_or_hang_up(message);
        if (!raced) co_return Result(ViewerEnd::Disconnected{});
        auto& sent = *raced;
        if (sent) co_return std::nullopt;
        auto left = co_await peer_left(std::move(sent.error()), reader_);
        if (!left) co_return end(std::move(left.error()));
        co_return Result(ViewerEnd::HostLeft{cut_text(std::move(*left))});
    }

    // Waits while the page side is behind; a page side that is gone no longer gets events.
    boost::asio::awaitable<void> report(ViewerEvent& event) {
        (void)co_await events_.send(std::move(event));
    }

    boost::asio::awaitable<Step> on_command(std::optional<ViewerCommand>& command) {
        if (!command) co_return co_await disconnect();  // every sender is gone
        std::optional<SessionMsg> message;
        if (auto* input = std::get_if<ViewerCommand::Input>(&*command)) {
            message.emplace(SessionMsg::Input{std::move(input->event)});
        } else if (auto* monitor = std::get_if<ViewerCommand::SelectMonitor>(&*command)) {
            message.emplace(SessionMsg::SelectMonitor{monitor->index});
        } else if (auto* request = std::get_if<ViewerCommand::RequestPermission>(&*command)) {
            message.emplace(SessionMsg::PermissionRequest{request->permission});
        }
        if (!message) co_return co_await disconnect();
        co_return co_await send(*message);
    }

    boost::asio::awaitable<Step> disconnect() {
        // A connection that is already broken has nobody left to say goodbye to.
        const SessionMsg bye = SessionMsg::Bye{CLOSED_BY_VIEWER};
        (void)co_await send_or_hang_up(bye);
        co_return Result(ViewerEnd::Disconnected{});
    }

    boost::asio::awaitable<Step> on_reader_item(std::optional<ReaderItem>& item) {
        if (!item) co_return Result(ViewerEnd::HostLeft{CONNECTION_CLOSED});
        if (!*item) {
            // A relay or host that drops the connection resets it; whether a send or this read
            // notices first is a matter of timing, so both end the same way.
            if (is_connection_torn_down(item->error())) {
                co_return Result(ViewerEnd::HostLeft{CONNECTION_CLOSED});
            }
            co_return end(PeerError(std::move(item->error())));
        }
        SessionMsg& message = **item;
        if (auto* frame = std::get_if<SessionMsg::Frame>(&message)) {
            co_return co_await on_frame(*frame);
        }
        if (auto* bye = std::get_if<SessionMsg::Bye>(&message)) {
            co_return Result(ViewerEnd::HostLeft{cut_text(std::move(bye->reason))});
        }
        std::optional<ViewerEvent> event;
        if (auto* info = std::get_if<SessionMsg::HostInfo>(&message)) {
            event.emplace(ViewerEvent::Info{cut_names(std::move(*info))});
        } else if (auto* granted = std::get_if<SessionMsg::Permissions>(&message)) {
            event.emplace(ViewerEvent::Permissions{granted->control, granted->elevated});
        } else if (auto* answer = std::get_if<SessionMsg::PermissionAnswer>(&message)) {
            event.emplace(
                ViewerEvent::PermissionAnswer{answer->permission, answer->granted, answer->reason});
        }
        // Only a host receives the rest.
        if (!event) co_return end(PeerError(session::SessionError::Unexpected{}));
        co_await report(*event);
        co_return std::nullopt;
    }

    boost::asio::awaitable<Step> on_frame(const proto::messages::Frame& frame) {
        std::optional<std::expected<std::vector<codec::Rect>, codec::CodecError>> applied;
        if (auto guard = decoder_.lock()) applied = (*guard)->apply(frame);
        if (!applied) co_return end(PeerError::Worker{});
        if (!*applied && std::holds_alternative<codec::CodecError::NoMemory>(applied->error())) {
            // No later frame can repair a canvas that could not be made.
            co_return end(PeerError(std::move(applied->error())));
        }
        // Acknowledged whatever the outcome: the host paces its captures by acknowledgements.
        const SessionMsg ack = SessionMsg::FrameAck{frame.seq};
        if (auto step = co_await send(ack)) co_return step;
        if (*applied) {
            ViewerEvent event = ViewerEvent::Frame{std::move(**applied), frame.seq, frame.width,
                                                   frame.height, frame.key};
            co_await report(event);
            co_return std::nullopt;
        }
        refused_.refused(frame.seq, applied->error());
        const SessionMsg keyframe_request = SessionMsg::KeyframeRequest{};
        co_return co_await send(keyframe_request);
    }

    session::channel::Sender& sender_;
    ReaderReceiver& reader_;
    DecoderLock& decoder_;
    CommandReceiver& commands_;
    EventSender& events_;
    runtime::Notify& hang_up_;
    // Watches every send on sender_; triggered by the hang-up (taken from hang_up_).
    runtime::Watchdog watch_ = send_watchdog(sender_);
    RefusedFrames refused_;
};

}  // namespace

boost::asio::awaitable<std::expected<ViewerEnd, PeerError>> run_viewer(
    session::channel::Sender sender, session::channel::Receiver receiver, SharedDecoder decoder,
    CommandReceiver commands, EventSender events, HangUp hang_up) {
    if (!hang_up) hang_up = runtime::Notify::create();
    auto [reader_tx, reader_rx] = runtime::channel<ReaderItem>(READER_CAPACITY);
    std::optional<runtime::AbortOnDrop<void>> reader(
        runtime::spawn_task(reader_task(std::move(receiver), std::move(reader_tx))));

    Loop loop(sender, reader_rx, *decoder, commands, events, *hang_up);
    Result result = co_await loop.run();

    reader.reset();
    {
        const auto released_reader = std::move(reader_rx);
        const auto released_events = std::move(events);
        const auto released_commands = std::move(commands);
        const auto released_decoder = std::move(decoder);
    }
    { const auto released_sender = std::move(sender); }
    co_return result;
}

}  // namespace peer::viewer
