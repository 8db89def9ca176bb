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
    std::vector<WakerPtr> wakers;
    {
        const std::lock_guard lock(mutex_);
        wakers = notify_locked();
    }
    fire_all(wakers);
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
        std::vector<WakerPtr> wakers;
        {
            const std::lock_guard lock(mutex_);
            if (waiter->woken) {
                wakers = notify_locked();
            } else {
                std::erase(waiters_, waiter);
            }
        }
        fire_all(wakers);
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
    {
        const std::lock_guard lock(mutex_);
        if (!stored_) {
            observers_.add(waker);
            return;
        }
    }
    waker->fire();
}

void Notify::disarm(const WakerPtr& waker) {
    const std::lock_guard lock(mutex_);
    observers_.remove(waker);
}

}  // namespace runtime
