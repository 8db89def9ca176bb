#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "tests/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using velto_test::run_blocking;

class ScaledTime : public ::testing::Test {
  protected:
    void SetUp() override { runtime::set_time_scale(1000); }
};

// Back-offs and approvals of tens of seconds pass in milliseconds, and the clock shows them.
TEST_F(ScaledTime, LongSleepsPassOnTheScaledClock) {
    const auto elapsed = run_blocking([]() -> awaitable<runtime::Duration> {
        const auto start = runtime::now();
        co_await runtime::sleep(30s);
        co_await runtime::sleep_until(runtime::now() + 30s);
        co_return runtime::now() - start;
    }());
    EXPECT_GE(elapsed, 60s);
}

TEST_F(ScaledTime, ChangingTheScaleKeepsTheClockMonotonic) {
    const auto before = runtime::now();
    runtime::set_time_scale(1);
    const auto after = runtime::now();
    runtime::set_time_scale(1000);
    EXPECT_LE(before, after);
    EXPECT_LE(after, runtime::now());
}

TEST_F(ScaledTime, TimeoutGivesTheResultInTime) {
    const auto result = run_blocking([]() -> awaitable<std::optional<int>> {
        co_return co_await runtime::timeout(60s, []() -> awaitable<int> {
            co_await runtime::sleep(1s);
            co_return 4;
        }());
    }());
    EXPECT_EQ(result, std::optional(4));
}

// On time-out the operation is cancelled and has finished before timeout() returns.
TEST_F(ScaledTime, TimeoutCancelsTheOperation) {
    const auto [result, finished] = run_blocking([]() -> awaitable<std::pair<bool, bool>> {
        auto finished = std::make_shared<bool>(false);
        struct SetOnExit {
            std::shared_ptr<bool> flag;
            ~SetOnExit() { *flag = true; }
        };
        const bool completed =
            co_await runtime::timeout(1s, [](std::shared_ptr<bool> finished) -> awaitable<void> {
                SetOnExit on_exit{std::move(finished)};
                co_await runtime::sleep(1h);
            }(finished));
        co_return std::pair{completed, *finished};
    }());
    EXPECT_FALSE(result);
    EXPECT_TRUE(finished);
}

TEST_F(ScaledTime, TimeoutPassesMoveOnlyResults) {
    const auto value = run_blocking([]() -> awaitable<int> {
        auto result = co_await runtime::timeout(
            1s, []() -> awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(2); }());
        co_return result&&* result ? **result : -1;
    }());
    EXPECT_EQ(value, 2);
}

struct DeadlineCase {
    std::string name;
    // The instant the deadline is armed for first, and the one it is moved to after another
    // source won that first wait (offsets from the start).
    runtime::Duration first;
    runtime::Duration second;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
    *out << c.name;
}

class DeadlineRounds : public ScaledTime, public ::testing::WithParamInterface<DeadlineCase> {};

// A deadline kept across the rounds of a loop, whose wait another source ended first, fires for
// its current instant: not before it, and not only at an older, later one.
TEST_P(DeadlineRounds, FiresForItsCurrentInstant) {
    const auto [woke, due] =
        run_blocking([]() -> awaitable<std::pair<runtime::Instant, runtime::Instant>> {
            const DeadlineCase& c = GetParam();
            const auto start = runtime::now();
            runtime::Deadline deadline(start + c.first);
            // The other source becomes ready while the deadline is armed.
            const auto other = runtime::Notify::create();
            runtime::spawn([](std::shared_ptr<runtime::Notify> notify) -> awaitable<void> {
                co_await runtime::sleep(500ms);
                notify->notify_one();
            }(other));
            const auto first = co_await runtime::select(*other, deadline);
            EXPECT_EQ(first.index(), 0U);
            deadline.set(start + c.second);
            co_await runtime::select(deadline);
            co_return std::pair{runtime::now(), start + c.second};
        }());
    EXPECT_GE(woke, due);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, DeadlineRounds,
    // The other source is ready after 500 ms; the first instants lie well after it (20 ms of
    // real time at the tests' scale), so that a loaded machine does not let the deadline win.
    ::testing::Values(DeadlineCase{"same_instant", 20s, 20s},
                      // Would wait for the older instant (the test's time-out) if it kept it.
                      DeadlineCase{"moved_earlier", 1000h, 20s},
                      // The wait for the older instant ends early and must not end the select.
                      DeadlineCase{"moved_later", 20s, 60s}),
    [](const auto& info) { return info.param.name; });

// Ticker behaviour is checked against the ticker's own schedule (deadline()) and tick counts, on
// scaled time, so the assertions hold however slowly the test runs.

TEST_F(ScaledTime, TickerFirstTickIsImmediate) {
    for (const auto missed : {runtime::MissedTick::Skip, runtime::MissedTick::Burst}) {
        runtime::Ticker ticker(1h, missed);
        EXPECT_TRUE(ticker.try_tick());
        EXPECT_FALSE(ticker.try_tick());
    }
}

TEST_F(ScaledTime, TickerSkipNeverBursts) {
    constexpr auto period = 1s;
    runtime::Ticker ticker(period, runtime::MissedTick::Skip);
    const auto start = ticker.deadline();
    EXPECT_TRUE(ticker.try_tick());
    // Miss ten and a half periods.
    run_blocking(runtime::sleep(10s + 500ms));
    const auto before = runtime::now();
    EXPECT_TRUE(ticker.try_tick());
    // The late tick fired once; the next one is in the future, on a multiple of the period.
    const auto next = ticker.deadline();
    EXPECT_GT(next, before);
    EXPECT_GE(next, start + 11 * period);
    EXPECT_EQ((next - start) % period, runtime::Duration::zero());
    // And ticking on keeps to the schedule: each tick a whole number of periods apart.
    for (int i = 0; i < 5; ++i) {
        const auto due = ticker.deadline();
        run_blocking(ticker.tick());
        EXPECT_GE(runtime::now(), due);
        EXPECT_GE(ticker.deadline(), due + period);
    }
}

TEST_F(ScaledTime, TickerBurstCatchesUp) {
    constexpr auto period = 1s;
    runtime::Ticker ticker(period, runtime::MissedTick::Burst);
    const auto start = ticker.deadline();
    EXPECT_TRUE(ticker.try_tick());
    run_blocking(runtime::sleep(10s + 500ms));
    // Every tick due at 1 s .. 10 s fires at once, one after the other.
    int immediate = 0;
    while (ticker.try_tick()) {
        ++immediate;
        EXPECT_EQ(ticker.deadline(), start + (immediate + 1) * period);
    }
    EXPECT_GE(immediate, 10);
}

}  // namespace
