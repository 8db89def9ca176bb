#pragma once

// A one-shot reply: one value from one OneshotSender to one OneshotReceiver, both move-only.
// The receiver sees nullopt when the sender was dropped without sending, which callers read as a
// refusal. A sender whose receiver is gone learns it from send() returning false.
// The receiver is also a select source (see select.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waker.hpp"

namespace runtime {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaiterList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
  public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { release(); }

    // Delivers `value`; false when the receiver is gone or a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        bool sent = false;
        // Woken after the lock is released: from a thread outside the runtime, waking is a post
        // that can put the receiver on this core at once, and it would then wait for the lock.
        wake_after(state_->mutex, [&] {
            if (!state_->receiver_alive || !state_->sender_alive) return std::vector<WakerPtr>();
            state_->value.emplace(std::move(value));
            state_->sender_alive = false;
            sent = true;
            return state_->waiters.take();
        });
        return sent;
    }

    // True once the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        const std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    void release() { release_sender(state_); }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    // What the receiver yields as a select source: the value, or nullopt when none will come.
    using value_type = std::optional<T>;

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { release(); }

    // The value once sent; nullopt when the sender was dropped without sending (or the value was
    // already taken).
    boost::asio::awaitable<std::optional<T>> recv() {
        const auto state = state_;
        co_return co_await take_or_wait(state->mutex, state->waiters,
                                        [&state] { return take_locked(*state); });
    }

    // Select hooks.
    std::optional<value_type> try_take() {
        const std::lock_guard lock(state_->mutex);
        return take_locked(*state_);
    }
    void arm(const WakerPtr& waker) {
        arm_unless_ready(state_->mutex, state_->waiters, waker,
                         [this] { return !state_->sender_alive; });
    }
    void disarm(const WakerPtr& waker) { disarm_from(state_->mutex, state_->waiters, waker); }

  private:
    static std::optional<value_type> take_locked(detail::OneshotState<T>& state) {
        if (state.sender_alive) return std::nullopt;
        return value_type(std::exchange(state.value, std::nullopt));
    }

    void release() {
        if (!state_) return;
        const auto state = std::move(state_);
        std::optional<T> dropped;
        const std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->value);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace runtime
