#pragma once

// Time for tasks: a monotonic clock that runs at an adjustable rate, sleeps, time-outs, a
// deadline source and an interval ticker. Every runtime timer measures in this clock's time, so a
// test that sets a time scale of 1000 sees a 30 s back-off pass in 30 ms of real time; the
// product never changes the scale (1). Changing the scale keeps the clock continuous.
//
// A Ticker is owned by one task and used by it alone; its first tick is due at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/waker.hpp"

namespace runtime {

// The scaled monotonic clock.
struct Clock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using Instant = Clock::time_point;
using Duration = Clock::duration;

// Sets how many times faster than real time the clock runs (1 = real time). Meant for tests.
void set_time_scale(double scale);
double time_scale();

Instant now();

// The real time that `scaled` spans at the current scale, rounded up.
std::chrono::steady_clock::duration real_duration(Duration scaled);

boost::asio::awaitable<void> sleep(Duration duration);
boost::asio::awaitable<void> sleep_until(Instant deadline);

// Runs `op` for at most `limit`: its result, or nullopt when the time ran out, in which case `op`
// has been cancelled (and has finished) before this returns. Defined in watchdog.hpp: a time
// limit is a watchdog that never sees progress.
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(Duration limit, boost::asio::awaitable<T> op);

// The same for an operation without a result: true when it completed in time.
boost::asio::awaitable<bool> timeout(Duration limit, boost::asio::awaitable<void> op);

namespace detail {
// Fires an armed waker once a scaled instant has passed. Used by one task at a time. Disarming
// leaves the timer set: re-armed for the same instant (a select that woke for another source and
// waits again), the wait under way serves again, without a timer operation; one left unused ends
// by itself, firing nothing.
class Alarm {
  public:
    void arm(Instant at, const WakerPtr& waker);
    void disarm();

  private:
    // Shared with the timer's handler, which runs on any runtime thread.
    struct Pending {
        std::mutex mutex;
        // Fired when the wait ends; none while disarmed.
        WakerPtr waker;
        // When the wait under way ends, if one is.
        std::optional<Instant> until;
        // Counts the waits, so that the handler of a replaced one does nothing.
        std::uint64_t round = 0;
    };

    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<Pending> pending_;
};
}  // namespace detail

// A select source that is ready from a given instant on (see select.hpp). A loop that waits for
// a changing instant keeps one and moves it (set()), so that its timer serves every round.
class Deadline {
  public:
    using value_type = std::monostate;

    explicit Deadline(Instant at) : at_(at) {}

    // Moves the instant; not while armed.
    void set(Instant at) { at_ = at; }

    std::optional<value_type> try_take() const;
    void arm(const WakerPtr& waker) { alarm_.arm(at_, waker); }
    void disarm(const WakerPtr&) { alarm_.disarm(); }

  private:
    Instant at_;
    detail::Alarm alarm_;
};

// What a Ticker does with ticks that were due while nobody took them.
enum class MissedTick {
    // A late tick fires once; the next one falls on the next multiple of the period counted
    // from the first tick, so missed ticks are dropped.
    Skip,
    // Missed ticks fire one after the other, at once, until the ticker has caught up.
    Burst,
};

// Ticks every `period`; the first tick is due at construction. A Ticker is also a select source.
class Ticker {
  public:
    using value_type = std::monostate;

    Ticker(Duration period, MissedTick missed);

    // Waits for the next tick and takes it.
    boost::asio::awaitable<void> tick();
    // Takes a tick that is due now; false when none is.
    bool try_tick();
    // When the next tick is due.
    Instant deadline() const { return next_; }

    // Select hooks.
    std::optional<value_type> try_take() {
        if (!try_tick()) return std::nullopt;
        return std::monostate{};
    }
    void arm(const WakerPtr& waker) { alarm_.arm(next_, waker); }
    void disarm(const WakerPtr&) { alarm_.disarm(); }

  private:
    void advance(Instant taken_at);

    Duration period_;
    MissedTick missed_;
    Instant start_;
    Instant next_;
    detail::Alarm alarm_;
};

}  // namespace runtime

// The definition of timeout().
#include "runtime/watchdog.hpp"  // IWYU pragma: export
