/*
 * Ties channel tokens to queues and tracks the life of the sending side by shared ownership.
 * ChannelRegistry::create makes a token and its queue; sender then gives out PageChannel handles
 * that share one ChannelSender, whose destructor ends the queue's sending when the last handle
 * goes. The registry refers to that sender only weakly, so an entry never keeps the sending side
 * alive.
 */
#include "shell/channel.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {
namespace detail {

// Not copyable, because each destruction ends sending: a destroyed copy would end the queue while
// other handles still send.
struct ChannelSender {
    ChannelSender(std::string token, std::shared_ptr<ChannelQueue> queue)
        : token(std::move(token)), queue(std::move(queue)) {}
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;
    ~ChannelSender() { queue->end_sending(); }

    const std::string token;
    const std::shared_ptr<ChannelQueue> queue;
};

std::string new_channel_token() {
    // Returns 1 when already initialised, so repeated calls are fine and only a negative result is
    // a failure.
    if (sodium_init() < 0) {
        // Without a working random source no channel may exist at all.
        std::abort();
    }
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // 32 bytes encode to 43 characters; the macro adds one for the terminating zero, where the
    // string built below stops.
    std::array<char, sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)>
        text{};
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(text.data());
}

ChannelRegistry::ChannelRegistry(std::size_t limit) : limit_(limit) {}

std::string ChannelRegistry::create(std::function<void(const std::string& token)> on_data) {
    std::string token = new_channel_token();
    auto queue = std::make_shared<ChannelQueue>(
        limit_, [on_data = std::move(on_data), token] { on_data(token); });
    const std::lock_guard lock(mutex_);
    entries_.emplace(token, Entry{std::move(queue), {}, false});
    return token;
}

std::optional<PageChannel> ChannelRegistry::sender(std::string_view token) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(std::string(token));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    Entry& entry = it->second;
    if (auto alive = entry.sender.lock()) {
        return PageChannel(std::move(alive));
    }
    // An expired weak pointer looks the same as one never set, so this flag tells a used-up
    // channel from a new one. Its queue is already ending and must not get a new sender.
    if (entry.had_sender) {
        return std::nullopt;
    }
    auto sender = std::make_shared<ChannelSender>(it->first, entry.queue);
    entry.sender = sender;
    entry.had_sender = true;
    return PageChannel(std::move(sender));
}

std::shared_ptr<ChannelQueue> ChannelRegistry::queue(std::string_view token) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(std::string(token));
    return it == entries_.end() ? nullptr : it->second.queue;
}

void ChannelRegistry::close_all() {
    std::unordered_map<std::string, Entry> entries;
    {
        const std::lock_guard lock(mutex_);
        // The entries are moved out first because close runs on_data, which would deadlock on
        // mutex_ if it called back into the registry under the lock.
        entries.swap(entries_);
    }
    for (auto& [token, entry] : entries) {
        entry.queue->close();
    }
}

void ChannelRegistry::remove(std::string_view token) {
    const std::lock_guard lock(mutex_);
    // This does not close the queue: handles still held share it and keep it alive.
    entries_.erase(std::string(token));
}

}  // namespace detail

PageChannel::PageChannel(std::shared_ptr<detail::ChannelSender> sender)
    : sender_(std::move(sender)) {}

std::expected<void, ShellError> PageChannel::send(MessageBuffer message) const {
    return sender_->queue->push(std::move(message));
}

std::expected<void, ShellError> PageChannel::send(const std::vector<std::uint8_t>& message) const {
    auto made = buffer(message.size());
    if (!made) {
        return std::unexpected(made.error());
    }
    std::copy(message.begin(), message.end(), made->bytes().begin());
    return send(std::move(*made));
}

std::expected<MessageBuffer, ShellError> PageChannel::buffer(std::size_t size) const {
    // A reused buffer still holds an earlier message's bytes, so the caller must overwrite all of
    // it.
    if (auto kept = sender_->queue->reuse(size)) {
        return std::move(*kept);
    }
    return MessageBuffer::create(size);
}

const std::string& PageChannel::id() const {
    return sender_->token;
}

detail::ChannelQueue& PageChannel::queue() const {
    return *sender_->queue;
}

}  // namespace shell
