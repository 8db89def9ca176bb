/*
 * Passes one permit between coroutines by direct handover: a release marks the front waiter
 * granted and leaves held set, so no newcomer can take the permit in between. State changes happen
 * under the state's mutex, and wakers fire after it is unlocked.
 */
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
    wake_after(state.mutex, [&state] { return state.release_locked(); });
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first, or overwriting state_ would lose it.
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
    // The local copy keeps the state alive if the AsyncMutex is dropped during the wait.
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
        // A permit handed over too late goes to the next waiter.
        wake_after(state->mutex, [&] {
            if (waiter->granted) return state->release_locked();
            // Still queued: left there, it would later be granted a permit nobody gives back.
            std::erase(state->waiters, waiter);
            return std::vector<WakerPtr>();
        });
        throw;
    }
    co_return Guard(state);
}

}  // namespace runtime
