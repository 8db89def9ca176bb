// Texts another computer sends that reach this side's application.
//
// The host's parting reason and the names in its description are shown on the page and kept in
// the list of computers as they were sent, but nothing bounds them on the wire: a peer can send a
// reason of megabytes, or a description of hundreds of thousands of monitors. The viewer session
// cuts each text with `cut_text` and each description with `cut_names` before the application
// sees it, so a text the page shows or the list stores is at most MAX_PEER_TEXT characters plus
// the cut mark, and a description lists at most MAX_MONITORS monitors. A text written into
// another one (the host's end reason, an error naming what the page sent) goes in as a quoted
// literal. Stateless functions only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/messages.hpp"

namespace peer {

// The most characters (Unicode scalar values) of a peer's text this side keeps.
inline constexpr std::size_t MAX_PEER_TEXT = 1024;

// What replaces the part of a text that was left out.
inline constexpr const char* CUT_MARK = "…";

// `text` unchanged when it holds at most MAX_PEER_TEXT characters; otherwise its first
// MAX_PEER_TEXT characters followed by CUT_MARK. A character is never split.
std::string cut_text(std::string text);

// The most monitors of a host's description this side keeps. A desktop has a handful; even a
// video wall driven by one computer stays far below this, while every monitor kept costs the page
// a list entry each time the host describes itself.
inline constexpr std::size_t MAX_MONITORS = 64;

// The description with its first MAX_MONITORS monitors only (the shared index is left as sent),
// and the computer's, the system's and every kept monitor's name cut by cut_text.
proto::messages::HostInfo cut_names(proto::messages::HostInfo info);

// The most characters between the quotes of quote(), escapes counted as written.
inline constexpr std::size_t MAX_QUOTED = MAX_PEER_TEXT;

// `text` as a double-quoted literal: quote and backslash escaped with a backslash; line feed,
// carriage return, tab and NUL as \n, \r, \t and \0; every other control or non-printable
// character as \u{hex}. Bytes that are not UTF-8 read as U+FFFD. A peer's text can be megabytes:
// once MAX_QUOTED characters are written, the rest is left out and marked with CUT_MARK.
std::string quote(std::string_view text);

}  // namespace peer
