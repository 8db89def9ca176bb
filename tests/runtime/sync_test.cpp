// One-shot replies, watched values, notify-one and the asynchronous lock.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using runtime_test::start_here;
using runtime_test::yield;
using velto_test::run_blocking;

// ---- one-shot ------------------------------------------------------------------------------

struct OneshotCase {
    const char* name;
    // Only the callable sits in the parameter table, so registering the suite runs nothing; the
    // coroutine is made when the test calls this.
    std::function<awaitable<std::optional<int>>()> body;
    // An empty value means that recv() ended because the sender went away without sending.
    std::optional<int> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const OneshotCase& c, std::ostream* os) {
    *os << c.name;
}

class OneshotRules : public ::testing::TestWithParam<OneshotCase> {};

TEST_P(OneshotRules, Receives) {
    EXPECT_EQ(run_blocking(GetParam().body()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneshotRules,
    ::testing::Values(
        OneshotCase{"SentBeforeRecv",
                    []() -> awaitable<std::optional<int>> {
                        auto [tx, rx] = runtime::oneshot<int>();
                        // The send comes before any recv(), so the value has to be kept in the
                        // channel until the receiver asks for it.
                        EXPECT_TRUE(tx.send(4));
                        co_return co_await rx.recv();
                    },
                    4},
        OneshotCase{"SentWhileWaiting",
                    []() -> awaitable<std::optional<int>> {
                        auto [tx, rx] = runtime::oneshot<int>();
                        // The sender is a parameter, not a capture, so that the coroutine's frame
                        // owns it. A capture would live in the temporary lambda, which is gone at
                        // the end of this statement while the coroutine still sleeps.
                        runtime::spawn([](runtime::OneshotSender<int> tx) -> awaitable<void> {
                            // The delay gives recv() below time to start waiting, so that the send
                            // has to wake it.
                            co_await runtime::sleep(5ms);
                            tx.send(6);
                        }(std::move(tx)));
                        co_return co_await rx.recv();
                    },
                    6},
        OneshotCase{"SenderDroppedUnsent",
                    []() -> awaitable<std::optional<int>> {
                        auto [tx, rx] = runtime::oneshot<int>();
                        { auto dropped = std::move(tx); }
                        // The moved sender died with the block above, so this must end empty
                        // instead of waiting for good.
                        co_return co_await rx.recv();
                    },
                    std::nullopt},
        OneshotCase{"SenderDroppedWhileWaiting",
                    []() -> awaitable<std::optional<int>> {
                        auto [tx, rx] = runtime::oneshot<int>();
                        runtime::spawn([](runtime::OneshotSender<int> tx) -> awaitable<void> {
                            // When the sleep ends, the coroutine ends too, and its frame takes the
                            // unsent sender with it while recv() is waiting.
                            co_await runtime::sleep(5ms);
                            (void)tx;
                        }(std::move(tx)));
                        co_return co_await rx.recv();
                    },
                    std::nullopt},
        OneshotCase{"ValueSurvivesACancelledRecv",
                    []() -> awaitable<std::optional<int>> {
                        auto [tx, rx] = runtime::oneshot<int>();
                        // Nothing has been sent yet, so this wait is cut off after 5 ms. The
                        // receiver has to stay usable: the second recv() gets the 8 sent in
                        // between.
                        EXPECT_EQ(co_await runtime::timeout(5ms, rx.recv()), std::nullopt);
                        tx.send(8);
                        co_return co_await rx.recv();
                    },
                    8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Oneshot, SendFailsOnceTheReceiverIsGoneOrAValueWasSent) {
    auto [tx, rx] = runtime::oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(1));
    // The first value uses up the channel even though nobody has received it yet, so a second one
    // is refused.
    EXPECT_FALSE(tx.send(2));
    auto [tx2, rx2] = runtime::oneshot<int>();
    { auto dropped = std::move(rx2); }
    // A dropped receiver shows in two ways: is_closed() turns true without a send, and send()
    // itself returns false.
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(3));
}

// ---- watch ---------------------------------------------------------------------------------

// What a receiver reports after a step: the value it borrows and whether it sees a change.
struct Seen {
    int value;
    bool changed;
    // Lets one EXPECT_EQ compare the value and the flag together.
    bool operator==(const Seen&) const = default;
};

// Uses borrow(), which leaves the change unseen, so taking this snapshot does not alter the flag
// it reports.
Seen seen(const runtime::WatchReceiver<int>& rx) {
    return {rx.borrow(), rx.has_changed()};
}

struct WatchCase {
    const char* name;
    // Both ends come by reference: a step may move the sender away, while the test keeps the
    // receiver to look at afterwards.
    std::function<void(runtime::WatchSender<int>&, runtime::WatchReceiver<int>&)> step;
    Seen expected;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchRules : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchRules, ChangeIsSeen) {
    // Each case starts from the value 1 with nothing unseen, that is {1, false}; an expected value
    // of 1 with true is therefore a change that kept the value.
    auto [tx, rx] = runtime::watch(1);
    GetParam().step(tx, rx);
    EXPECT_EQ(seen(rx), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchRules,
    ::testing::Values(
        WatchCase{"Initial", [](auto&, auto&) {}, {1, false}},
        WatchCase{"SendDifferent", [](auto& tx, auto&) { tx.send(2); }, {2, true}},
        WatchCase{"SendEqualStillChanges", [](auto& tx, auto&) { tx.send(1); }, {1, true}},
        WatchCase{"SendIfChangedEqual",
                  [](auto& tx, auto&) { EXPECT_FALSE(tx.send_if_changed(1)); },
                  {1, false}},
        WatchCase{"SendIfChangedDifferent",
                  [](auto& tx, auto&) { EXPECT_TRUE(tx.send_if_changed(3)); },
                  {3, true}},
        WatchCase{"MarkChangedKeepsValue", [](auto& tx, auto&) { tx.mark_changed(); }, {1, true}},
        WatchCase{"BorrowDoesNotMarkSeen",
                  [](auto& tx, auto& rx) {
                      tx.send(4);
                      // Reads the new value without acknowledging it, so the flag is still set
                      // afterwards: {4, true}.
                      EXPECT_EQ(rx.borrow(), 4);
                  },
                  {4, true}},
        WatchCase{"BorrowAndUpdateMarksSeen",
                  [](auto& tx, auto& rx) {
                      tx.send(5);
                      // Reads and acknowledges in one call, which clears the flag: {5, false}.
                      EXPECT_EQ(rx.borrow_and_update(), 5);
                  },
                  {5, false}},
        WatchCase{"SenderGoneKeepsLastValue",
                  [](auto& tx, auto& rx) {
                      tx.send(6);
                      { auto gone = std::move(tx); }
                      // Losing the sender neither wipes the 6 nor counts as having seen it, hence
                      // {6, true}.
                      EXPECT_TRUE(rx.sender_gone());
                  },
                  {6, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes its own copy of the receiver, so the change it waits for is marked as seen in that copy
// and not in the caller's receiver.
awaitable<bool> wait_for_change(runtime::WatchReceiver<int> rx) {
    co_return co_await rx.changed();
}

TEST(Watch, ChangedWaitsMarksSeenAndEndsWhenTheSenderIsGone) {
    const auto results = run_blocking([]() -> awaitable<std::vector<bool>> {
        auto [tx, rx] = runtime::watch(0);
        std::vector<bool> results;
        // A waiter (most likely already waiting by the time of the send) is told of it.
        auto waiter = runtime::spawn_task(wait_for_change(rx));
        co_await runtime::sleep(5ms);
        tx.send(1);
        // True only if the task ended normally and its changed() returned true; an empty join()
        // result does not compare equal.
        results.push_back(co_await waiter.join() == std::optional(true));
        // The sender goes with an unseen change: it is still reported, once, then the end.
        tx.send(2);
        { auto gone = std::move(tx); }
        // This receiver has acknowledged neither the 1 nor the 2, since the waiter worked on a
        // copy. Both sends are reported as a single change, and the value left to read is 2.
        results.push_back(co_await rx.changed());
        results.push_back(rx.borrow() == 2);
        // With nothing unseen and no sender left, changed() returns false instead of waiting,
        // which is how a receiving loop learns to stop.
        results.push_back(co_await rx.changed());
        results.push_back(rx.sender_gone());
        co_return results;
    }());
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, false, true}));
}

TEST(Watch, CopiedReceiverKeepsItsSeenVersion) {
    auto [tx, rx] = runtime::watch(std::string("a"));
    tx.send("b");
    // Copied while "b" is still unseen, so the copy has it unseen as well. From here on the two
    // are independent: updating rx leaves the copy's flag set.
    auto copy = rx;
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), "b");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    // Unlike a copy, a new subscription counts the current value as seen and reports only later
    // changes.
    auto fresh = tx.subscribe();
    EXPECT_FALSE(fresh.has_changed());
    EXPECT_EQ(fresh.borrow(), "b");
    EXPECT_EQ(tx.borrow(), "b");
}

TEST(Watch, EveryReceiverIsWokenBySend) {
    const auto woken = run_blocking([]() -> awaitable<int> {
        auto [tx, rx] = runtime::watch(0);
        std::vector<runtime::Task<bool>> waiting;
        for (int i = 0; i < 4; ++i) {
            // Each receiver subscribes here, before the change is made, so a task that is late in
            // reaching changed() still finds the change unseen and is counted.
            waiting.push_back(
                runtime::spawn_task([](runtime::WatchReceiver<int> rx) -> awaitable<bool> {
                    co_return co_await rx.changed();
                }(tx.subscribe())));
        }
        co_await runtime::sleep(5ms);
        // Wakes the waiters although the value stays 0.
        tx.mark_changed();
        int woken = 0;
        // Adds 1 for each task that ended with true, so a receiver that was passed over would
        // lower the count below 4.
        for (auto& task : waiting) woken += (co_await task.join() == std::optional(true));
        co_return woken;
    }());
    EXPECT_EQ(woken, 4);
}

// ---- notify --------------------------------------------------------------------------------

// Runs `steps` on one strand; waiters started with start_here() have queued before yield()
// returns, and a waiter woken by notify_one() has run before the next yield() returns.
struct NotifyCase {
    const char* name;
    // Gets shared ownership, so that the steps and the waiters they start keep the object alive
    // between them.
    std::function<awaitable<std::vector<int>>(std::shared_ptr<runtime::Notify>)> steps;
    // Depending on the case, waiter ids in the order they woke or 1/0 answers. A 9 never belongs
    // here: the steps log it when a wake-up was left stored that should not be.
    std::vector<int> expected;
};

void PrintTo(const NotifyCase& c, std::ostream* os) {
    *os << c.name;
}

class NotifyRules : public ::testing::TestWithParam<NotifyCase> {
  protected:
    // At this scale the 20 ms that woken_now() allows pass in about 20 microseconds of real time.
    void SetUp() override { runtime::set_time_scale(1000); }
};

TEST_P(NotifyRules, Wakes) {
    // Every case gets a new object, so a wake-up stored by one case cannot reach another.
    EXPECT_EQ(run_blocking(GetParam().steps(runtime::Notify::create())), GetParam().expected);
}

// Whether a notified() call completes within a (scaled) moment: 1 yes, 0 no.
awaitable<int> woken_now(runtime::Notify& notify) {
    // On 0 the notified() call has been cancelled, so a later notify_one() must not be spent on
    // it.
    co_return (co_await runtime::timeout(20ms, notify.notified())) ? 1 : 0;
}

// Starts a waiter that appends `id` to `log` when woken.
awaitable<void> waiter(std::shared_ptr<runtime::Notify> notify, std::vector<int>& log, int id) {
    // The log is borrowed from the frame of the case's steps, so a case has to wake all its
    // waiters before it returns.
    co_await notify->notified();
    log.push_back(id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotifyRules,
    ::testing::Values(NotifyCase{"StoredWakeUpIsTakenAtOnce",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     // Nobody is waiting, so the wake-up is stored. The first wait
                                     // uses it up and the second finds nothing: {1, 0}.
                                     notify->notify_one();
                                     const int first = co_await woken_now(*notify);
                                     const int second = co_await woken_now(*notify);
                                     co_return std::vector{first, second};
                                 },
                                 {1, 0}},
                      NotifyCase{"AtMostOneIsStored",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     notify->notify_one();
                                     // Stored wake-ups are a flag and not a count: this second
                                     // call adds nothing. With a count, the second wait would
                                     // succeed too and give {1, 1}.
                                     notify->notify_one();
                                     const int first = co_await woken_now(*notify);
                                     const int second = co_await woken_now(*notify);
                                     co_return std::vector{first, second};
                                 },
                                 {1, 0}},
                      NotifyCase{"DiscardDropsTheStoredWakeUp",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     // Reports whether there was something to drop: false here,
                                     // true after the notify_one() below, and the wait that
                                     // follows then finds nothing, giving {0, 1, 0}.
                                     const bool none = notify->discard_stored();
                                     notify->notify_one();
                                     const bool one = notify->discard_stored();
                                     const int after = co_await woken_now(*notify);
                                     co_return std::vector{int(none), int(one), after};
                                 },
                                 {0, 1, 0}},
                      NotifyCase{"AWaiterTakesTheWakeUpNothingIsStored",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     std::vector<int> log;
                                     co_await start_here(waiter(notify, log, 1));
                                     co_await yield();
                                     notify->notify_one();
                                     co_await yield();
                                     // The waiter has already used the wake-up; a 9 would mean
                                     // that it was handed over and stored as well.
                                     log.push_back(notify->discard_stored() ? 9 : 0);
                                     co_return log;
                                 },
                                 {1, 0}},
                      NotifyCase{"OneWakeUpWakesOneWaiterTheOldest",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     std::vector<int> log;
                                     co_await start_here(waiter(notify, log, 1));
                                     co_await start_here(waiter(notify, log, 2));
                                     co_await yield();
                                     notify->notify_one();
                                     co_await yield();
                                     // Marks the point between the two wake-ups. In {1, 0, 2} the
                                     // 0 shows that the first call woke waiter 1 alone.
                                     log.push_back(0);
                                     notify->notify_one();
                                     co_await yield();
                                     co_return log;
                                 },
                                 {1, 0, 2}},
                      NotifyCase{"TwoWakeUpsWakeTwoWaiters",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     std::vector<int> log;
                                     co_await start_here(waiter(notify, log, 1));
                                     co_await start_here(waiter(notify, log, 2));
                                     co_await yield();
                                     // There is no yield() between the two calls, so waiter 1 has
                                     // not run yet when the second comes. That one must go to
                                     // waiter 2, not to waiter 1 again or into storage.
                                     notify->notify_one();
                                     notify->notify_one();
                                     co_await yield();
                                     log.push_back(notify->discard_stored() ? 9 : 0);
                                     co_return log;
                                 },
                                 {1, 2, 0}},
                      NotifyCase{"ACancelledWaiterTakesNothing",
                                 [](auto notify) -> awaitable<std::vector<int>> {
                                     // Times out and leaves a cancelled waiter behind. If it still
                                     // stood in the queue, it would swallow the next wake-up and
                                     // the second answer would be 0 instead of 1.
                                     const int first = co_await woken_now(*notify);
                                     notify->notify_one();
                                     const int second = co_await woken_now(*notify);
                                     co_return std::vector{first, second};
                                 },
                                 {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Wake-ups that race with cancelled waiters are handed on, never lost.
TEST(Notify, WakeUpsRacingWithCancellationAreNotLost) {
    // Unscaled, so the 10 s wait below is ten real seconds and a slow machine does not make a
    // round fail.
    runtime::set_time_scale(1);
    const auto taken = run_blocking([]() -> awaitable<int> {
        const auto notify = runtime::Notify::create();
        constexpr int rounds = 2000;
        int taken = 0;
        for (int i = 0; i < rounds; ++i) {
            // Runs as a task of its own, so its wake-up may come before or after the zero-length
            // wait below is cancelled.
            runtime::spawn([](std::shared_ptr<runtime::Notify> notify) -> awaitable<void> {
                notify->notify_one();
                co_return;
            }(notify));
            // Cut short at once or not: the wake-up is either taken now or stays for the next
            // waiter, and there is never a second one.
            if (co_await runtime::timeout(0us, notify->notified()) ||
                co_await runtime::timeout(10s, notify->notified())) {
                ++taken;
            }
            // The round's only wake-up has been taken by now. One still stored would mean that it
            // was delivered twice, and -1 makes the final comparison fail.
            if (notify->discard_stored()) co_return -1;
        }
        co_return taken;
    }());
    // One wake-up was sent in each of the 2000 rounds, so a smaller number means that some were
    // lost.
    EXPECT_EQ(taken, 2000);
}

// ---- asynchronous lock ---------------------------------------------------------------------

awaitable<void> locker(runtime::AsyncMutex& mutex, std::vector<int>& log, int id) {
    // Held until the coroutine's frame goes, so both log entries are written under the lock.
    auto guard = co_await mutex.lock();
    log.push_back(id);
    // Waits with the lock held, giving the others a chance to run. Without exclusion the log could
    // read 1, 2 before -1.
    co_await runtime::sleep(1ms);
    log.push_back(-id);
}

TEST(AsyncMutex, GrantsInArrivalOrderAndIsHeldAcrossWaits) {
    runtime::set_time_scale(100);
    const auto log = run_blocking([]() -> awaitable<std::vector<int>> {
        runtime::AsyncMutex mutex;
        std::vector<int> log;
        {
            auto guard = co_await mutex.lock();
            // A held lock makes try_lock() come back empty at once instead of queueing.
            EXPECT_FALSE(mutex.try_lock());
            // The lock is held while the three are started one by one, so none can go ahead and
            // they queue in the order 1, 2, 3.
            for (int id = 1; id <= 3; ++id) co_await start_here(locker(mutex, log, id));
            co_await yield();
        }
        // Queued behind the three, so granted once they are done.
        auto last = co_await mutex.lock();
        co_return log;
    }());
    // Each id directly followed by its negative shows that no two overlapped; the rising ids show
    // the order of arrival.
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

TEST(AsyncMutex, ACancelledWaiterDoesNotKeepThePermit) {
    runtime::set_time_scale(100);
    const auto ok = run_blocking([]() -> awaitable<bool> {
        runtime::AsyncMutex mutex;
        auto guard = mutex.try_lock();
        EXPECT_TRUE(guard);
        // The permit is held by the guard above, so this wait can end only by timing out.
        EXPECT_FALSE(co_await runtime::timeout(5ms, mutex.lock()));
        // Gives the permit back. If the cancelled waiter were still queued it would receive it,
        // and the try_lock() below would come back empty.
        guard.reset();
        // The permit went nowhere: the cancelled waiter left the queue.
        co_return mutex.try_lock().has_value();
    }());
    EXPECT_TRUE(ok);
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
    const auto overlaps = run_blocking([]() -> awaitable<int> {
        auto mutex = std::make_shared<runtime::AsyncMutex>();
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto overlaps = std::make_shared<std::atomic<int>>(0);
        std::vector<runtime::Task<void>> tasks;
        for (int t = 0; t < 8; ++t) {
            tasks.push_back(
                runtime::spawn_task([](auto mutex, auto inside, auto overlaps) -> awaitable<void> {
                    for (int i = 0; i < 200; ++i) {
                        auto guard = co_await mutex->lock();
                        // fetch_add() returns the count before the increment: 0 if this task is
                        // alone inside, anything else if another holds the section too.
                        if (inside->fetch_add(1) != 0) ++*overlaps;
                        // Gives the other tasks a chance to run while the lock is held, which is
                        // when a broken lock would let them in.
                        co_await yield();
                        inside->fetch_sub(1);
                    }
                }(mutex, inside, overlaps)));
        }
        // Joining all tasks first makes the count final before it is read, and a task that ended
        // by an exception fails here.
        for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
        co_return overlaps->load();
    }());
    EXPECT_EQ(overlaps, 0);
}

}  // namespace
