// The viewer side of one remote-desktop session.
//
// `run_viewer` runs as one task per connection, from the moment the sign-in has produced the two
// halves of the record channel until the session ends. The application's connect command creates
// its surroundings and spawns it: a command channel (COMMAND_CAPACITY) from the page side, an
// event channel (EVENT_CAPACITY) to the page side, and one empty decoder behind a DecoderLock,
// shared by reference count with the frame pump that reads the changed pixels out of it.
//
// The session hands the receiving half to a reader task (peer/reader.hpp) and then, one item per
// turn, waits for the next command or received message, picking at random when both are ready.
// Every frame is acknowledged before it is reported, so the host's pacing follows the viewer;
// a frame that does not apply is acknowledged and answered with a keyframe request. Every send,
// to the host or to the page side, is awaited before the next item: a page side that takes
// events slowly (the event channel holds 4) pauses the session and, through the missing
// acknowledgements, the host. A send to a host that has stopped reading ends
// the session after SEND_STALL_LIMIT without progress (peer/send.hpp).
//
// The user's disconnect reaches the session twice: as the Disconnect command, in order behind the
// commands given before it, and at once through the hang-up notification. The hang-up alone ends
// nothing while the host keeps reading (the commands before the Disconnect still go out, then the
// goodbye), but from then on a send that makes no progress for HANG_UP_GRACE ends the session as
// Disconnected without a goodbye, instead of keeping the user waiting for the stall limit behind
// a host that stopped reading.
//
// It ends with a ViewerEnd (the host left, or the viewer disconnected) or a PeerError, after
// aborting its reader and releasing, in this order, the reader channel, the event channel's
// sending end (the pump then sees the channel close once it has drained it), the command
// channel's receiving end, its share of the decoder and finally the sending half of the record
// channel (whose key is wiped).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/decoder.hpp"
#include "codec/tile.hpp"
#include "peer/error.hpp"
#include "proto/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/time.hpp"
#include "session/channel.hpp"

namespace peer::viewer {

// Capacity of the command channel, so the page can queue input while the session is busy.
inline constexpr std::size_t COMMAND_CAPACITY = 256;
// Capacity of the event channel, the only buffer between the session and the page side.
inline constexpr std::size_t EVENT_CAPACITY = 4;
// Capacity of the channel between the session and its reader task.
inline constexpr std::size_t READER_CAPACITY = 8;

// The text of the parting message when the viewer side ends the session.
inline constexpr const char* CLOSED_BY_VIEWER = "closed by viewer";

// How long a send may make no progress once the user has asked to disconnect.
inline constexpr runtime::Duration HANG_UP_GRACE = std::chrono::seconds(1);

namespace viewer_command {
// Pass an input event on to the host.
struct Input {
    proto::messages::InputEvent event;
    bool operator==(const Input&) const = default;
};
// Ask the host to share another monitor.
struct SelectMonitor {
    std::uint32_t index = 0;
    bool operator==(const SelectMonitor&) const = default;
};
// Ask the host for a permission.
struct RequestPermission {
    proto::messages::PermissionKind permission = proto::messages::PermissionKind::Control;
    bool operator==(const RequestPermission&) const = default;
};
// End the session.
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
}  // namespace viewer_command

// What the page side asks of the session.
struct ViewerCommand : std::variant<viewer_command::Input, viewer_command::SelectMonitor,
                                    viewer_command::RequestPermission, viewer_command::Disconnect> {
    using Input = viewer_command::Input;
    using SelectMonitor = viewer_command::SelectMonitor;
    using RequestPermission = viewer_command::RequestPermission;
    using Disconnect = viewer_command::Disconnect;
    using variant::variant;
};

namespace viewer_event {
// The host's description as received, its names cut to MAX_PEER_TEXT characters (peer/text.hpp).
struct Info {
    proto::messages::HostInfo info;
    bool operator==(const Info&) const = default;
};
// A frame was applied to the shared decoder.
struct Frame {
    std::vector<codec::Rect> rects;  // the changed areas, in canvas pixels, in the frame's order
    std::uint64_t seq = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool key = false;
    bool operator==(const Frame&) const = default;
};
// The permissions the host currently grants.
struct Permissions {
    bool control = false;
    bool elevated = false;
    bool operator==(const Permissions&) const = default;
};
// The host's answer to a permission request.
struct PermissionAnswer {
    proto::messages::PermissionKind permission = proto::messages::PermissionKind::Control;
    bool granted = false;
    std::optional<proto::messages::DenyReason> reason;
    bool operator==(const PermissionAnswer&) const = default;
};
}  // namespace viewer_event

// What the session tells the page side.
struct ViewerEvent : std::variant<viewer_event::Info, viewer_event::Frame,
                                  viewer_event::Permissions, viewer_event::PermissionAnswer> {
    using Info = viewer_event::Info;
    using Frame = viewer_event::Frame;
    using Permissions = viewer_event::Permissions;
    using PermissionAnswer = viewer_event::PermissionAnswer;
    using variant::variant;
};

namespace viewer_end {
// The host left: the text of its parting message, cut to MAX_PEER_TEXT characters
// (peer/text.hpp), or "connection closed" (a clean close, or a connection reset or broken,
// whether a send or the reader found out).
struct HostLeft {
    std::string reason;
    bool operator==(const HostLeft&) const = default;
};
// The viewer side ended the session.
struct Disconnected {
    bool operator==(const Disconnected&) const = default;
};
}  // namespace viewer_end

// How a session ended normally.
struct ViewerEnd : std::variant<viewer_end::HostLeft, viewer_end::Disconnected> {
    using HostLeft = viewer_end::HostLeft;
    using Disconnected = viewer_end::Disconnected;
    using variant::variant;
};

// The frame decoder behind a blocking lock that remembers when a holder failed abnormally
// (left by an exception) while holding it; from then on it gives no access at all, since the
// canvas may be half-written. Shared by the session and the frame pump; hold it only for one
// short step and never across a wait.
class DecoderLock {
  public:
    // Access to the locked decoder; the lock is held until the guard is gone.
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        codec::Decoder& operator*() const { return owner_->decoder_; }
        codec::Decoder* operator->() const { return &owner_->decoder_; }

      private:
        friend class DecoderLock;
        Guard(DecoderLock& owner, std::unique_lock<std::mutex> lock);

        DecoderLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;  // exceptions in flight when the lock was taken
    };

    // Waits for the lock; nothing (and the lock released) when it is poisoned.
    std::optional<Guard> lock();

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    codec::Decoder decoder_;
};

using SharedDecoder = std::shared_ptr<DecoderLock>;
using CommandReceiver = runtime::Receiver<ViewerCommand>;
using EventSender = runtime::Sender<ViewerEvent>;
// Notified once when the user asks to disconnect, ahead of the Disconnect command.
using HangUp = std::shared_ptr<runtime::Notify>;

// Runs the session until one of its ends; see the top of this file. Without a hang-up only the
// Disconnect command ends it.
boost::asio::awaitable<std::expected<ViewerEnd, PeerError>> run_viewer(
    session::channel::Sender sender, session::channel::Receiver receiver, SharedDecoder decoder,
    CommandReceiver commands, EventSender events, HangUp hang_up = nullptr);

}  // namespace peer::viewer
