// What the window and its web-process extension (shell/extension) say to each
// other about page channels. Each message of a channel travels as one user
// message to the page: the channel's token and the message's length as its
// parameters and, unless the message is empty, the channel's memfd, whose
// first bytes are the message's (see shell/message_memory.hpp). The extension answers each with a
// boolean: true when the page's channel took the message, false when the page no longer has that
// channel (it was reloaded or went away), which closes the channel. When the last sender of a
// channel is gone the window says so once, so that the page forgets the channel. Both sides run on
// their process's main thread.
#pragma once

#include <string_view>

namespace shell::detail {

// A channel message; parameters "(st)" (the token, the length), the memfd in the fd list.
inline constexpr std::string_view kChannelMessage = "velto.channel.message";
// The channel has ended; parameters "(st)" (the token, 0).
inline constexpr std::string_view kChannelEnd = "velto.channel.end";
// The bridge's functions (on window.__veltoIpc) that the extension calls:
// receive(token, ArrayBuffer) → whether the page has that channel; end(token);
// buffer(token, size) → an ArrayBuffer of that size for the channel's next message.
inline constexpr std::string_view kBridgeReceive = "receive";
inline constexpr std::string_view kBridgeBuffer = "buffer";
inline constexpr std::string_view kBridgeEnd = "end";

}  // namespace shell::detail
