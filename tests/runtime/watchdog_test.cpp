#include "runtime/watchdog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tests/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using velto_test::run_blocking;

// The limit of the runs below, a hundred times the pause between the moves of a moving operation
// (so that a busy machine does not make it stand still); long ones stand for "never" (they would
// end the test by its time-out, not by an assertion).
constexpr runtime::Duration LIMIT = 100s;
constexpr runtime::Duration PAUSE = 1s;
constexpr runtime::Duration NEVER = 1000h;

class Watchdogs : public ::testing::Test {
  protected:
    void SetUp() override { runtime::set_time_scale(1000); }
};

// What an operation under watch did: its moves, when it last moved, whether its frame is gone.
struct Track {
    std::uint64_t progress = 0;
    runtime::Instant last_move = runtime::now();
    bool finished = false;
};

// Marks the operation's frame gone when destroyed.
struct SetOnExit {
    std::shared_ptr<Track> track;
    ~SetOnExit() { track->finished = true; }
};

// Moves `moves` times, PAUSE apart, then returns 7; waits forever after its moves when `stall`.
awaitable<int> moving(std::shared_ptr<Track> track, int moves, bool stall) {
    const SetOnExit on_exit{track};
    for (int i = 0; i < moves; ++i) {
        co_await runtime::sleep(PAUSE);
        ++track->progress;
        track->last_move = runtime::now();
    }
    if (stall) co_await runtime::sleep(1000h);
    co_return 7;
}

