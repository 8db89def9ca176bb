/*
 * Exercises select(), which waits for several sources and returns a variant: the index is the
 * position of the winning source and the content is what was taken from it. The tests check that
 * ready sources win evenly, that losers keep what they hold, that a waiting select wakes, and that
 * cancelled selects lose nothing. They run their coroutines through run_blocking(). Sources are
 * mostly used by reference, so the same channel or timer goes through many selects and its state
 * carries over from one to the next.
 */
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using velto_test::run_blocking;

// A source that always has a value.
struct Always {
    using value_type = int;
    int value;
    std::optional<int> try_take() { return value; }
    // Fires at once because the value is already there; a waiter that armed this source and heard
    // nothing would sleep for ever.
    void arm(const runtime::WakerPtr& waker) { waker->fire(); }
    void disarm(const runtime::WakerPtr&) {}
};

// Over many rounds each of n always-ready sources wins about 1/n of them. With 12000 rounds the
// standard deviation of one count is below 55; the bound allows more than 18 of them.
TEST(Select, AlwaysReadySourcesWinEvenly) {
    constexpr int rounds = 12000;
    const auto wins = run_blocking([]() -> awaitable<std::array<int, 5>> {
        // Slots 0 and 1 count the races of two, slots 2 to 4 the races of three, so about 6000 and
        // 4000 wins are expected in each.
        std::array<int, 5> wins{};
        for (int i = 0; i < rounds; ++i) {
            const auto two = co_await runtime::select(Always{0}, Always{1});
            ++wins[two.index()];
            const auto three = co_await runtime::select(Always{0}, Always{1}, Always{2});
            ++wins[2 + three.index()];
        }
        co_return wins;
    }());
    EXPECT_NEAR(wins[0], rounds / 2, 1000);
    EXPECT_NEAR(wins[1], rounds / 2, 1000);
    for (int i = 2; i < 5; ++i) EXPECT_NEAR(wins[i], rounds / 3, 1000) << i;
}

// Two channels that always hold items: every item taken by select is counted once, and the
// losing channel still holds what it had.
TEST(Select, ALosingSourceKeepsItsItem) {
    const auto ok = run_blocking([]() -> awaitable<bool> {
        auto [tx_a, rx_a] = runtime::channel<int>(1);
        auto [tx_b, rx_b] = runtime::channel<int>(1);
        std::array<int, 2> wins{};
        for (int i = 0; i < 2000; ++i) {
            // Both channels hold one item, so these sends succeed only if the last round emptied
            // both. The sign tells the channels apart.
            EXPECT_EQ(tx_a.try_send(i), runtime::TrySend::Ok);
            EXPECT_EQ(tx_b.try_send(-i), runtime::TrySend::Ok);
            const auto won = co_await runtime::select(rx_a, rx_b);
            ++wins[won.index()];
            if (won.index() == 0) {
                EXPECT_EQ(std::get<0>(won), std::optional(i));
                EXPECT_EQ(rx_b.try_recv(), std::optional(-i));
            } else {
                EXPECT_EQ(std::get<1>(won), std::optional(-i));
                EXPECT_EQ(rx_a.try_recv(), std::optional(i));
            }
        }
        // Both sides must have won at least once, or one of the branches above was never tried.
        co_return wins[0] > 0 && wins[1] > 0;
    }());
    EXPECT_TRUE(ok);
}

TEST(Select, WaitsForTheFirstSourceThatBecomesReady) {
    runtime::set_time_scale(1000);
    const auto index = run_blocking([]() -> awaitable<std::size_t> {
        auto [tx_a, rx_a] = runtime::channel<int>(1);
        auto [tx_b, rx_b] = runtime::channel<int>(1);
        // The task gets a copy of tx_b, and tx_a stays alive here. Without a sender rx_a would be
        // closed, and a closed channel is ready with nothing and could win.
        runtime::spawn([](runtime::Sender<int> tx) -> awaitable<void> {
            co_await runtime::sleep(10ms);
            co_await tx.send(1);
        }(tx_b));
        const auto won = co_await runtime::select(rx_a, rx_b);
        EXPECT_EQ(std::get<1>(won), std::optional(1));
        co_return won.index();
    }());
    EXPECT_EQ(index, 1U);
}

