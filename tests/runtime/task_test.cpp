/*
 * Checks how spawned tasks end: by returning, by being aborted or by throwing, and what join() and
 * the handle's destruction make of each. Most tests learn a task's fate indirectly, by moving a
 * channel or one-shot sender into its frame and watching the receiver, since a sender that closes
 * unsent shows that the frame was destroyed. Others send work to blocking threads, leave tasks
 * waiting at the end of the process, or check that the executor uses more than one thread.
 * Coroutines are driven from the test's thread through run_blocking(), and the fixture speeds up
 * the runtime's clock beforehand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using velto_test::run_blocking;

class Tasks : public ::testing::Test {
  protected:
    void SetUp() override { runtime::set_time_scale(1000); }
};

awaitable<int> answer_after(runtime::Duration delay) {
    co_await runtime::sleep(delay);
    co_return 42;
}

// Keeps its sender until the task's frame is destroyed: the receiver then sees the close.
awaitable<void> hold_until_cancelled(runtime::Sender<int> alive) {
    (void)alive;
    // Even at the fixture's scale of 1000 this is an hour of real time, so within a test it ends
    // only by cancellation.
    co_await runtime::sleep(1000h);
}

TEST_F(Tasks, JoinGivesTheResult) {
    const auto [result, finished] =
        run_blocking([]() -> awaitable<std::pair<std::optional<int>, bool>> {
            auto task = runtime::spawn_task(answer_after(10ms));
            const auto result = co_await task.join();
            co_return std::pair{result, task.finished()};
        }());
    EXPECT_EQ(result, std::optional(42));
    EXPECT_TRUE(finished);
}

TEST_F(Tasks, AbortCancelsAtTheNextWait) {
    const auto [result, closed] =
        run_blocking([]() -> awaitable<std::pair<std::optional<int>, bool>> {
            auto [tx, rx] = runtime::channel<int>(1);
            auto task = runtime::spawn_task(hold_until_cancelled(std::move(tx)));
            EXPECT_FALSE(task.finished());
            task.abort();
            const auto joined = co_await task.join();
            // Nobody ever sends on this channel, so an empty result can only come from the sender
            // being destroyed along with the aborted task's frame.
            const bool closed = !(co_await rx.recv()).has_value();
            // Turns the void task's result into an optional int, with 0 for a normal end, so that
            // the test can compare it with nullopt.
            co_return std::pair{joined ? std::optional(0) : std::nullopt, closed};
        }());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(closed);
}

TEST_F(Tasks, DroppingTheHandleDetaches) {
    const auto value = run_blocking([]() -> awaitable<std::optional<int>> {
        auto [tx, rx] = runtime::oneshot<int>();
        {
            // The handle goes at the end of this block, while the task is still asleep.
            auto task = runtime::spawn_task([](runtime::OneshotSender<int> tx) -> awaitable<void> {
                co_await runtime::sleep(10ms);
                tx.send(7);
            }(std::move(tx)));
        }
        // Gets 7 only if the task went on without its handle; cancelling it would have destroyed
        // the sender and ended this empty.
        co_return co_await rx.recv();
    }());
    EXPECT_EQ(value, std::optional(7));
}

TEST_F(Tasks, AbortOnDropAbortsWhenDropped) {
    const auto closed = run_blocking([]() -> awaitable<bool> {
        auto [tx, rx] = runtime::channel<int>(1);
        {
            runtime::AbortOnDrop guard(runtime::spawn_task(hold_until_cancelled(std::move(tx))));
            // The duty to abort moves along with the guard, and moving must not itself abort the
            // task, as the next check shows. The end of the block then drops it.
            auto moved = std::move(guard);
            EXPECT_FALSE(moved.task().finished());
        }
        co_return !(co_await rx.recv()).has_value();
    }());
    EXPECT_TRUE(closed);
}

TEST_F(Tasks, AnEscapedExceptionEndsOnlyThatTask) {
    // A void task has no value to return, so join() gives a monostate for a normal end and nothing
    // for one that failed.
    const auto result = run_blocking([]() -> awaitable<std::optional<std::monostate>> {
        auto task = runtime::spawn_task([]() -> awaitable<void> {
            co_await runtime::sleep(1ms);
            throw std::runtime_error("deliberate failure");
        }());
        runtime::spawn([]() -> awaitable<void> {
            // The co_return below is never reached, but it makes this lambda a coroutine. Without
            // it the exception would leave the call itself, before spawn() was given anything.
            throw std::runtime_error("deliberate failure of a detached task");
            co_return;
        }());
        co_return co_await task.join();
    }());
    EXPECT_EQ(result, std::nullopt);
    // A second run shows that the runtime still works after both failures.
    EXPECT_EQ(run_blocking(answer_after(1ms)), 42);
}

TEST_F(Tasks, BlockingRunsOffTheRuntimeAndResumesTheCaller) {
    const auto ok = run_blocking([]() -> awaitable<bool> {
        const auto caller = std::this_thread::get_id();
        const auto job = co_await runtime::blocking([] { return std::this_thread::get_id(); });
        // A move-only result has to come back without being copied.
        auto owned = co_await runtime::blocking([] { return std::make_unique<int>(5); });
        co_await runtime::blocking([] {});
        bool rethrown = false;
        try {
            // The job's exception reaches the coroutine that awaits it, unlike that of a spawned
            // task, which join() reports as an empty result.
            co_await runtime::blocking([]() -> int { throw std::runtime_error("job failed"); });
        } catch (const std::runtime_error&) {
            rethrown = true;
        }
        co_return job != caller&& owned&&* owned == 5 && rethrown;
    }());
    EXPECT_TRUE(ok);
}

// The job holds its pool thread until released; the aborted caller must not wait for it.
TEST_F(Tasks, AnAbortedCallerDoesNotWaitForItsBlockingJob) {
    // Both promises are made outside the coroutine, because the job is still running after
    // run_blocking() has returned.
    auto release = std::make_shared<std::promise<void>>();
    auto ran_to_end = std::make_shared<std::promise<void>>();
    const auto joined =
        run_blocking([](std::shared_future<void> released,
                        std::shared_ptr<std::promise<void>> ran_to_end) -> awaitable<bool> {
            // The job captures its future and promise by value, so they stay valid once the
            // aborted task's frame is gone.
            auto task = runtime::spawn_task(runtime::blocking([released, ran_to_end] {
                released.wait();
                ran_to_end->set_value();
                return 1;
            }));
            task.abort();
            co_return (co_await task.join()).has_value();
        }(release->get_future().share(), ran_to_end));
    EXPECT_FALSE(joined);
    // Comes only after run_blocking() has returned. If the aborted caller waited for its job, the
    // test would hang before reaching this line.
    release->set_value();
    // Lets the job finish, so that it does not occupy its pool thread beyond this test.
    ran_to_end->get_future().wait();
}

// Tasks still waiting when the process ends are destroyed with the runtime, without a crash or a
// leak (checked by the sanitizer builds).
TEST_F(Tasks, PendingTasksAtExitAreDestroyedCleanly) {
    auto [tx, rx] = runtime::channel<int>(1);
    runtime::spawn(
        [](runtime::Receiver<int> rx) -> awaitable<void> { co_await rx.recv(); }(std::move(rx)));
    runtime::spawn(hold_until_cancelled(std::move(tx)));
    auto [watch_tx, watch_rx] = runtime::watch(0);
    runtime::spawn([](runtime::WatchReceiver<int> rx) -> awaitable<void> {
        runtime::Ticker ticker(1h, runtime::MissedTick::Skip);
        // The first tick is due at once; taking it here leaves the select below waiting for the
        // next, an hour later on the scaled clock.
        co_await ticker.tick();
        co_await runtime::select(rx, ticker);
    }(watch_rx));
    // Gives the spawned tasks time to reach their waits before the test returns.
    run_blocking(runtime::sleep(1ms));
}

TEST_F(Tasks, TheExecutorRunsTasksOnSeveralThreads) {
    // Each task holds its thread until the other has started beside it (or a second has passed):
    // tasks confined to one thread would each wait out the whole second, one after the other, and
    // report one thread. How busy the machine is decides only how long that takes.
    const auto threads = run_blocking([]() -> awaitable<std::size_t> {
        const auto started = std::make_shared<std::atomic<int>>(0);
        std::vector<runtime::Task<std::thread::id>> tasks;
        for (int i = 0; i < 2; ++i) {
            tasks.push_back(runtime::spawn_task([](auto count) -> awaitable<std::thread::id> {
                // A new task starts on its spawner's thread; from its first wait on, any thread
                // of the pool may take it.
                co_await runtime_test::yield();
                count->fetch_add(1);
                // Uses the real clock and not the runtime's scaled one, so the limit is a full
                // second.
                const auto give_up = std::chrono::steady_clock::now() + 1s;
                while (count->load() < 2 && std::chrono::steady_clock::now() < give_up) {
                    // Blocks the thread on purpose: a co_await would free it, and the other task
                    // could then run on the same one.
                    std::this_thread::sleep_for(100us);
                }
                co_return std::this_thread::get_id();
            }(started)));
        }
        std::set<std::thread::id> seen;
        // The set drops duplicates, so its size is the number of different threads: 2 if the tasks
        // ran side by side.
        for (auto& task : tasks) seen.insert(*co_await task.join());
        co_return seen.size();
    }());
    EXPECT_EQ(threads, 2U);
}

}  // namespace
