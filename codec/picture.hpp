// The encoder's input: a picture's size, its rows and the byte layout of its pixels.
//
// A view that borrows the caller's pixels for one call of the encoder and owns nothing. Rows run
// from the top-left corner, width × 4 bytes each with no padding. Whatever the layout, the tiles
// the encoder sends carry red, green, blue, alpha: a picture in the display server's own layout
// is reordered while each tile is gathered, so the caller never writes a converted copy of it.
#pragma once

#include <cstdint>
#include <span>

namespace codec {

// The order of the four bytes of each pixel in memory.
enum class Layout : std::uint8_t {
    // Red, green, blue, alpha: sent exactly as they are.
    Rgba,
    // Blue, green, red and a byte that means nothing (the X server's 24-bit TrueColor on
    // little-endian machines): sent reordered with alpha 255. Two pixels
    // that differ only in the unused byte are the same pixel.
    Bgrx,
};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Layout layout = Layout::Rgba;
    std::span<const std::uint8_t> pixels;
};

}  // namespace codec
