/*
 * Feeds chosen times to the failure limiter and checks its verdict for each one. Two counts are at
 * work: a streak that asks for a rotation at every third failure and then starts over, and a list
 * of failure times from the past hour that locks at ten. Time is passed in with each call, so no
 * test has to wait.
 */
#include "session/limiter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using session::limiter::AttemptLimiter;
using session::limiter::Verdict;
using namespace std::chrono_literals;

// An arbitrary origin far from the clock's epoch.
const AttemptLimiter::Clock::time_point T0 = AttemptLimiter::Clock::time_point{} + 1000h;

constexpr auto C = Verdict::Continue;
constexpr auto R = Verdict::Rotate;
constexpr auto L = Verdict::Lock;

TEST(AttemptLimiter, ElevenQuickFailuresRotateEveryThirdThenLock) {
    AttemptLimiter limiter;
    std::vector<Verdict> verdicts;
    for (int i = 0; i < 11; ++i) {
        verdicts.push_back(limiter.on_failure(T0 + std::chrono::seconds(i)));
    }
    // The tenth failure finds ten within the hour and locks, and the eleventh locks as well.
    EXPECT_EQ(verdicts, (std::vector<Verdict>{C, C, R, C, C, R, C, C, R, L, L}));
}

TEST(AttemptLimiter, AFailureExactlyAnHourOldNoLongerCounts) {
    struct {
        AttemptLimiter::Clock::duration tenth_after_first;
        // The first failure is at T0. At 3599.999 s it still counts and makes ten; at 3600 s it is
        // dropped and nine remain.
        Verdict verdict;
    } const cases[] = {
        {3599999ms, L},
        {3600s, C},
        {3601s, C},
    };
    for (const auto& c : cases) {
        AttemptLimiter limiter;
        for (int i = 0; i < 9; ++i) {
            limiter.on_failure(T0 + std::chrono::seconds(i));
        }
        EXPECT_EQ(limiter.on_failure(T0 + c.tenth_after_first), c.verdict)
            << c.tenth_after_first.count();
    }
}

TEST(AttemptLimiter, HourlyFailuresNeverLock) {
    AttemptLimiter limiter;
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(limiter.on_failure(T0 + std::chrono::hours(i)), i % 3 == 2 ? R : C) << i;
        // The previous failure is exactly one hour old and gone, so only the new one is stored.
        // The streak does not expire with it, so every third call still rotates.
        EXPECT_EQ(limiter.failures.size(), 1u);
    }
}

TEST(AttemptLimiter, AfterTheLockExpiresTheStreakContinues) {
    AttemptLimiter limiter;
    for (int i = 0; i < 10; ++i) {
        limiter.on_failure(T0 + std::chrono::seconds(i));
    }
    ASSERT_EQ(limiter.streak, 0u);  // the ninth rotated, the tenth locked
    // The ten old failures have expired, and the streak counts from 0 to its third.
    EXPECT_EQ(limiter.on_failure(T0 + 2h), C);
    EXPECT_EQ(limiter.on_failure(T0 + 2h + 1s), C);
    EXPECT_EQ(limiter.on_failure(T0 + 2h + 2s), R);
}

TEST(AttemptLimiter, FailuresFromAClockThatWentBackwardsStay) {
    AttemptLimiter limiter;
    for (int i = 0; i < 9; ++i) {
        limiter.on_failure(T0 + 2h + std::chrono::seconds(i));
    }
    // Every earlier record is "later than now": age 0, nothing expires.
    EXPECT_EQ(limiter.on_failure(T0), L);
    EXPECT_EQ(limiter.failures.size(), 10u);
}

TEST(AttemptLimiter, ExpiryLooksPastAnOutOfOrderEntry) {
    AttemptLimiter limiter;
    limiter.on_failure(T0 + 10s);
    limiter.on_failure(T0);  // raced reading, stored after a later one
    limiter.on_failure(T0 + 5s);
    // At T0 + 3605 s the entries at T0 + 10 s (age 3595 s) stays, T0 and
    // T0 + 5 s (ages 3605 and 3600 s) go.
    limiter.on_failure(T0 + 3605s);
    // The youngest of the old entries is at the front, so a scan that stopped at the first one
    // still valid would keep the two expired behind it.
    EXPECT_EQ(limiter.failures,
              (std::deque<AttemptLimiter::Clock::time_point>{T0 + 10s, T0 + 3605s}));
}

TEST(AttemptLimiter, ResettingTheStreakDelaysTheRotation) {
    AttemptLimiter limiter;
    limiter.on_failure(T0);
    limiter.on_failure(T0 + 1s);
    // Without this, the failure at T0 + 2 s would be the third and rotate; now it counts as the
    // first.
    limiter.streak = 0;
    EXPECT_EQ(limiter.on_failure(T0 + 2s), C);
    EXPECT_EQ(limiter.on_failure(T0 + 3s), C);
    EXPECT_EQ(limiter.on_failure(T0 + 4s), R);
}

}  // namespace
