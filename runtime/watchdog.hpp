#pragma once

// A Watchdog calls off an operation that stops making progress: it runs an operation, reads a
// progress counter now and then, and cancels the operation once the counter has stood still for
// a limit. Optionally a trigger (any select source, see select.hpp) shortens the limit once it
// has a value: the watchdog takes that value, counts from that moment and stays triggered for
// every later run.
//
// A watchdog serves one task and the operations it runs one after the other (the sends of one
// connection, say): its timer is made once and re-armed only when it runs out, so an operation
// that ends in time costs neither a timer operation, nor a spawned waiter, nor an exception.
// A cancellation of the calling task reaches the operation and then ends run() with
// operation_aborted, as any wait of the task would. Destroying the watchdog stops its timer; it
// must not be destroyed during a run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/waker.hpp"

namespace runtime {

class Watchdog {
  public:
    // `progress` grows while an operation moves; it is read on the running task's strand.
    explicit Watchdog(std::function<std::uint64_t()> progress);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Runs `op`: its result, or nullopt when the watchdog called it off after `limit` without
    // progress (`op` has then finished).
    template <class T>
    boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> op, Duration limit) {
        co_return co_await run_watched(std::move(op), limit, nullptr);
    }

    // The same, and once `trigger` yields a value the limit becomes `after`, counted from then
    // (from the run's start when the watchdog was triggered before). `trigger` must outlive the
    // run; it is no longer consulted once the watchdog is triggered.
    template <class T, Source S>
    boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> op, Duration limit,
                                                 S& trigger, Duration after) {
        state_->after = after;
        if (!state_->triggered && trigger.try_take()) state_->triggered = true;
        if (state_->triggered) co_return co_await run_watched(std::move(op), after, nullptr);
        Arming arming{
            .take = [&trigger] { return trigger.try_take().has_value(); },
            .arm = [&trigger](const WakerPtr& waker) { trigger.arm(waker); },
            .disarm = [&trigger](const WakerPtr& waker) { trigger.disarm(waker); },
        };
        co_return co_await run_watched(std::move(op), limit, &arming);
    }

    // True once a trigger has yielded a value.
    bool triggered() const { return state_->triggered; }

  private:
    // A trigger, seen through its select hooks.
    struct Arming {
        std::function<bool()> take;
        std::function<void(const WakerPtr&)> arm;
        std::function<void(const WakerPtr&)> disarm;
    };

    // Seen by the timer's and the trigger's handlers, which may run after a run has ended (and
    // then do nothing). Touched only on the running task's strand.
    struct State : std::enable_shared_from_this<State> {
        explicit State(std::function<std::uint64_t()> read) : progress(std::move(read)) {}

        // Starts watching a run.
        void begin(const boost::asio::any_io_executor& executor, Duration run_limit,
                   Arming* run_arming);
        // Stops watching it; true when it was called off.
        bool end();
        // Calls the run off if it has stood still for its limit, else sets the timer for when it
        // may have.
        void check();
        void arm_timer(Instant due);
        void arm_trigger();
        void on_trigger(std::uint64_t for_run);

        std::function<std::uint64_t()> progress;
        // Made by the first run, on its task's executor. The handlers hold the state weakly, so
        // that dropping the watchdog drops the timer and ends its wait.
        std::optional<boost::asio::steady_timer> timer;
        // When the timer's pending wait ends, if one is pending; a later wait would be late.
        std::optional<Instant> timer_due;
        std::uint64_t timer_round = 0;
        boost::asio::cancellation_signal signal;
        // The run under way, counted so that a late handler can tell an older run's.
        std::uint64_t run = 0;
        bool running = false;
        // The operation has its result (see marked()).
        bool finished = false;
        bool called_off = false;
        Duration limit{};
        Duration after{};
        bool triggered = false;
        Arming* arming = nullptr;
        WakerPtr trigger_waker;
        boost::asio::any_io_executor executor;
        // The progress last seen and when it was first seen at that value.
        std::uint64_t mark = 0;
        Instant mark_time{};
    };

    // Ends the watching of a run however the run ends.
    class Watching {
      public:
        Watching(std::shared_ptr<State> state, boost::asio::cancellation_slot parent)
            : state_(std::move(state)), parent_(parent) {}
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;
        ~Watching() { (void)end(); }

        // True when the watchdog called the run off.
        bool end() {
            if (!state_) return false;
            if (parent_.is_connected()) parent_.clear();
            return std::exchange(state_, nullptr)->end();
        }

      private:
        std::shared_ptr<State> state_;
        boost::asio::cancellation_slot parent_;
    };

    // Runs `op` and marks the run finished as soon as it has its result: its completion may
    // still wait its turn on the strand, and a check then must not call off an operation that
    // has produced a value (a received item, say) and so throw that value away.
    template <class T>
    static boost::asio::awaitable<std::optional<T>> marked(boost::asio::awaitable<T> op,
                                                           std::shared_ptr<State> state,
                                                           std::uint64_t run) {
        std::optional<T> result(co_await std::move(op));
        if (state->run == run) state->finished = true;
        co_return result;
    }

    template <class T>
    boost::asio::awaitable<std::optional<T>> run_watched(boost::asio::awaitable<T> op,
                                                         Duration limit, Arming* arming) {
        const auto executor = co_await boost::asio::this_coro::executor;
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        const auto state = state_;
        // The caller's cancellation goes on to the operation, which runs under the signal.
        auto parent = cancellation.slot();
        if (parent.is_connected()) {
            parent.assign(
                [state](boost::asio::cancellation_type type) { state->signal.emit(type); });
        }
        Watching watching(state, parent);
        state->begin(executor, limit, arming);
        // Spawned on this task's strand, the operation starts at once, in this thread.
        auto [error, value] = co_await boost::asio::co_spawn(
            executor, marked(std::move(op), state, state->run),
            boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                boost::asio::as_tuple(boost::asio::use_awaitable)));
        const bool called_off = watching.end();
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        if (called_off) co_return std::nullopt;
        if (error) std::rethrow_exception(error);
        co_return std::move(value);
    }

    std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> timeout(Duration limit, boost::asio::awaitable<T> op) {
    Watchdog watch([] { return std::uint64_t{0}; });
    co_return co_await watch.run(std::move(op), limit);
}

}  // namespace runtime
