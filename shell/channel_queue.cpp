/*
 * Passes messages in order between threads under one mutex and holds senders back by a byte count.
 * push blocks on space_ while offer leaves a callback in waiters_; both store through enqueue, and
 * pop and close wake them through wake_all. Those two helpers release the caller's lock before
 * running callbacks, so a callback may call the queue again.
 */
#include "shell/channel_queue.hpp"

#include <utility>

namespace shell::detail {

ChannelQueue::ChannelQueue(std::size_t limit, std::function<void()> on_data)
    : limit_(limit), on_data_(std::move(on_data)) {}

// Needs mutex_ held. With a limit of 1000 and 800 queued, 136 bytes fit (800 + 136 + 64 = 1000)
// and 137 do not.
bool ChannelQueue::fits(std::size_t size) const {
    return messages_.empty() || queued_ + size + kMessageOverhead <= limit_;
}

std::expected<void, ShellError> ChannelQueue::push(MessageBuffer message) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return closed_ || fits(message.size()); });
    if (closed_) {
        return std::unexpected(ShellError::ChannelClosed);
    }
    enqueue(lock, std::move(message));
    return {};
}

void ChannelQueue::enqueue(std::unique_lock<std::mutex>& lock, MessageBuffer message) {
    // Only the step from empty to non-empty signals, so the reader must keep popping until it gets
    // nullopt.
    const bool was_empty = messages_.empty();
    queued_ += message.size() + kMessageOverhead;
    messages_.push_back(std::move(message));
    lock.unlock();
    if (was_empty && on_data_) {
        on_data_();
    }
}

ChannelQueue::Offer ChannelQueue::offer(MessageBuffer& message, Waiter on_space) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        return Offer::Closed;
    }
    if (!fits(message.size())) {
        // Stored under the same lock as the check, so a pop cannot slip in between and leave this
        // waiter unwoken.
        waiters_.push_back(std::move(on_space));
        return Offer::Waiting;
    }
    enqueue(lock, std::move(message));
    return Offer::Queued;
}

std::optional<MessageBuffer> ChannelQueue::pop() {
    std::unique_lock lock(mutex_);
    if (messages_.empty()) {
        return std::nullopt;
    }
    MessageBuffer message = std::move(messages_.front());
    messages_.pop_front();
    queued_ -= message.size() + kMessageOverhead;
    wake_all(lock);
    return message;
}

void ChannelQueue::recycle(MessageBuffer message) {
    const std::lock_guard lock(mutex_);
    if (closed_ || message.empty() || kept_.size() >= kKeptBuffers) {
        return;  // released outside the lock
    }
    kept_.push_back(std::move(message));
}

std::optional<MessageBuffer> ChannelQueue::reuse(std::size_t size) {
    const std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->size() == size) {
            MessageBuffer found = std::move(*it);
            kept_.erase(it);
            return found;
        }
    }
    return std::nullopt;
}

bool ChannelQueue::finished() const {
    const std::lock_guard lock(mutex_);
    return closed_ || (ending_ && messages_.empty());
}

bool ChannelQueue::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

void ChannelQueue::close() {
    std::unique_lock lock(mutex_);
    if (closed_) {
        return;
    }
    // Set before anyone is woken, so that woken senders find the queue closed.
    closed_ = true;
    messages_.clear();
    kept_.clear();
    queued_ = 0;
    wake_all(lock);
    if (on_data_) {
        on_data_();
    }
}

void ChannelQueue::end_sending() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    lock.unlock();
    if (on_data_) {
        on_data_();
    }
}

void ChannelQueue::wake_all(std::unique_lock<std::mutex>& lock) {
    // Taken out of the member first, so each waiter runs once and may register again while this
    // loop runs.
    std::vector<Waiter> waiters = std::exchange(waiters_, {});
    lock.unlock();
    space_.notify_all();
    for (Waiter& waiter : waiters) {
        waiter();
    }
}

}  // namespace shell::detail
