// The host's frames in flight, and from them how hard to compress the next one: whether the link
// is what holds frames back.
//
// Fewer bytes help only where bytes are what frames wait for. Once the window of unacknowledged
// frames is full, the time from one acknowledgement to the next is how long the way to the viewer
// took for one frame that was already waiting at its start. Where the link limits, that time
// follows the frame's bytes; where the viewer limits (a page that paints slowly, a busy
// machine), it stays the same however few the bytes, and dense compression would only spend the
// host's time. Neither shows in how long a send takes: a frame smaller than the transport's
// buffers leaves at once either way.
//
// So the gauge keeps, for each effort, the recent bytes and time per frame measured while the
// window was full, and compresses densely only when dense frames came through faster, roughly in
// proportion to their fewer bytes. Where an effort's figures are missing or older than STALE,
// the next MIN_SAMPLES frames of a full window are made with it (at most once every STALE), so a
// verdict is checked again now and then at the cost of a frame or two. Screens that dense
// compression does not shrink (noise) stay fast.
//
// States: idle (the window has not filled since the link last caught up: every frame fast), and
// backed up (an acknowledgement found the window full; figures are taken and the effort follows
// them). A capture that starts with nothing in flight returns it to idle: the link keeps up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "codec/encoder.hpp"
#include "runtime/time.hpp"

namespace peer::host {

class LinkGauge {
  public:
    // How long an effort's figures count before it is tried again.
    static constexpr runtime::Duration STALE = std::chrono::seconds(5);
    // Frames each effort's figures need before they count, and frames made to measure it.
    static constexpr int MIN_SAMPLES = 2;

    // `window`: the most frames sent and not yet acknowledged.
    explicit LinkGauge(std::size_t window) : window_(window) {}

    // Frames sent and not acknowledged.
    std::size_t in_flight() const { return flights_.size(); }

    // The effort for a capture starting at `now`.
    codec::Effort next(runtime::Instant now);
    // Frame `seq`, `bytes` long and made with `effort`, has been handed to the transport at `at`.
    void sent(std::uint64_t seq, std::size_t bytes, codec::Effort effort, runtime::Instant at);
    // The viewer has acknowledged every frame up to `seq`; the acknowledgement was read at `at`.
    void acked(std::uint64_t seq, runtime::Instant at);

  private:
    struct Flight {
        std::uint64_t seq;
        std::size_t bytes;
        codec::Effort effort;
        runtime::Instant sent;
    };
    // Recent bytes and seconds per frame of one effort, measured while the window was full.
    struct Figures {
        double bytes = 0;
        double seconds = 0;
        int samples = 0;
        runtime::Instant at{};
        // When frames were last made with this effort to measure it.
        std::optional<runtime::Instant> tried;

        bool fresh(runtime::Instant now) const {
            return samples >= MIN_SAMPLES && now - at <= STALE;
        }
        void add(double frame_bytes, double frame_seconds, runtime::Instant now);
    };

    Figures& figures(codec::Effort effort) {
        return effort == codec::Effort::Dense ? dense_ : fast_;
    }
    // Whether dense frames came through faster in proportion to their fewer bytes.
    bool link_bound() const;

    std::size_t window_;
    std::deque<Flight> flights_;
    // When the last acknowledgement that freed a frame was read, if one was.
    std::optional<runtime::Instant> last_ack_;
    bool backed_up_ = false;
    // What the last complete figures said, kept while an effort is being measured again.
    bool link_bound_ = false;
    // The effort being measured and how many more frames are made with it for that.
    codec::Effort trying_ = codec::Effort::Fast;
    int trials_left_ = 0;
    Figures fast_;
    Figures dense_;
};

}  // namespace peer::host