// Every kind of source, each made ready alone, wins with what it carries.
TEST(Select, EachSourceKindWins) {
    runtime::set_time_scale(1000);
    run_blocking([]() -> awaitable<void> {
        auto [tx, rx] = runtime::channel<int>(1);
        auto [watch_tx, watch_rx] = runtime::watch(0);
        auto [once_tx, once_rx] = runtime::oneshot<std::string>();
        const auto notify = runtime::Notify::create();
        runtime::Ticker ticker(1h, runtime::MissedTick::Skip);
        // The first tick is due at once. Taking it here puts the next one an hour away, so the
        // ticker stays quiet in the selects below.
        EXPECT_TRUE(ticker.try_tick());
        auto task = runtime::spawn_task([]() -> awaitable<int> {
            co_await runtime::sleep(1h);
            co_return 1;
        }());
        const auto far = runtime::now() + 1h;

        // The order of the arguments fixes the indices expected below: 0 channel, 1 watch, 2
        // one-shot, 3 notify, 4 ticker, 5 task, 6 deadline. Each call builds a new select over the
        // same sources.
        auto next = [&]() {
            return runtime::select(rx, watch_rx, once_rx, *notify, ticker, task,
                                   runtime::Deadline(far));
        };
        EXPECT_TRUE(co_await tx.send(5));
        auto won = co_await next();
        EXPECT_EQ(won.index(), 0U);
        EXPECT_EQ(std::get<0>(won), std::optional(5));

        watch_tx.send(1);
        won = co_await next();
        EXPECT_EQ(won.index(), 1U);
        EXPECT_TRUE(std::get<1>(won));
        // Winning marks the value as seen; otherwise the watch would be ready again in the next
        // round.
        EXPECT_FALSE(watch_rx.has_changed());

        once_tx.send("yes");
        won = co_await next();
        EXPECT_EQ(won.index(), 2U);
        EXPECT_EQ(std::get<2>(won), std::optional<std::string>("yes"));
        // A spent one-shot stays ready with nothing: leave it out from now on.
        auto rest = [&]() {
            // A disabled source keeps its place, so notify is still 3 and the task still 5.
            return runtime::select(rx, watch_rx, runtime::when(false, once_rx), *notify, ticker,
                                   task, runtime::Deadline(far));
        };

        notify->notify_one();
        won = co_await rest();
        EXPECT_EQ(won.index(), 3U);
        // Nothing may be left stored, since the winning select used up the notification.
        EXPECT_FALSE(notify->discard_stored());

        task.abort();
        won = co_await rest();
        EXPECT_EQ(won.index(), 5U);
        // An aborted task is ready without a result, so the 1 it would have returned never shows.
        EXPECT_EQ(std::get<5>(won), std::nullopt);

        auto soon = runtime::select(rx, watch_rx, runtime::Deadline(runtime::now() + 10ms));
        EXPECT_EQ((co_await std::move(soon)).index(), 2U);
    }());
}

TEST(Select, WhenFalseNeverWins) {
    const auto index = run_blocking([]() -> awaitable<std::size_t> {
        std::size_t last = 0;
        for (int i = 0; i < 200; ++i) {
            const auto won = co_await runtime::select(runtime::when(false, Always{0}), Always{1});
            // Turns index 1 into 0 and index 0 into 1, and the maximum keeps a single win of the
            // disabled source visible through all 200 rounds.
            last = std::max(last, 1 - won.index());
        }
        co_return last;
    }());
    EXPECT_EQ(index, 0U);
}

TEST(Select, AnyOfIsOneSourceOfSeveral) {
    const auto result = run_blocking([]() -> awaitable<std::set<std::size_t>> {
        std::set<std::size_t> inner;
        const auto notify = runtime::Notify::create();
        auto [tx, rx] = runtime::channel<int>(1);
        for (int i = 0; i < 200; ++i) {
            notify->notify_one();
            // The group counts as one source, so the outer index is 0 whichever member won; the
            // inner variant tells which. The channel is open and empty and cannot win.
            const auto won = co_await runtime::select(runtime::AnyOf(*notify, Always{7}), rx);
            EXPECT_EQ(won.index(), 0U);
            inner.insert(std::get<0>(won).index());
            // When Always won, the notification is still stored; dropping it starts each round
            // from the same state.
            notify->discard_stored();
        }
        co_return inner;
    }());
    EXPECT_EQ(result, (std::set<std::size_t>{0, 1}));
}

// Selects cut short by time-outs race with two producers: every item arrives exactly once.
TEST(Select, CancelledSelectsLoseNothing) {
    constexpr int per_producer = 2000;
    const auto total = run_blocking([]() -> awaitable<long> {
        auto [tx_a, rx_a] = runtime::channel<int>(4);
        auto [tx_b, rx_b] = runtime::channel<int>(4);
        auto produce = [](runtime::Sender<int> tx) -> awaitable<void> {
            // Starts at 1 because a lost 0 would not change the sum.
            for (int i = 1; i <= per_producer; ++i) co_await tx.send(i);
        };
        runtime::spawn(produce(std::move(tx_a)));
        runtime::spawn(produce(std::move(tx_b)));
        long total = 0;
        int open = 2;
        bool a_open = true;
        bool b_open = true;
        while (open > 0) {
            // An empty outer optional means that time ran out before either channel gave up an
            // item, so the round is simply repeated.
            auto won = co_await runtime::timeout(
                1us, runtime::select(runtime::when(a_open, rx_a), runtime::when(b_open, rx_b)));
            if (!won) continue;
            const auto item = won->index() == 0 ? std::get<0>(*won) : std::get<1>(*won);
            if (item) {
                total += *item;
            } else {
                (won->index() == 0 ? a_open : b_open) = false;
                // A closed channel stays ready with nothing. Its flag takes it out of later
                // selects, or it would win again and be counted down twice, ending the loop before
                // the other channel is drained.
                --open;
            }
        }
        co_return total;
    }());
    // Each producer adds 2000 * 2001 / 2 = 2001000, so the two together make 4002000.
    EXPECT_EQ(total, 2L * per_producer * (per_producer + 1) / 2);
}

}  // namespace
