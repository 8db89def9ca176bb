#include "runtime/semaphore.hpp"

#include <algorithm>
#include <utility>

namespace runtime {

std::vector<WakerPtr> AsyncMutex::State::release_locked() {
    if (waiters.empty()) {
        held = false;
        return {};
    }
    const auto next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    return {next->waker};
}

void AsyncMutex::release(State& state) {
    std::vector<WakerPtr> wakers;
    {
        const std::lock_guard lock(state.mutex);
        wakers = state.release_locked();
    }
    fire_all(wakers);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (state_) release(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (state_) release(*state_);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    const std::lock_guard lock(state_->mutex);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Guard(state_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    const auto state = state_;
    const auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard lock(state->mutex);
        if (!state->held) {
            state->held = true;
            co_return Guard(state);
        }
        state->waiters.push_back(waiter);
    }
    try {
        co_await wait_for(waiter->waker);
    } catch (...) {
        std::vector<WakerPtr> wakers;
        {
            const std::lock_guard lock(state->mutex);
            if (waiter->granted) {
                wakers = state->release_locked();
            } else {
                std::erase(state->waiters, waiter);
            }
        }
        fire_all(wakers);
        throw;
    }
    co_return Guard(state);
}

}  // namespace runtime
