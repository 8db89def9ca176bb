// The checks and computations of the input sink that need no display server: which events are
// refused, where a pointer position lands on the desktop, and which key symbol a key stands for.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "input/error.hpp"
#include "proto/messages.hpp"

namespace input {

// Refuses a scroll of more than 50 steps on either axis, and a text longer than 1024 characters
// or holding a control character other than tab and line feed. Every other event passes.
std::expected<void, InputError> validate(const proto::messages::InputEvent& event);

// A position on the desktop, in pixels.
struct DesktopPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const DesktopPoint&) const = default;
};

// Where a pointer position, scaled to 0..65535 over the monitor, lands on the desktop: 0 is the
// monitor's first pixel and 65535 its last. Computed in 64 bits, so no monitor size or origin
// overflows.
DesktopPoint pointer_position(std::uint16_t x, std::uint16_t y,
                              const proto::messages::Geometry& monitor);

// The X key symbol of a named key; function keys exist from F1 to F12.
std::expected<std::uint32_t, InputError> named_keysym(const proto::messages::NamedKey& key);

// The X key symbol that types a character. Line feed types Return, as a typist would expect.
std::uint32_t character_keysym(char32_t character);

// The characters of UTF-8 text; each byte that is not part of a well-formed sequence counts as
// one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

}  // namespace input
