// Counts failed sign-ins of one kind and says when to act on them.
//
// The host keeps one limiter for code sign-ins and one for password sign-ins,
// inside its shared state and under its lock (the limiter has none of its
// own). Every sign-in that failed on a wrong secret is reported through
// `on_failure` with the current monotonic time. The owner may set `streak` back
// to 0, or forget everything by replacing the limiter with a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace session::limiter {

// What the host should do after a failure.
enum class Verdict {
    // Nothing to do.
    Continue,
    // Third failure in a row since the last rotation: draw a new access code.
    Rotate,
    // Ten or more failures within the last hour: lock this kind of sign-in.
    Lock,
};

struct AttemptLimiter {
    using Clock = std::chrono::steady_clock;

    // Failures younger than an hour, oldest first.
    std::deque<Clock::time_point> failures;
    // Failures since the last `Rotate` verdict (0 to 2 between calls).
    std::uint32_t streak = 0;

    // Records a failure at `now` and returns the verdict. A failure exactly
    // 3600 s old no longer counts; a recorded failure later than `now` (the
    // caller's clock reading raced) counts as brand new.
    Verdict on_failure(Clock::time_point now);
};

}  // namespace session::limiter
