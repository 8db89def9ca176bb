// The queue behind one page channel: messages (each in memory of its own, see
// shell/message_memory.hpp) from back-end senders on
// any thread to the page, which takes them one at a time. Queued data is
// bounded: a message that does not fit makes its sender wait (blocking in
// push, by a callback in offer) until the page has taken enough, so a page
// that falls behind slows the sender instead of growing memory without end.
//
// Lifecycle: open → (the last sender is gone: ending, the page drains what is
// left) → finished; or → closed at any time when the page goes away, which
// drops what is queued and fails every waiting and later sender. Every method
// is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/error.hpp"
#include "shell/message_memory.hpp"

namespace shell::detail {

class ChannelQueue {
  public:
    using Waiter = std::move_only_function<void()>;

    // Each queued message counts its size plus this, so even empty messages are bounded.
    static constexpr std::size_t kMessageOverhead = 64;

    // `limit`: bytes that may be queued at once; a message always fits into an
    // empty queue, however large. `on_data` runs (outside the lock, on the
    // sender's thread) when a message lands in an empty queue and when the
    // queue ends or closes, so the page side can look again.
    ChannelQueue(std::size_t limit, std::function<void()> on_data);

    // Queues `message`, waiting while it does not fit; fails once closed.
    std::expected<void, ShellError> push(MessageBuffer message);

    // What offer did.
    enum class Offer {
        Queued,   // the message is queued
        Waiting,  // it did not fit: `on_space` runs once when that may have changed
        Closed,   // the page is gone; the message was not queued
    };
    // Queues `message` if it fits now, without waiting. On Waiting the message
    // stays with the caller, who offers it again when `on_space` has run.
    Offer offer(MessageBuffer& message, Waiter on_space);

    // The next message for the page, or nullopt when none is queued.
    std::optional<MessageBuffer> pop();

    // A message the page has taken, whose memory a later message of its size may use again:
    // writing into memory that is already mapped costs no fresh pages. At most kKeptBuffers are
    // kept; a closed queue keeps none.
    void recycle(MessageBuffer message);
    // A kept buffer of exactly `size` bytes, holding an earlier message's bytes, or nullopt.
    std::optional<MessageBuffer> reuse(std::size_t size);
    static constexpr std::size_t kKeptBuffers = 2;

    // True when no message will ever come: closed, or ending and drained.
    bool finished() const;
    bool closed() const;

    // The page is gone: drop what is queued and fail every sender.
    void close();
    // The last sender is gone: the page takes what is left, then the queue is finished.
    void end_sending();

  private:
    bool fits(std::size_t size) const;
    // Queues a message that fits, releases the lock and signals a formerly empty queue.
    void enqueue(std::unique_lock<std::mutex>& lock, MessageBuffer message);
    void wake_all(std::unique_lock<std::mutex>& lock);

    const std::size_t limit_;
    const std::function<void()> on_data_;
    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::deque<MessageBuffer> messages_;
    std::vector<MessageBuffer> kept_;
    std::size_t queued_ = 0;
    bool closed_ = false;
    bool ending_ = false;
    std::vector<Waiter> waiters_;
};

}  // namespace shell::detail