struct RunCase {
    std::string name;
    int moves;
    bool stall;
    // The run's value, or nothing when the watchdog called it off.
    std::optional<int> expected;
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchdogRuns : public Watchdogs, public ::testing::WithParamInterface<RunCase> {};

// A run ends with its value however long it takes while it moves, and is called off once it has
// stood still for the limit, never before, with its operation finished by then.
TEST_P(WatchdogRuns, CallsOffOnlyWhatStandsStill) {
    const RunCase& c = GetParam();
    struct Outcome {
        std::optional<int> value;
        runtime::Duration still;
        bool finished;
    };
    const auto outcome = run_blocking([]() -> awaitable<Outcome> {
        const RunCase& c = GetParam();
        const auto track = std::make_shared<Track>();
        runtime::Watchdog watch([track] { return track->progress; });
        const auto value = co_await watch.run(moving(track, c.moves, c.stall), LIMIT);
        co_return Outcome{value, runtime::now() - track->last_move, track->finished};
    }());
    EXPECT_EQ(outcome.value, c.expected);
    EXPECT_TRUE(outcome.finished);
    if (!c.expected) {
        EXPECT_GE(outcome.still, LIMIT);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WatchdogRuns,
    ::testing::Values(RunCase{"quick", 0, false, 7},
                      // Three times the limit in all, never a limit without a move.
                      RunCase{"slow_but_moving", 300, false, 7},
                      RunCase{"stalled_at_once", 0, true, std::nullopt},
                      RunCase{"stalled_after_moving", 30, true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// One watchdog serves runs one after the other: the timer a finished run left set must not cut a
// later run short.
TEST_F(Watchdogs, ALaterRunGetsItsWholeLimit) {
    const auto still = run_blocking([]() -> awaitable<runtime::Duration> {
        const auto track = std::make_shared<Track>();
        runtime::Watchdog watch([track] { return track->progress; });
        EXPECT_EQ(co_await watch.run(moving(track, 0, false), LIMIT), 7);
        co_await runtime::sleep(LIMIT * 3 / 4);
        const auto start = runtime::now();
        const auto value = co_await watch.run(moving(track, 0, true), LIMIT);
        EXPECT_EQ(value, std::nullopt);
        co_return runtime::now() - start;
    }());
    EXPECT_GE(still, LIMIT);
}

// An operation that has its value when the limit has already passed keeps it: a received item is
// never thrown away.
TEST_F(Watchdogs, AValueReadyAtTheLimitIsKept) {
    const auto value = run_blocking([]() -> awaitable<std::optional<int>> {
        auto [tx, rx] = runtime::oneshot<int>();
        tx.send(5);
        runtime::Watchdog watch([] { return std::uint64_t{0}; });
        auto received = co_await watch.run(rx.recv(), 0s);
        co_return received ? *received : std::nullopt;
    }());
    EXPECT_EQ(value, std::optional(5));
}

struct TriggerCase {
    std::string name;
    // When the trigger fires: before the run, during it, or never.
    enum class When { Before, During, Never } when;
    bool op_moves;  // the operation keeps moving after the trigger, then returns
    std::optional<int> expected;
    bool triggered;
};

void PrintTo(const TriggerCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchdogTriggers : public Watchdogs, public ::testing::WithParamInterface<TriggerCase> {};

// A trigger shortens the limit from the moment it fires (from the run's start when it fired
// before); a run that still moves is let finish; the watchdog stays triggered.
TEST_P(WatchdogTriggers, ShortensTheLimit) {
    const TriggerCase& c = GetParam();
    struct Outcome {
        std::optional<int> value;
        bool triggered;
        runtime::Duration elapsed;
    };
    const auto outcome = run_blocking([]() -> awaitable<Outcome> {
        const TriggerCase& c = GetParam();
        const auto track = std::make_shared<Track>();
        const auto trigger = runtime::Notify::create();
        runtime::Watchdog watch([track] { return track->progress; });
        if (c.when == TriggerCase::When::Before) trigger->notify_one();
        if (c.when == TriggerCase::When::During) {
            runtime::spawn([](std::shared_ptr<runtime::Notify> notify) -> awaitable<void> {
                co_await runtime::sleep(2 * LIMIT);
                notify->notify_one();
            }(trigger));
        }
        const auto start = runtime::now();
        auto op = c.op_moves ? moving(track, 400, false) : moving(track, 0, true);
        const auto value = co_await watch.run(std::move(op), NEVER, *trigger, LIMIT);
        co_return Outcome{value, watch.triggered(), runtime::now() - start};
    }());
    EXPECT_EQ(outcome.value, c.expected);
    EXPECT_EQ(outcome.triggered, c.triggered);
    // Called off by the shortened limit, not by the long one.
    if (!c.expected) {
        EXPECT_LT(outcome.elapsed, NEVER);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, WatchdogTriggers,
    ::testing::Values(
        TriggerCase{"before_stalled", TriggerCase::When::Before, false, std::nullopt, true},
        TriggerCase{"during_stalled", TriggerCase::When::During, false, std::nullopt, true},
        TriggerCase{"during_moving", TriggerCase::When::During, true, 7, true},
        TriggerCase{"never_moving", TriggerCase::When::Never, true, 7, false}),
    [](const auto& info) { return info.param.name; });

// A task aborted while its watched operation waits ends as aborted, its operation finished by
// then, and the abort does not count as the watchdog's.
TEST_F(Watchdogs, AnAbortedCallerUnwindsThroughTheRun) {
    const auto [joined, finished] = run_blocking([]() -> awaitable<std::pair<bool, bool>> {
        const auto track = std::make_shared<Track>();
        auto task = runtime::spawn_task([](std::shared_ptr<Track> track) -> awaitable<int> {
            runtime::Watchdog watch([track] { return track->progress; });
            const auto value = co_await watch.run(moving(track, 0, true), NEVER);
            // Not reached: the abort ends the run with operation_aborted.
            co_return value ? 1 : 2;
        }(track));
        co_await runtime::sleep(PAUSE);
        task.abort();
        const auto result = co_await task.join();
        co_return std::pair{result.has_value(), track->finished};
    }());
    EXPECT_FALSE(joined);
    EXPECT_TRUE(finished);
}

// Wake-ups fired from threads outside the runtime (a plain thread, the blocking pool) still reach
// their waiters.
TEST(Wakeups, FromForeignThreadsReachTheirWaiters) {
    const auto values = run_blocking([]() -> awaitable<std::pair<int, int>> {
        auto [thread_tx, thread_rx] = runtime::oneshot<int>();
        std::thread sender([tx = std::move(thread_tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            tx.send(1);
        });
        const auto from_thread = co_await thread_rx.recv();
        sender.join();
        const int from_pool = co_await runtime::blocking([] {
            std::this_thread::sleep_for(10ms);
            return 2;
        });
        co_return std::pair{from_thread.value_or(0), from_pool};
    }());
    EXPECT_EQ(values, std::pair(1, 2));
}

}  // namespace
