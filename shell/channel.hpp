// Binary channels from the back end to the page.
//
// The page creates a channel (velto.Channel) and passes it as a command
// argument; when the bridge first sends it, the window layer registers it
// under a fresh unguessable token for the current page and the command reads
// it back with Call::channel(key) as a PageChannel. Each send carries one
// byte message, which reaches the page's handler as one ArrayBuffer, in send
// order. A sender that builds large messages builds them straight into a
// buffer(size) of the channel, whose memory the web process reads them from. The page pulls the
// messages from the page origin itself, so bytes never travel through script evaluation.
//
// A PageChannel is a cheap shared handle: copies send into the same channel,
// from any thread. When the page reloads or goes away every channel of it is
// closed and sends fail with ShellError::ChannelClosed; when the last handle
// of a channel is dropped, the page receives what is queued and its channel ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/channel_queue.hpp"
#include "shell/error.hpp"
#include "shell/message_memory.hpp"

namespace shell {

namespace detail {
struct ChannelSender;
class ChannelRegistry;
}  // namespace detail

class PageChannel {
  public:
    // Bytes that may wait for the page in one channel before send waits.
    static constexpr std::size_t kDefaultQueueLimit = 32 * 1024 * 1024;

    // Sends one message; waits while the channel's queue is full, fails once
    // the page is gone or was reloaded.
    std::expected<void, ShellError> send(MessageBuffer message) const;
    // The same for bytes held elsewhere, which are copied into a message buffer.
    std::expected<void, ShellError> send(const std::vector<std::uint8_t>& message) const;

    // A buffer for a message of `size` bytes, to be written whole and sent on this channel: the
    // memory of a message the page has taken when one of that size is kept, else new memory.
    std::expected<MessageBuffer, ShellError> buffer(std::size_t size) const;

    // The channel's token (the page side's `channel.id`).
    const std::string& id() const;

    // The queue, for the asynchronous send (shell/channel_async.hpp).
    detail::ChannelQueue& queue() const;

  private:
    friend class detail::ChannelRegistry;
    explicit PageChannel(std::shared_ptr<detail::ChannelSender> sender);

    std::shared_ptr<detail::ChannelSender> sender_;
};

namespace detail {

// A fresh channel token: 32 bytes from the system's random source, base64url without padding.
std::string new_channel_token();

// The channels of the current page, by token. Creation and the page side run
// on the main thread; lookups of senders come from any thread.
class ChannelRegistry {
  public:
    explicit ChannelRegistry(std::size_t limit = PageChannel::kDefaultQueueLimit);

    // Registers a new channel and returns its token. `on_data` runs whenever the
    // page side should look at the channel again (see ChannelQueue).
    std::string create(std::function<void(const std::string& token)> on_data);

    // The sending side of a registered, still open channel; nullopt for an
    // unknown token or a channel whose senders are all gone already.
    std::optional<PageChannel> sender(std::string_view token);

    // The page side of a registered channel, or nullptr.
    std::shared_ptr<ChannelQueue> queue(std::string_view token) const;

    // The page is gone: every channel is closed and forgotten.
    void close_all();

    // Forgets a finished channel.
    void remove(std::string_view token);

  private:
    struct Entry {
        std::shared_ptr<ChannelQueue> queue;
        std::weak_ptr<ChannelSender> sender;
        bool had_sender = false;
    };

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace detail
}  // namespace shell
