#include "session/limiter.hpp"

namespace session::limiter {

namespace {

constexpr auto WINDOW = std::chrono::seconds(3600);
constexpr std::size_t LOCK_AT = 10;
constexpr std::uint32_t ROTATE_AT = 3;

}  // namespace

Verdict AttemptLimiter::on_failure(Clock::time_point now) {
    // The list is in arrival order, not time order, when the clock readings
    // raced; look at every entry.
    std::erase_if(failures, [now](Clock::time_point at) {
        const auto age = at > now ? Clock::duration::zero() : now - at;
        return age >= WINDOW;
    });
    failures.push_back(now);
    if (failures.size() >= LOCK_AT) {
        return Verdict::Lock;
    }
    if (++streak == ROTATE_AT) {
        streak = 0;
        return Verdict::Rotate;
    }
    return Verdict::Continue;
}

}  // namespace session::limiter
