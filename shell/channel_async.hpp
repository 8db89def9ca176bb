// Sending on a page channel from a Boost.Asio coroutine: like
// PageChannel::send, but a full queue suspends the coroutine instead of
// blocking its thread. Kept apart from channel.hpp so that only coroutine
// code pulls in Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <vector>

#include "shell/channel.hpp"

namespace shell {

// Sends one message; resumes once it is queued, or with ChannelClosed when the
// page is gone or was reloaded.
boost::asio::awaitable<std::expected<void, ShellError>> async_send(PageChannel channel,
                                                                   MessageBuffer message);
// The same for bytes held elsewhere, which are copied into a message buffer first.
boost::asio::awaitable<std::expected<void, ShellError>> async_send(
    PageChannel channel, std::vector<std::uint8_t> message);

}  // namespace shell
