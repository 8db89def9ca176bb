#include "peer/link_gauge.hpp"

#include <algorithm>

namespace peer::host {

namespace {

// Dense frames that keep more than this share of the fast frames' bytes buy nothing worth their
// compression time.
constexpr double SHRINK = 0.85;
// The weight of each new frame in an effort's figures: a few frames decide, so that the figures
// follow a change of the link or of what the screen shows.
constexpr double WEIGHT = 0.5;

double seconds(runtime::Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

void LinkGauge::Figures::add(double frame_bytes, double frame_seconds, runtime::Instant now) {
    if (samples > 0 && now - at > STALE) samples = 0;
    if (samples == 0) {
        bytes = frame_bytes;
        seconds = frame_seconds;
    } else {
        bytes += WEIGHT * (frame_bytes - bytes);
        seconds += WEIGHT * (frame_seconds - seconds);
    }
    samples = std::min(samples + 1, MIN_SAMPLES);
    at = now;
}

codec::Effort LinkGauge::next(runtime::Instant now) {
    if (flights_.empty()) backed_up_ = false;
    if (!backed_up_) return codec::Effort::Fast;
    if (trials_left_ == 0) {
        // Dense first: the frames that filled the window are fast ones and measure that effort.
        for (const codec::Effort effort : {codec::Effort::Dense, codec::Effort::Fast}) {
            Figures& measured = figures(effort);
            if (measured.fresh(now) || (measured.tried && now - *measured.tried < STALE)) continue;
            measured.tried = now;
            trying_ = effort;
            trials_left_ = MIN_SAMPLES;
            break;
        }
    }
    if (trials_left_ > 0) {
        --trials_left_;
        return trying_;
    }
    if (fast_.fresh(now) && dense_.fresh(now)) link_bound_ = link_bound();
    return link_bound_ ? codec::Effort::Dense : codec::Effort::Fast;
}

void LinkGauge::sent(std::uint64_t seq, std::size_t bytes, codec::Effort effort,
                     runtime::Instant at) {
    flights_.push_back(Flight{.seq = seq, .bytes = bytes, .effort = effort, .sent = at});
}

void LinkGauge::acked(std::uint64_t seq, runtime::Instant at) {
    // An acknowledgement that comes before the window filled shows the link keeping up, so a
    // single late one (a busy machine) changes nothing for long.
    backed_up_ = flights_.size() >= window_;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    // A frame measures the way to the viewer only if it was already waiting when the last
    // acknowledgement came: the time since then is then all its own.
    bool measures = last_ack_.has_value();
    const codec::Effort effort = flights_.empty() ? codec::Effort::Fast : flights_.front().effort;
    while (!flights_.empty() && flights_.front().seq <= seq) {
        const Flight& flight = flights_.front();
        measures = measures && flight.sent <= *last_ack_ && flight.effort == effort;
        bytes += flight.bytes;
        ++frames;
        flights_.pop_front();
    }
    if (frames == 0) return;
    if (measures) {
        const double count = static_cast<double>(frames);
        figures(effort).add(static_cast<double>(bytes) / count, seconds(at - *last_ack_) / count,
                            at);
    }
    last_ack_ = at;
}

bool LinkGauge::link_bound() const {
    if (fast_.bytes <= 0 || fast_.seconds <= 0) return false;
    const double fewer = dense_.bytes / fast_.bytes;
    if (fewer > SHRINK) return false;
    // The link limits where the time per frame shrank with the bytes; the viewer, where it did
    // not. Half way between the two is the line.
    return dense_.seconds / fast_.seconds <= (1 + fewer) / 2;
}

}  // namespace peer::host
