/*
 * Hands a notification to the oldest queued waiter, or else sets stored_, a flag that notified(),
 * try_take() and discard_stored() clear. mutex_ guards the flag and both lists. notified() queues
 * only after finding the flag down, so a stored wake-up and queued waiters never exist together.
 */
#include "runtime/notify.hpp"

#include <algorithm>
#include <utility>

namespace runtime {

std::vector<WakerPtr> Notify::notify_locked() {
    if (!waiters_.empty()) {
        const auto waiter = waiters_.front();
        waiters_.pop_front();
        waiter->woken = true;
        return {waiter->waker};
    }
    stored_ = true;
    return observers_.take();
}

void Notify::notify_one() {
    wake_after(mutex_, [this] { return notify_locked(); });
}

boost::asio::awaitable<void> Notify::notified() {
    const auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard lock(mutex_);
        if (std::exchange(stored_, false)) co_return;
        waiters_.push_back(waiter);
    }
    try {
        co_await wait_for(waiter->waker);
    } catch (...) {
        // A wake-up that reached this waiter too late goes to the next one.
        wake_after(mutex_, [&] {
            // A woken waiter has already left waiters_, so its wake-up is handed out anew, or
            // stored when the queue is empty; one not yet woken only has to leave the queue.
            if (waiter->woken) return notify_locked();
            std::erase(waiters_, waiter);
            return std::vector<WakerPtr>();
        });
        throw;
    }
}

bool Notify::discard_stored() {
    const std::lock_guard lock(mutex_);
    return std::exchange(stored_, false);
}

std::optional<Notify::value_type> Notify::try_take() {
    const std::lock_guard lock(mutex_);
    if (!std::exchange(stored_, false)) return std::nullopt;
    return std::monostate{};
}

void Notify::arm(const WakerPtr& waker) {
    arm_unless_ready(mutex_, observers_, waker, [this] { return stored_; });
}

void Notify::disarm(const WakerPtr& waker) {
    disarm_from(mutex_, observers_, waker);
}

}  // namespace runtime
