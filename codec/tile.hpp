// The tile grid shared by the encoder and the decoder.
//
// An image is cut into 64 × 64 tiles anchored at its top-left corner; only the right-most column
// and the bottom row can be smaller. Tiles are visited row-major, and that order is the order of a
// frame's tiles and of the decoder's changed rectangles. Pixels are 4 bytes each and rows are
// tightly packed; the functions here never look inside a pixel (reordering a display server's
// pixels as tiles are gathered is codec/gather.hpp's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace codec {

// Side of a full tile, in pixels.
inline constexpr std::uint32_t TILE_SIDE = 64;
// Largest accepted width and height, in pixels.
inline constexpr std::uint32_t MAX_SIDE = 16384;
// Bytes per pixel.
inline constexpr std::size_t PIXEL_BYTES = 4;
// Raw bytes of a full tile.
inline constexpr std::size_t MAX_TILE_BYTES = std::size_t{TILE_SIDE} * TILE_SIDE * PIXEL_BYTES;

// A tile's area in image pixels; the decoder reports applied tiles as these.
struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const Rect&) const = default;
};

// True when width and height are each 1 to MAX_SIDE.
constexpr bool valid_size(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && width <= MAX_SIDE && height >= 1 && height <= MAX_SIDE;
}

// Byte length of a width × height image, in 64 bits so no size can overflow it.
constexpr std::uint64_t image_bytes(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height * PIXEL_BYTES;
}

// Number of tiles along a side of `length` pixels.
constexpr std::uint32_t tiles_along(std::uint32_t length) {
    return length / TILE_SIDE + (length % TILE_SIDE != 0 ? 1 : 0);
}

// The tile's rows out of an image `width` pixels wide, each w × 4 bytes, packed top to bottom.
// The tile must lie inside the image.
std::vector<std::uint8_t> copy_tile(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                    const Rect& tile);

// copy_tile into a caller's buffer of at least w × h × 4 bytes.
void pack_tile(const std::uint8_t* pixels, std::uint32_t width, const Rect& tile,
               std::uint8_t* out);

// The reverse of pack_tile: writes packed rows into an image `width` pixels wide.
void unpack_tile(const std::uint8_t* packed, const Rect& tile, std::uint8_t* pixels,
                 std::uint32_t width);

}  // namespace codec
