/*
 * Maps the steady clock to a scaled clock and builds sleeps, time-outs, deadlines and ticks on it.
 * Waits are converted to real time when they are set, so sleep_until() reads the scaled clock
 * again after each wait, and a select woken early by an Alarm tries its source again. The scale is
 * shared by the whole process under one mutex; an alarm's pending wait is shared with its timer
 * handler under another.
 */
#include "runtime/time.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

// The clock reads anchor_scaled + (real now - anchor_real) * scale; a new scale re-anchors it so
// that it never jumps.
struct ScaleState {
    std::mutex mutex;
    std::chrono::steady_clock::time_point anchor_real = std::chrono::steady_clock::now();
    Instant anchor_scaled{};
    double scale = 1.0;

    Instant now_locked() const {
        const auto real = std::chrono::steady_clock::now() - anchor_real;
        const auto scaled = std::chrono::duration<double, std::nano>(real) * scale;
        return anchor_scaled + std::chrono::duration_cast<Duration>(scaled);
    }
};

ScaleState& scale_state() {
    static ScaleState state;
    return state;
}

}  // namespace

Clock::time_point Clock::now() noexcept {
    auto& state = scale_state();
    const std::lock_guard lock(state.mutex);
    return state.now_locked();
}

void set_time_scale(double scale) {
    auto& state = scale_state();
    const std::lock_guard lock(state.mutex);
    // Must come first, as now_locked() needs the old anchor and scale: going from 1 to 1000 after
    // 5 s stores 5 s, and the clock runs on from there.
    state.anchor_scaled = state.now_locked();
    state.anchor_real = std::chrono::steady_clock::now();
    // Zero, negative and NaN scales fall back to 1, so real_duration() never divides by zero.
    state.scale = scale > 0 ? scale : 1.0;
}

double time_scale() {
    auto& state = scale_state();
    const std::lock_guard lock(state.mutex);
    return state.scale;
}

Instant now() {
    return Clock::now();
}

std::chrono::steady_clock::duration real_duration(Duration scaled) {
    if (scaled <= Duration::zero()) return std::chrono::steady_clock::duration::zero();
    // Rounding up keeps a short wait from becoming zero: 1 ns at scale 1000 is 0.001 ns, which
    // becomes 1 ns.
    const double real = std::ceil(static_cast<double>(scaled.count()) / time_scale());
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::nano>(real));
}

boost::asio::awaitable<void> sleep_until(Instant deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The scale may change during the wait and rounding may end it a hair early: check again.
    for (auto current = now(); current < deadline; current = now()) {
        timer.expires_after(real_duration(deadline - current));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> sleep(Duration duration) {
    co_await sleep_until(now() + duration);
}

namespace {
boost::asio::awaitable<std::monostate> completed(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}
}  // namespace

boost::asio::awaitable<bool> timeout(Duration limit, boost::asio::awaitable<void> op) {
    const auto result = co_await timeout(limit, completed(std::move(op)));
    co_return result.has_value();
}

namespace detail {

void Alarm::arm(Instant at, const WakerPtr& waker) {
    const auto current = now();
    if (current >= at) {
        waker->fire();
        return;
    }
    if (!timer_) {
        timer_ = std::make_shared<boost::asio::steady_timer>(executor());
        pending_ = std::make_shared<Pending>();
    }
    std::uint64_t round = 0;
    {
        const std::lock_guard lock(pending_->mutex);
        // Stored before the early return below, because a wait that is kept must fire the newest
        // waker.
        pending_->waker = waker;
        // A wait that ends no later serves: an early wake is harmless, the woken select checks
        // the source again and re-arms.
        if (pending_->until && *pending_->until <= at) return;
        pending_->until = at;
        round = ++pending_->round;
    }
    // Setting the expiry ends a later wait under way; its handler finds its round replaced.
    timer_->expires_after(real_duration(at - current));
    timer_->async_wait([pending = pending_, round](const boost::system::error_code& error) {
        WakerPtr waker;
        {
            const std::lock_guard lock(pending->mutex);
            // A replaced wait's handler may already be queued without an error, so the round is
            // compared too.
            if (error || round != pending->round) return;
            pending->until.reset();
            waker = std::move(pending->waker);
        }
        if (waker) waker->fire();
    });
}

void Alarm::disarm() {
    if (!pending_) return;
    const std::lock_guard lock(pending_->mutex);
    pending_->waker.reset();
}

}  // namespace detail

std::optional<Deadline::value_type> Deadline::try_take() const {
    if (now() < at_) return std::nullopt;
    return std::monostate{};
}

// A period below 1 ns is raised to 1 ns, so advance() never divides by zero.
Ticker::Ticker(Duration period, MissedTick missed)
    : period_(std::max(period, Duration(1))), missed_(missed), start_(now()), next_(start_) {}

bool Ticker::try_tick() {
    const auto current = now();
    if (current < next_) return false;
    advance(current);
    return true;
}

boost::asio::awaitable<void> Ticker::tick() {
    while (!try_tick()) co_await sleep_until(next_);
}

void Ticker::advance(Instant taken_at) {
    switch (missed_) {
        case MissedTick::Burst:
            // May stay behind the clock: a tick due at 10 with period 10, taken at 35, moves next_
            // to 20, so the next try_tick() succeeds at once.
            next_ += period_;
            break;
        case MissedTick::Skip:
            // With start 0 and period 10, a tick due at 10 but taken at 35 gives 35 / 10 + 1 = 4,
            // so next_ is 40 and the ticks at 20 and 30 are dropped.
            next_ = start_ + ((taken_at - start_) / period_ + 1) * period_;
            break;
    }
}

}  // namespace runtime
