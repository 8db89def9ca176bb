#pragma once

// A watched value: one WatchSender writes, any number of WatchReceivers read the latest value and
// wait for changes. Every change bumps a version; each receiver remembers the version it has seen.
// A copied receiver keeps the seen version of the original. Once the sender is gone, receivers
// still read the last value and changed() returns false after any unseen change was taken.
// A receiver is also a select source (see select.hpp): it yields like changed().

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waker.hpp"

namespace runtime {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    WaiterList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    // What the receiver yields as a select source: true for a change, false once the sender is
    // gone (and every change was seen).
    using value_type = bool;

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    // The current value; does not mark it seen.
    T borrow() const {
        const std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The current value, marked seen.
    T borrow_and_update() {
        const std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // True when a version newer than the seen one exists.
    bool has_changed() const {
        const std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    bool sender_gone() const {
        const std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }

    // Waits for a version newer than the seen one and marks it seen: true. False when the sender
    // is gone and nothing unseen is left.
    boost::asio::awaitable<bool> changed() {
        const auto state = state_;
        co_return co_await take_or_wait(state->mutex, state->waiters,
                                        [this] { return take_locked(); });
    }

    // Select hooks.
    std::optional<value_type> try_take() {
        const std::lock_guard lock(state_->mutex);
        return take_locked();
    }
    void arm(const WakerPtr& waker) {
        arm_unless_ready(state_->mutex, state_->waiters, waker,
                         [this] { return state_->version != seen_ || !state_->sender_alive; });
    }
    void disarm(const WakerPtr& waker) { disarm_from(state_->mutex, state_->waiters, waker); }

  private:
    std::optional<bool> take_locked() {
        if (state_->version != seen_) {
            seen_ = state_->version;
            return true;
        }
        if (!state_->sender_alive) return false;
        return std::nullopt;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Replaces the value; always a change, even when equal.
    void send(T value) {
        update([&](T& current) {
            current = std::move(value);
            return true;
        });
    }

    // Replaces the value only when it differs; true when it did (and receivers were told).
    bool send_if_changed(T value) {
        return update([&](T& current) {
            if (current == value) return false;
            current = std::move(value);
            return true;
        });
    }

    // Counts as a change without altering the value.
    void mark_changed() {
        update([](T&) { return true; });
    }

    // A new receiver that has seen the current version.
    WatchReceiver<T> subscribe() const {
        const std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->version);
    }

    T borrow() const {
        const std::lock_guard lock(state_->mutex);
        return state_->value;
    }

  private:
    template <class Change>
    bool update(Change change) {
        bool changed = false;
        wake_after(state_->mutex, [&] {
            changed = change(state_->value);
            if (!changed) return std::vector<WakerPtr>();
            ++state_->version;
            return state_->waiters.take();
        });
        return changed;
    }

    void release() { release_sender(state_); }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A watched value starting at `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace runtime
