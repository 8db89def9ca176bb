#include "peer/link_gauge.hpp"

#include <cmath>

namespace peer::host {

namespace {

// Frames that keep more than this share of their pixels' bytes (noise, photos) gain too little
// from dense compression for its time.
constexpr double WORTH_DENSE = 0.8;
// The weight of each new frame in the share kept.
constexpr double WEIGHT = 0.25;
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

codec::Effort LinkGauge::next(runtime::Instant now) {
    if (flights_.empty()) backed_up_ = false;
    if (!backed_up_ || !compressible()) return codec::Effort::Fast;
    if (trials_left_ > 0) {
        --trials_left_;
        return trying_;
    }
    if (const std::optional<bool> bound = link_bound(now)) {
        dense_helps_ = *bound;
    } else if (!tried_ || now - *tried_ >= STALE) {
        // The frames are too much alike to tell: some of the other effort make the difference.
        tried_ = now;
        trying_ = dense_helps_ ? codec::Effort::Fast : codec::Effort::Dense;
        trials_left_ = TRIAL_FRAMES - 1;
        return trying_;
    }
    return dense_helps_ ? codec::Effort::Dense : codec::Effort::Fast;
}

void LinkGauge::sent(std::uint64_t seq, std::size_t bytes, std::size_t raw, runtime::Instant at) {
    std::size_t queued = bytes;
    for (const Flight& flight : flights_) queued += flight.bytes;
    flights_.push_back(Flight{
        .seq = seq, .bytes = bytes, .queued = queued, .sent = at, .behind = !flights_.empty()});
    kept_bytes_ += WEIGHT * (static_cast<double>(bytes) - kept_bytes_);
    kept_raw_ += WEIGHT * (static_cast<double>(raw) - kept_raw_);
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

bool LinkGauge::compressible() const {
    return kept_bytes_ <= WORTH_DENSE * kept_raw_;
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
