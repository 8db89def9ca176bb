// The host's session loop: one signed-in, approved viewer, served until one side ends it.
//
// The host service starts `run_host` once the viewer is approved and the screen source and input
// sink are open. The loop sends the host's description and the viewer's permissions, then paces
// screen captures, sends each changed-tile frame over the record channel and serves what the
// viewer sends, until the host stops it, the viewer leaves, or something fails. It owns
// everything it is given and releases all of it before it returns, among them the input sink, so
// keys and buttons the viewer left pressed are let go as the session ends.
//
// While it runs, a few helpers run beside the loop's own task:
// - the session reader, which the loop aborts when it ends (held in an AbortOnDrop);
// - at most one capture job and one monitor-description job on the blocking pool; they reach
//   the screen only through its lock. A capture still running when the loop ends finishes on
//   the pool and its result is dropped;
// - one detached permission-ask task per question put to the local user; it answers within
//   ASK_WAIT and drops the answer if the loop has gone.
//
// No send waits for ever: one that the host's end or stop overtakes is abandoned once it has not
// moved for a second (the session ends as stopped, without a goodbye, since the
// record was cut short; a send that completes is followed by the goodbye as usual), and one that
// makes no progress for SEND_STALL_LIMIT ends the session with an error (peer/send.hpp). Either way
// the loop and the input sink go, so held keys are let go.
//
// Flow control: a capture starts as soon as none runs, fewer than two sent frames are
// unacknowledged and the frame-rate cap allows (FramePace); acknowledgements are cumulative. A
// capture that finds nothing changed waits up to CHANGE_WAIT for a change where the screen source
// can tell (X11 with DAMAGE) and takes it once its drawing is over, so a change is sent as it is
// drawn rather than at a fixed phase of the host's clock. Frames are compressed harder (same
// block format) only while the link is what holds them back, not the viewer (LinkGauge). A
// frame whose record would not fit the frame limit goes out as several consecutive frames, each
// counted on its own.
#pragma once

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture/source.hpp"
#include "codec/encoder.hpp"
#include "input/sink.hpp"
#include "peer/error.hpp"
#include "peer/text.hpp"
#include "proto/frame_envelope.hpp"
#include "proto/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "session/channel.hpp"

namespace peer::host {

// How long a permission question waits for the local user; no answer counts as no.
inline constexpr runtime::Duration ASK_WAIT = std::chrono::seconds(60);

// How long a capture that finds nothing changed waits for a change before it gives up (and
// another starts at once). Bounds how long a monitor selection waits for the screen's lock.
inline constexpr std::chrono::milliseconds CHANGE_WAIT{250};

// The frame rate cap: settings above it are treated as this.
inline constexpr std::uint32_t MAX_FPS = 60;

// The frame period for a frames-per-second setting: 1000 / fps milliseconds, with 0 read as 1
// and anything above MAX_FPS as MAX_FPS.
runtime::Duration frame_period(std::uint32_t fps);

// The frame-rate cap: on average at most one picture of the screen a period, and never more than
// two periods ahead of that schedule. The allowance lets captures follow the screen's own
// rhythm. A screen that changes a little less often than the frame rate leaves almost no room
// to catch up, so a strict one-per-period cap would hold every change back by the phase at
// which the first picture happened to be taken (or a repaint taken in two parts), for seconds;
// with the allowance, each change is taken as it is drawn. Over any stretch of time the pictures
// number at most the periods in it plus three.
class FramePace {
  public:
    explicit FramePace(runtime::Duration period) : period_(period) {}

    // When the next picture may be taken.
    runtime::Instant earliest() const { return due_ - AHEAD * period_; }
    // Counts a picture taken at `at`.
    void taken(runtime::Instant at) { due_ = std::max(due_, at) + period_; }

  private:
    static constexpr int AHEAD = 2;

    runtime::Duration period_;
    // Where the schedule stands: one period after the last picture, or later.
    runtime::Instant due_{};
};

// Owns a spawned task and aborts it when dropped.
template <class T>
using AbortOnDrop = runtime::AbortOnDrop<T>;

// How a session ended without an error.
namespace host_end {
// The viewer left: its `Bye` text, or "connection closed".
struct ViewerLeft {
    std::string reason;
    bool operator==(const ViewerLeft&) const = default;
};
// The host ended the session.
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
}  // namespace host_end

struct HostEnd : std::variant<host_end::ViewerLeft, host_end::Stopped> {
    using ViewerLeft = host_end::ViewerLeft;
    using Stopped = host_end::Stopped;
    using variant::variant;
};

// The end reason the host service reports: Stopped, or ViewerLeft("...") with the reason quoted
// as a string literal (peer::quote).
std::string to_string(const HostEnd& end);

// What one capture of the shared monitor brought.
struct Captured {
    // Whether the screen was read; a capture that waited for a change in vain was not.
    bool read = false;
    // The frame to send, written out as its message's envelope; no tiles when nothing changed.
    proto::FrameEnvelope frame;
};

// The screen of one session: the source, the tile encoder fed from it and the shared monitor.
// Used only under the lock of a LockedScreen, on the blocking pool.
struct Screen {
    std::unique_ptr<capture::ScreenSource> source;
    // Created with the screen; numbers and compares the frames of this session.
    codec::Encoder encoder;
    // Index of the shared monitor.
    std::uint32_t selected = 0;
    // The last capture; the next one rewrites only what changed since.
    capture::KeptImage image{};
    // Where the last capture changed the image, for the encoder.
    std::vector<codec::Rect> changed{};

