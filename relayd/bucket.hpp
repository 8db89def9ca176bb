// A token bucket: up to `burst` tokens, refilled at `rate` tokens a second. The relay meters
// requests, pings, new device keys, refusals and forwarded bytes with it. A plain value, not
// thread-safe: its owner keeps it under its own lock. A rate of infinity never runs dry.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

namespace relayd {

class Bucket {
  public:
    using Clock = std::chrono::steady_clock;

    Bucket() = default;
    Bucket(double rate, double burst, Clock::time_point now = Clock::now())
        : rate_(rate), burst_(burst), tokens_(burst), refilled_(now) {}

    // Takes `count` tokens if there are that many.
    bool take(Clock::time_point now, double count = 1) {
        if (std::isinf(rate_)) return true;
        refill(now);
        if (tokens_ < count) return false;
        tokens_ -= count;
        return true;
    }

    // Whether `count` tokens are there, taking none.
    bool available(Clock::time_point now, double count = 1) const {
        return std::isinf(rate_) || level(now) >= count;
    }

    // Returns `count` tokens taken for something that did not happen.
    void give_back(double count = 1) { tokens_ = std::min(burst_, tokens_ + count); }

    // Takes `count` tokens, going into debt; how long until the debt is paid back (zero when
    // there was enough).
    Clock::duration charge(Clock::time_point now, double count) {
        if (std::isinf(rate_) || rate_ <= 0) return Clock::duration::zero();
        refill(now);
        tokens_ -= count;
        if (tokens_ >= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-tokens_ / rate_));
    }

    // How long until one token is there.
    Clock::duration wait(Clock::time_point now) {
        if (std::isinf(rate_)) return Clock::duration::zero();
        refill(now);
        if (tokens_ >= 1) return Clock::duration::zero();
        if (rate_ <= 0) return Clock::duration::max();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((1 - tokens_) / rate_));
    }

    bool full(Clock::time_point now) const { return std::isinf(rate_) || level(now) >= burst_; }

  private:
    double level(Clock::time_point now) const {
        const std::chrono::duration<double> elapsed = now - refilled_;
        return elapsed.count() > 0 ? std::min(burst_, tokens_ + elapsed.count() * rate_) : tokens_;
    }

    void refill(Clock::time_point now) {
        if (now > refilled_) {
            tokens_ = level(now);
            refilled_ = now;
        }
    }

    double rate_ = 0;
    double burst_ = 0;
    double tokens_ = 0;
    Clock::time_point refilled_{};
};

}  // namespace relayd
