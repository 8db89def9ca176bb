#include "runtime/watchdog.hpp"

namespace runtime {

Watchdog::Watchdog(std::function<std::uint64_t()> progress)
    : state_(std::make_shared<State>(std::move(progress))) {}

Watchdog::~Watchdog() = default;

void Watchdog::State::begin(const boost::asio::any_io_executor& run_executor, Duration run_limit,
                            Arming* run_arming) {
    if (!timer) timer.emplace(run_executor);
    executor = run_executor;
    ++run;
    running = true;
    finished = false;
    called_off = false;
    limit = run_limit;
    arming = run_arming;
    mark = progress();
    mark_time = now();
    arm_timer(mark_time + limit);
    if (arming != nullptr) arm_trigger();
}

bool Watchdog::State::end() {
    if (arming != nullptr && trigger_waker) arming->disarm(trigger_waker);
    trigger_waker.reset();
    arming = nullptr;
    running = false;
    // The operation has finished: nothing may reach it any more.
    signal.slot().clear();
    // The timer stays set: the next run most likely needs it at about the same time.
    return called_off;
}

void Watchdog::State::check() {
    if (!running || finished || called_off) return;
    const Instant current = now();
    if (const std::uint64_t seen = progress(); seen != mark) {
        mark = seen;
        mark_time = current;
    }
    if (current - mark_time >= limit) {
        called_off = true;
        signal.emit(boost::asio::cancellation_type::terminal);
        return;
    }
    arm_timer(mark_time + limit);
}

void Watchdog::State::arm_timer(Instant due) {
    // A pending wait that ends no later checks again then and sets the timer on from there.
    if (timer_due && *timer_due <= due) return;
    timer_due = due;
    const std::uint64_t round = ++timer_round;
    // Setting the expiry ends a pending wait; its handler sees an error and does nothing.
    timer->expires_after(real_duration(due - now()));
    timer->async_wait([weak = weak_from_this(), round](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || round != self->timer_round) return;
        self->timer_due.reset();
        self->check();
    });
}

void Watchdog::State::arm_trigger() {
    trigger_waker = Waker::create();
    arming->arm(trigger_waker);
    trigger_waker->async_wait(boost::asio::bind_executor(
        executor, [weak = weak_from_this(), for_run = run](const boost::system::error_code&) {
            if (const auto self = weak.lock()) self->on_trigger(for_run);
        }));
}

void Watchdog::State::on_trigger(std::uint64_t for_run) {
    if (!running || for_run != run || arming == nullptr || finished || called_off) return;
    arming->disarm(trigger_waker);
    trigger_waker.reset();
    // A source may wake its waiter early; it then waits again.
    if (!arming->take()) {
        arm_trigger();
        return;
    }
    arming = nullptr;
    triggered = true;
    limit = after;
    mark = progress();
    mark_time = now();
    arm_timer(mark_time + limit);
}

}  // namespace runtime
