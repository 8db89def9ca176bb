#pragma once

// A bounded multi-producer, single-consumer channel of T between tasks on any threads.
//
// channel(capacity) gives a Sender, which is copied to clone it, and the one Receiver, which is
// move-only. send() waits while the buffer is full; try_send() never waits. The channel closes
// for the receiver once every Sender is gone AND every buffered item has been received, so
// nothing sent before the last Sender went away is lost. Dropping the Receiver discards the
// buffer, fails every send that is waiting and every later send.
//
// A cancelled recv() or send() leaves the channel as it was: an item is taken from the buffer
// only by a recv() that completes. A Receiver is also a select source (see select.hpp).

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waker.hpp"

namespace runtime {

// The outcome of Sender::try_send.
enum class TrySend {
    // The item is in the buffer.
    Ok,
    // The buffer is full; the item was not sent.
    Full,
    // The receiver is gone; the item was not sent.
    Closed,
};

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaiterList receivers;        // waiting for an item or the close
    WaiterList senders_waiting;  // waiting for room or the receiver's departure

    // Called with `mutex` held.
    bool closed_for_receiver() const { return senders == 0 && buffer.empty(); }
};
}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Sender(const Sender& other) : state_(other.state_) {
        const std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Sends `value`, waiting while the buffer is full. False when the receiver is gone (before or
    // during the wait); the value is then dropped.
    boost::asio::awaitable<bool> send(T value) {
        co_return co_await send_behind(std::move(value), state_->capacity - 1);
    }

    // Sends `value` once at most `ahead` items wait in the buffer (never more than a full buffer
    // allows), so that a sender of large items can bound what piles up in memory. False when the
    // receiver is gone; the value is then dropped.
    boost::asio::awaitable<bool> send_behind(T value, std::size_t ahead) {
        const auto state = state_;
        const std::size_t limit = std::min(ahead + 1, state->capacity);
        co_return co_await take_or_wait(state->mutex, state->senders_waiting,
                                        [&]() -> std::optional<bool> {
                                            if (!state->receiver_alive) return false;
                                            if (state->buffer.size() >= limit) {
                                                return std::nullopt;
                                            }
                                            push_locked(std::move(value));
                                            return true;
                                        });
    }

    TrySend try_send(T value) {
        const std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return TrySend::Closed;
        if (state_->buffer.size() >= state_->capacity) return TrySend::Full;
        push_locked(std::move(value));
        return TrySend::Ok;
    }

    // True once the receiver is gone.
    bool is_closed() const {
        const std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    // Called with the mutex held; firing a waker only schedules its waiter, so it may happen
    // under the lock.
    void push_locked(T value) {
        state_->buffer.push_back(std::move(value));
        fire_all(state_->receivers.take());
    }

    void release() {
        if (!state_) return;
        wake_after(state_->mutex, [this] {
            return --state_->senders == 0 ? state_->receivers.take() : std::vector<WakerPtr>();
        });
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    // What the receiver yields as a select source: an item, or nullopt once closed.
    using value_type = std::optional<T>;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, waiting for one; nullopt once every sender is gone and the buffer is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        const auto state = state_;
        co_return co_await take_or_wait(state->mutex, state->receivers,
                                        [this] { return take_locked(); });
    }

    // The next item if one is buffered.
    std::optional<T> try_recv() {
        if (auto taken = try_take()) return std::move(*taken);
        return std::nullopt;
    }

    // True once every sender is gone and the buffer is empty.
    bool is_closed() const {
        const std::lock_guard lock(state_->mutex);
        return state_->closed_for_receiver();
    }

    // Select hooks.
    std::optional<value_type> try_take() {
        const std::lock_guard lock(state_->mutex);
        return take_locked();
    }
    void arm(const WakerPtr& waker) {
        arm_unless_ready(state_->mutex, state_->receivers, waker,
                         [this] { return !state_->buffer.empty() || state_->senders == 0; });
    }
    void disarm(const WakerPtr& waker) { disarm_from(state_->mutex, state_->receivers, waker); }

  private:
    // Called with the mutex held: an item, the close (an empty inner optional), or not ready.
    std::optional<value_type> take_locked() {
        if (!state_->buffer.empty()) {
            value_type item(std::move(state_->buffer.front()));
            state_->buffer.pop_front();
            fire_all(state_->senders_waiting.take());
            return item;
        }
        if (state_->senders == 0) return std::optional<value_type>(std::in_place);
        return std::nullopt;
    }

    void release() {
        if (!state_) return;
        // Dropped items are destroyed outside the lock.
        std::deque<T> dropped;
        wake_after(state_->mutex, [&] {
            state_->receiver_alive = false;
            dropped.swap(state_->buffer);
            return state_->senders_waiting.take();
        });
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (a capacity of 0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime
