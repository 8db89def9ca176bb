// Texts another computer sends that reach this side's application.
//
// The host's parting reason and the names in its description are shown on the page and kept in
// the list of computers as they were sent, but nothing bounds them on the wire: a peer can send a
// reason of megabytes. The viewer session cuts each of them with `cut_text` before the application
// sees it, so a text the page shows or the list stores is at most MAX_PEER_TEXT characters plus
// the cut mark. Stateless functions only.
#pragma once

#include <cstddef>
#include <string>

#include "proto/messages.hpp"

namespace peer {

// The most characters (Unicode scalar values) of a peer's text this side keeps.
inline constexpr std::size_t MAX_PEER_TEXT = 1024;

// What replaces the part of a text that was left out.
inline constexpr const char* CUT_MARK = "…";

// `text` unchanged when it holds at most MAX_PEER_TEXT characters; otherwise its first
// MAX_PEER_TEXT characters followed by CUT_MARK. A character is never split.
std::string cut_text(std::string text);

// The description with the computer's, the system's and every monitor's name cut by cut_text.
proto::messages::HostInfo cut_names(proto::messages::HostInfo info);

}  // namespace peer
