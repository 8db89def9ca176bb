/*
 * Moves the pixels of one tile between a full image and a tightly packed buffer, one memcpy a row.
 * copy_tile allocates the buffer and leaves the copying to pack_tile; unpack_tile is the same walk
 * in the other direction.
 */
#include "codec/tile.hpp"

#include <cassert>
#include <cstring>

namespace codec {

void pack_tile(const std::uint8_t* pixels, std::uint32_t width, const Rect& tile,
               std::uint8_t* out) {
    const std::size_t row_bytes = std::size_t{tile.w} * PIXEL_BYTES;
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    // For a 36 × 36 tile at 64,64 in an image 100 wide, the stride is 400 bytes, the first row
    // starts at byte 64 × 400 + 64 × 4 = 25856 and each row copies 144 bytes.
    const std::uint8_t* src =
        pixels + std::size_t{tile.y} * stride + std::size_t{tile.x} * PIXEL_BYTES;
    for (std::uint32_t row = 0; row < tile.h; ++row) {
        std::memcpy(out, src, row_bytes);
        out += row_bytes;
        src += stride;
    }
}

void unpack_tile(const std::uint8_t* packed, const Rect& tile, std::uint8_t* pixels,
                 std::uint32_t width) {
    const std::size_t row_bytes = std::size_t{tile.w} * PIXEL_BYTES;
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    std::uint8_t* dst = pixels + std::size_t{tile.y} * stride + std::size_t{tile.x} * PIXEL_BYTES;
    for (std::uint32_t row = 0; row < tile.h; ++row) {
        std::memcpy(dst, packed, row_bytes);
        packed += row_bytes;
        dst += stride;
    }
}

std::vector<std::uint8_t> copy_tile(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                    const Rect& tile) {
    // Checked apart from the buffer length below, because a tile past the right edge can still end
    // inside the buffer and would then pick up pixels of the next row.
    assert(std::uint64_t{tile.x} + tile.w <= width);
    assert((std::uint64_t{tile.y} + tile.h) * width * PIXEL_BYTES <= pixels.size());
    std::vector<std::uint8_t> out(std::size_t{tile.w} * tile.h * PIXEL_BYTES);
    pack_tile(pixels.data(), width, tile, out.data());
    return out;
}

}  // namespace codec