    // Describes the host as `name` with the current monitors and the geometry of the shared one;
    // an index past the last monitor falls back to the first.
    std::expected<std::pair<proto::messages::HostInfo, proto::messages::Geometry>, PeerError> info(
        std::string_view name);

    // Captures the shared monitor and encodes it into `frame` (whose buffer is reused); no tiles
    // when nothing changed. `wait` is how long to wait for a change when there is none (see
    // capture::ScreenSource::capture_changes).
    std::expected<Captured, PeerError> next_frame(bool keyframe,
                                                  codec::Effort effort = codec::Effort::Fast,
                                                  std::chrono::milliseconds wait = {},
                                                  proto::FrameEnvelope frame = {});
};

// A Screen behind a lock that remembers a holder that failed: once a job has thrown while
// holding it, every later job gets PeerError::Worker without running.
class LockedScreen {
  public:
    explicit LockedScreen(Screen screen) : screen_(std::move(screen)) {}

    // Runs `job` on the screen under the lock.
    template <class F>
    auto with(F& job) -> decltype(job(std::declval<Screen&>())) {
        const std::lock_guard lock(mutex_);
        if (poisoned_) return std::unexpected(PeerError(PeerError::Worker{}));
        try {
            return job(screen_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    Screen screen_;
};

using ScreenHandle = std::shared_ptr<LockedScreen>;

// Runs `job(Screen&)`, which returns a std::expected<R, PeerError>, on the blocking pool under
// the screen's lock. The returned handle yields the job's result, or nothing when the job failed
// abnormally (threw), which callers read as PeerError::Worker. The job hands its result over from
// the pool thread itself and holds nothing that waits on the task runtime, so a job whose session
// has ended simply finishes and drops its result.
template <class F>
auto blocking(ScreenHandle screen, F job) {
    using Result = decltype(job(std::declval<Screen&>()));
    auto [done, handle] = runtime::oneshot<Result>();
    boost::asio::post(runtime::blocking_executor(), [held = std::move(screen), job = std::move(job),
                                                     done = std::move(done)]() mutable {
        std::optional<Result> result;
        try {
            // Released before the result is handed over, so that a session that has ended has
            // let go of the screen too.
            const ScreenHandle screen = std::move(held);
            result.emplace(screen->with(job));
        } catch (...) {
            return;  // the lock is poisoned now; `done` goes unanswered
        }
        done.send(std::move(*result));
    });
    return std::move(handle);
}

// A permission question for the local user, with the one-shot reply it waits for.
struct PermissionAsk {
    proto::messages::PermissionKind kind = proto::messages::PermissionKind::Control;
    runtime::OneshotSender<bool> reply;
};

// Where the loop puts its questions for the local user.
using AskSender = runtime::Sender<PermissionAsk>;

// The local user's answer to a question: the kind asked about and whether it was granted.
struct PermissionAnswer {
    proto::messages::PermissionKind kind = proto::messages::PermissionKind::Control;
    bool granted = false;
};

// Completes when the host wants the session to end.
using StopFuture = runtime::awaitable<void>;

// Waits up to ASK_WAIT for the local user's reply and passes it on to `answers` (no reply, or a
// dropped reply sender, is no), waiting while that channel is full; a closed channel drops it.
runtime::awaitable<void> ask_permission(runtime::OneshotReceiver<bool> reply,
                                        runtime::Sender<PermissionAnswer> answers,
                                        proto::messages::PermissionKind kind);

// Runs one session to its end. `name` is the computer name told to the viewer; `asks` is where
// permission questions go (none: every question is declined); `stop` completes when the host
// ends the session, possibly at once. Without a `sink` (null) the session is view-only whatever
// `view_only` says: its permissions say so, and a request for control is answered as one the host
// cannot grant (`Unsupported`), without asking the local user.
runtime::awaitable<std::expected<HostEnd, PeerError>> run_host(
    session::channel::Sender tx, session::channel::Receiver rx,
    std::unique_ptr<capture::ScreenSource> source, std::unique_ptr<input::InputSink> sink,
    std::string name, std::uint32_t fps, bool view_only, std::optional<AskSender> asks,
    StopFuture stop);

}  // namespace peer::host
