/*
 * Turns the queue's non-blocking offer into something a coroutine can await. async_offer makes one
 * attempt and resumes the coroutine with the outcome, either at once or from a waiter callback;
 * async_send repeats it until the message is queued or the channel is closed. The channel and
 * message stay in the coroutine frame throughout, since async_offer keeps only references to the
 * queue and message.
 */
#include "shell/channel_async.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace shell {
namespace {

using detail::ChannelQueue;

// One offer; completes at once when the message was queued or the channel is
// closed, else when the queue has made room (the caller then offers again).
template <class Token>
auto async_offer(ChannelQueue& queue, MessageBuffer& message, Token&& token) {
    return boost::asio::async_initiate<Token, void(ChannelQueue::Offer)>(
        [&queue, &message](auto handler) {
            using Handler = decltype(handler);
            // The handler may be needed by the stored waiter or by the immediate completion below,
            // so both share it through this slot. Just one of them uses it.
            auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto complete = [](const std::shared_ptr<std::optional<Handler>>& slot,
                               ChannelQueue::Offer result) {
                Handler h = std::move(**slot);
                slot->reset();
                // Fetched before h is moved into the lambda. Posting resumes the coroutine on its
                // own executor, not inside the queue call that woke it.
                auto executor = boost::asio::get_associated_executor(h);
                boost::asio::post(executor,
                                  [h = std::move(h), result]() mutable { std::move(h)(result); });
            };
            const ChannelQueue::Offer result = queue.offer(
                message, [slot, complete] { complete(slot, ChannelQueue::Offer::Waiting); });
            // On Waiting the callback may already have run on another thread, so the slot must not
            // be touched here.
            if (result != ChannelQueue::Offer::Waiting) {
                complete(slot, result);
            }
        },
        token);
}

}  // namespace

boost::asio::awaitable<std::expected<void, ShellError>> async_send(PageChannel channel,
                                                                   MessageBuffer message) {
    // A wake-up reserves no room: another sender may fill it first, and the next offer then waits
    // again. After a close, that next offer returns Closed.
    for (;;) {
        const ChannelQueue::Offer result =
            co_await async_offer(channel.queue(), message, boost::asio::use_awaitable);
        if (result == ChannelQueue::Offer::Queued) {
            co_return std::expected<void, ShellError>{};
        }
        if (result == ChannelQueue::Offer::Closed) {
            co_return std::unexpected(ShellError::ChannelClosed);
        }
    }
}

boost::asio::awaitable<std::expected<void, ShellError>> async_send(
    PageChannel channel, std::vector<std::uint8_t> message) {
    auto buffer = channel.buffer(message.size());
    if (!buffer) {
        co_return std::unexpected(buffer.error());
    }
    std::copy(message.begin(), message.end(), buffer->bytes().begin());
    co_return co_await async_send(std::move(channel), std::move(*buffer));
}

}  // namespace shell
