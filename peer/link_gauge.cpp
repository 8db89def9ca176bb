#include "peer/link_gauge.hpp"

#include <cmath>

namespace peer::host {

namespace {

// Dense frames that keep more than this share of what fast ones keep buy nothing worth their
// compression time.
constexpr double SHRINK = 0.85;
// The weight of each new frame in an effort's figures: a few frames decide, so that the figures
// follow what the screen shows.
constexpr double WEIGHT = 0.5;
// Frame sizes that differ less than this (standard deviation against the mean) cannot tell a
// time that follows the bytes from one that does not.
constexpr double SPREAD = 0.15;
// The share of the time the bytes must explain for the link to count as the limit.
constexpr double LINK_SHARE = 0.5;
constexpr std::size_t MIN_FIT = 3;

double seconds(runtime::Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

void LinkGauge::Kept::add(double frame_bytes, double frame_raw, runtime::Instant now) {
    if (!at || now - *at > STALE) {
        bytes = frame_bytes;
        raw = frame_raw;
    } else {
        bytes += WEIGHT * (frame_bytes - bytes);
        raw += WEIGHT * (frame_raw - raw);
    }
    at = now;
}

codec::Effort LinkGauge::next(runtime::Instant now) {
    if (flights_.empty()) backed_up_ = false;
    if (!backed_up_) return codec::Effort::Fast;
    if (trials_left_ == 0) {
        // Dense first: the frames that filled the window are fast ones.
        for (const codec::Effort effort : {codec::Effort::Dense, codec::Effort::Fast}) {
            Kept& figures = kept(effort);
            if (figures.fresh(now) || (figures.tried && now - *figures.tried < STALE)) continue;
            figures.tried = now;
            trying_ = effort;
            trials_left_ = TRIAL_FRAMES;
            break;
        }
    }
    if (trials_left_ > 0) {
        --trials_left_;
        return trying_;
    }
    const std::optional<bool> bound = link_bound(now);
    if (bound && fast_.fresh(now) && dense_.fresh(now)) {
        const double fewer = (dense_.bytes / dense_.raw) / (fast_.bytes / fast_.raw);
        dense_helps_ = *bound && fewer <= SHRINK;
    }
    return dense_helps_ ? codec::Effort::Dense : codec::Effort::Fast;
}

void LinkGauge::sent(std::uint64_t seq, std::size_t bytes, std::size_t raw, codec::Effort effort,
                     runtime::Instant at) {
    std::size_t queued = bytes;
    for (const Flight& flight : flights_) queued += flight.bytes;
    flights_.push_back(Flight{
        .seq = seq, .bytes = bytes, .queued = queued, .sent = at, .behind = !flights_.empty()});
    kept(effort).add(static_cast<double>(bytes), static_cast<double>(raw), at);
}

void LinkGauge::acked(std::uint64_t seq, runtime::Instant at) {
    // An acknowledgement that comes before the window filled shows the link keeping up, so a
    // single late one (a busy machine) changes nothing for long.
    backed_up_ = flights_.size() >= window_;
    while (!flights_.empty() && flights_.front().seq <= seq) {
        const Flight& flight = flights_.front();
        // A frame sent alone measures nothing the idle way would not: a viewer that has nothing
        // else to do takes longer for more bytes too.
        if (flight.behind) {
            samples_.push_back(Sample{.bytes = static_cast<double>(flight.queued),
                                      .seconds = seconds(at - flight.sent),
                                      .at = at});
            if (samples_.size() > SAMPLES) samples_.pop_front();
        }
        flights_.pop_front();
    }
}

std::optional<bool> LinkGauge::link_bound(runtime::Instant now) const {
    // A least-squares line of time against bytes over the recent frames: the bytes explain
    // slope × mean bytes of the mean time.
    double n = 0, sum_b = 0, sum_t = 0;
    for (const Sample& s : samples_) {
        if (now - s.at > STALE) continue;
        n += 1;
        sum_b += s.bytes;
        sum_t += s.seconds;
    }
    if (n < static_cast<double>(MIN_FIT) || sum_b <= 0 || sum_t <= 0) return std::nullopt;
    const double mean_b = sum_b / n;
    const double mean_t = sum_t / n;
    double var_b = 0, cov = 0;
    for (const Sample& s : samples_) {
        if (now - s.at > STALE) continue;
        var_b += (s.bytes - mean_b) * (s.bytes - mean_b);
        cov += (s.bytes - mean_b) * (s.seconds - mean_t);
    }
    if (std::sqrt(var_b / n) < SPREAD * mean_b) return std::nullopt;
    const double slope = cov / var_b;
    return slope * mean_b >= LINK_SHARE * mean_t;
}

}  // namespace peer::host
