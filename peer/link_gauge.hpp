// The host's frames in flight, and from them how hard to compress the next one: whether the link
// is what holds frames back.
//
// Fewer bytes help only where bytes are what frames wait for. A frame sent while another is
// still unacknowledged takes, until its own acknowledgement, as long as the way to the viewer
// needs for it and for what was ahead of it. Where the link limits, that time follows those
// bytes; where the viewer limits (a page that paints slowly, a busy machine) or the way is merely
// long, it stays the same however few the bytes, and dense compression would only spend the
// host's time. Neither shows in how long a send takes: a frame smaller than the transport's
// buffers leaves at once either way.
//
// So the gauge keeps the bytes and times of the last frames measured that way and fits the time
// to the bytes: the link limits where the bytes explain most of the time. Frames of different
// sizes tell this apart; where they are all alike (a screen that changes the same way each
// time), the next TRIAL_FRAMES frames of a full window are made with the other effort to make
// the difference (at most once every STALE, so a verdict is checked again now and then at the
// cost of a frame or two). Screens whose frames keep most of their pixels' bytes (noise, photos)
// gain nothing from dense compression and stay fast.
//
// States: idle (the window has not filled since the link last caught up: every frame fast), and
// backed up (an acknowledgement found the window full; the effort follows the verdict, or a
// trial). A capture that starts with nothing in flight returns it to idle: the link keeps up.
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
    // How long figures count.
    static constexpr runtime::Duration STALE = std::chrono::seconds(5);
    // Frames made with an effort to measure it.
    static constexpr int TRIAL_FRAMES = 2;
    // Frames whose times are fitted to their bytes.
    static constexpr std::size_t SAMPLES = 8;

    // `window`: the most frames sent and not yet acknowledged.
    explicit LinkGauge(std::size_t window) : window_(window) {}

    // Frames sent and not acknowledged.
    std::size_t in_flight() const { return flights_.size(); }

    // The effort for a capture starting at `now`.
    codec::Effort next(runtime::Instant now);
    // Frame `seq`, `bytes` long, holding tiles of `raw` bytes of pixels, is handed to the
    // transport at `at`.
    void sent(std::uint64_t seq, std::size_t bytes, std::size_t raw, runtime::Instant at);
    // The viewer has acknowledged every frame up to `seq`; the acknowledgement was read at `at`.
    void acked(std::uint64_t seq, runtime::Instant at);

  private:
    struct Flight {
        std::uint64_t seq;
        std::size_t bytes;
        // Its bytes and those of the frames ahead of it when it was sent.
        std::size_t queued;
        runtime::Instant sent;
        // Whether another frame was in flight when it was sent.
        bool behind;
    };
    // One frame's way to the viewer: its bytes and those ahead of it, and the time they took.
    struct Sample {
        double bytes;
        double seconds;
        runtime::Instant at;
    };
    // Whether the bytes explain most of the frames' times; nothing when the frames measured are
    // too few or too much alike to tell.
    std::optional<bool> link_bound(runtime::Instant now) const;
    // Whether the recent frames compress well enough for dense compression to gain.
    bool compressible() const;

    std::size_t window_;
    std::deque<Flight> flights_;
    std::deque<Sample> samples_;
    bool backed_up_ = false;
    // Whether dense frames help, as last judged; kept while the figures cannot tell.
    bool dense_helps_ = false;
    // The effort being tried and how many more frames are made with it for that; when the last
    // trial began.
    codec::Effort trying_ = codec::Effort::Fast;
    int trials_left_ = 0;
    std::optional<runtime::Instant> tried_;
    // Recent bytes of frames and of their tiles' pixels.
    double kept_bytes_ = 0;
    double kept_raw_ = 0;
};

}  // namespace peer::host
