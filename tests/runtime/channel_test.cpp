/*
 * Exercises the bounded channel: order within a sender, the capacity limit, closing from either
 * end, and receives that are cancelled. Most tests run a coroutine through run_blocking() and hand
 * its result back to the test body, where ASSERT macros work; their plain return is not allowed
 * inside a coroutine, which uses EXPECT instead. An end of the channel is dropped by moving it
 * into a block that ends at once. A receiver sees the channel as closed only when the senders are
 * gone and the buffer is empty, and many expectations below rest on that.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tests/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using velto_test::run_blocking;

class ChannelAtCapacity : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override { runtime::set_time_scale(1000); }
};

// With capacity 1 a sender soon has to wait for the receiver; 8 and 64 let items pile up in the
// buffer.
INSTANTIATE_TEST_SUITE_P(Capacities, ChannelAtCapacity, ::testing::Values(1, 8, 64));

// Takes the sender by value, so the coroutine owns it and the channel loses that sender when the
// coroutine ends.
awaitable<void> send_all(runtime::Sender<int> tx, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
    }
}

// The receiver stays with the caller, which must keep it alive until this finishes and can inspect
// it afterwards. The loop tests the optional and not the number, so an item 0 does not end it.
awaitable<std::vector<int>> receive_until_closed(runtime::Receiver<int>& rx) {
    std::vector<int> items;
    while (auto item = co_await rx.recv()) items.push_back(*item);
    co_return items;
}

// Senders that finish and go away while their items are still buffered must not lose them.
TEST_P(ChannelAtCapacity, EverythingSentBeforeTheLastSenderGoesIsReceivedBeforeClosed) {
    const auto items = run_blocking([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = runtime::channel<int>(GetParam());
        constexpr int per_sender = 200;
        auto first = runtime::spawn_task(send_all(tx, 0, per_sender));
        // Moving the last local sender away matters: if tx stayed here, the channel would never
        // close and the receive below would wait for ever.
        auto second = runtime::spawn_task(send_all(std::move(tx), per_sender, per_sender));
        auto received = co_await receive_until_closed(rx);
        EXPECT_TRUE(co_await first.join());
        EXPECT_TRUE(co_await second.join());
        EXPECT_TRUE(rx.is_closed());
        co_return received;
    }());
    ASSERT_EQ(items.size(), 400U);
    std::vector<int> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 400; ++i) EXPECT_EQ(sorted[i], i);
    // Each sender's items keep their order.
    std::vector<int> low;
    // The two senders interleave freely, so only the items of one of them, here 0 to 199, can be
    // expected in order.
    std::copy_if(items.begin(), items.end(), std::back_inserter(low),
                 [](int i) { return i < 200; });
    EXPECT_TRUE(std::is_sorted(low.begin(), low.end()));
}

TEST_P(ChannelAtCapacity, BufferedItemsSurviveTheLastSender) {
    const auto items = run_blocking([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = runtime::channel<int>(GetParam());
        for (int i = 0; i < static_cast<int>(GetParam()); ++i) {
            EXPECT_EQ(tx.try_send(i), runtime::TrySend::Ok);
        }
        // The refused -1 must not be stored either; the check of the received items would show it.
        EXPECT_EQ(tx.try_send(-1), runtime::TrySend::Full);
        { auto gone = std::move(tx); }
        // No sender is left, but the buffered items keep the channel from counting as closed.
        EXPECT_FALSE(rx.is_closed());
        co_return co_await receive_until_closed(rx);
    }());
    ASSERT_EQ(items.size(), GetParam());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], static_cast<int>(i));
}

TEST_P(ChannelAtCapacity, BlockedSendersFailWhenTheReceiverIsDropped) {
    const auto results = run_blocking([]() -> awaitable<std::vector<bool>> {
        auto [tx, rx] = runtime::channel<int>(GetParam());
        while (tx.try_send(0) == runtime::TrySend::Ok) {
        }
        // A full channel makes send() wait.
        EXPECT_FALSE(co_await runtime::timeout(10ms, tx.send(1)));
        std::vector<runtime::Task<bool>> blocked;
        for (int i = 0; i < 3; ++i) blocked.push_back(runtime::spawn_task(tx.send(i)));
        // Give the senders time to start waiting; the outcome is the same if they have not.
        co_await runtime::sleep(20ms);
        { auto dropped = std::move(rx); }
        std::vector<bool> results;
        // join() wraps the task's own result, so optional(false) means that send() finished and
        // reported failure; an empty optional would mean the task gave no result. The comparison
        // turns each expected failure into true, while the direct send(9) below adds its plain
        // false.
        for (auto& task : blocked) results.push_back(co_await task.join() == std::optional(false));
        results.push_back(co_await tx.send(9));
        results.push_back(tx.try_send(9) == runtime::TrySend::Closed);
        results.push_back(tx.is_closed());
        co_return results;
    }());
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, false, true, true}));
}

// Producers on several threads, items tagged with producer and sequence number: nothing may be
// lost, duplicated or reordered within one producer.
TEST_P(ChannelAtCapacity, ManyProducersOnSeveralThreadsLoseAndDuplicateNothing) {
    constexpr int producers = 8;
    constexpr int per_producer = 2000;
    const auto received = run_blocking([]() -> awaitable<std::vector<std::pair<int, int>>> {
        auto [tx, rx] = runtime::channel<std::pair<int, int>>(GetParam());
        for (int p = 0; p < producers; ++p) {
            // The sender and the number are parameters, not captures: the closure is gone after
            // this statement, while the coroutine keeps its parameters in its own frame.
            runtime::spawn([](runtime::Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    // Mix waiting and non-waiting sends.
                    if (i % 3 == 0 && tx.try_send({p, i}) == runtime::TrySend::Ok) continue;
                    // Also reached when try_send() found the channel full, so each number is sent
                    // one way or the other: 0, 3 and 6 try first, 1 and 2 come straight here.
                    EXPECT_TRUE(co_await tx.send({p, i}));
                }
            }(tx, p));
        }
        { auto last = std::move(tx); }
        std::vector<std::pair<int, int>> items;
        while (auto item = co_await rx.recv()) items.push_back(*item);
        co_return items;
    }());
    ASSERT_EQ(received.size(), static_cast<std::size_t>(producers * per_producer));
    // Holds the number expected next from each producer, starting at 0 for a new key. After 0 and
    // 1 it is 2, so a 3 shows a loss and a second 1 a duplicate.
    std::map<int, int> next;
    for (const auto& [p, i] : received) {
        EXPECT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
}

// Receives cut short by time-outs race with the producer; every item must still arrive once.
TEST_P(ChannelAtCapacity, CancelledReceivesLoseNothing) {
    constexpr int count = 3000;
    const auto received = run_blocking([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = runtime::channel<int>(GetParam());
        runtime::spawn([](runtime::Sender<int> tx) -> awaitable<void> {
            for (int i = 0; i < count; ++i) co_await tx.send(i);
        }(std::move(tx)));
        std::vector<int> items;
        for (;;) {
            // Two optionals are nested: the outer one is empty when time ran out, the inner one
            // when the channel closed. A receive that took an item and was then cancelled would
            // leave a gap in the sequence checked at the end.
            const auto item = co_await runtime::timeout(1us, rx.recv());
            if (!item) continue;
            if (!*item) break;
            items.push_back(**item);
        }
        co_return items;
    }());
    ASSERT_EQ(received.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(received[i], i);
}

TEST(Channel, TrySendAndTryRecv) {
    auto [tx, rx] = runtime::channel<int>(2);
    EXPECT_EQ(tx.try_send(1), runtime::TrySend::Ok);
    EXPECT_EQ(tx.try_send(2), runtime::TrySend::Ok);
    EXPECT_EQ(tx.try_send(3), runtime::TrySend::Full);
    EXPECT_EQ(rx.try_recv(), std::optional(1));
    // Taking 1 freed a slot, so 4 fits now and queues behind 2.
    EXPECT_EQ(tx.try_send(4), runtime::TrySend::Ok);
    EXPECT_EQ(rx.try_recv(), std::optional(2));
    EXPECT_EQ(rx.try_recv(), std::optional(4));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_EQ(tx.try_send(5), runtime::TrySend::Closed);
}

TEST(Channel, ClosesOnlyWhenEveryCloneIsGone) {
    const auto closed_after = run_blocking([]() -> awaitable<std::vector<bool>> {
        auto [tx, rx] = runtime::channel<int>(4);
        // Held in an optional so that reset() can destroy the clone at a chosen point. The three
        // readings are false while the clone lives, false while 7 is still buffered, and true once
        // it has been taken.
        std::optional<runtime::Sender<int>> clone(tx);
        std::vector<bool> closed;
        { auto original = std::move(tx); }
        closed.push_back(rx.is_closed());
        EXPECT_TRUE(co_await clone->send(7));
        clone.reset();
        closed.push_back(rx.is_closed());
        EXPECT_EQ(co_await rx.recv(), std::optional(7));
        closed.push_back(rx.is_closed());
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        co_return closed;
    }());
    EXPECT_EQ(closed_after, (std::vector<bool>{false, false, true}));
}

TEST(Channel, WaitingReceiverWakesOnSendAndOnClose) {
    runtime::set_time_scale(1000);
    const auto got = run_blocking([]() -> awaitable<std::vector<std::optional<int>>> {
        auto [tx, rx] = runtime::channel<int>(1);
        runtime::spawn([](runtime::Sender<int> tx) -> awaitable<void> {
            co_await runtime::sleep(10ms);
            co_await tx.send(5);
            // Keeps the sender alive for a while after the item, so that the second recv() can
            // already be waiting when the close comes.
            co_await runtime::sleep(10ms);
        }(std::move(tx)));
        std::vector<std::optional<int>> got;
        got.push_back(co_await rx.recv());
        got.push_back(co_await rx.recv());
        co_return got;
    }());
    EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

TEST(Channel, MoveOnlyItems) {
    const auto value = run_blocking([]() -> awaitable<int> {
        // A unique_ptr cannot be copied, so this compiles only while the channel moves its items
        // all the way through.
        auto [tx, rx] = runtime::channel<std::unique_ptr<int>>(1);
        EXPECT_TRUE(co_await tx.send(std::make_unique<int>(3)));
        auto item = co_await rx.recv();
        co_return item&&* item ? **item : -1;
    }());
    EXPECT_EQ(value, 3);
}

}  // namespace
