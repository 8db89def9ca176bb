// Reading the encoder's input tile by tile in whatever layout its pixels have: gathering a tile
// as the packed RGBA that goes out, comparing pixels, and keeping a tile's pixels as they came.
//
// Plain functions on the caller's memory; the encoder calls them from its threads, each on its
// own tiles. Tiles must lie inside their picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/picture.hpp"
#include "codec/tile.hpp"

namespace codec {

// Writes the tile of `picture` into `out` as packed RGBA rows, w × 4 bytes each: the reordering
// happens on the way, so a picture in the display server's layout is read once and the converted
// pixels are written only into `out`, a tile's worth of memory that stays in the cache.
void gather_tile(const Picture& picture, const Rect& tile, std::uint8_t* out);

// Whether `bytes` bytes (whole pixels) at `a` and at `b`, both in `layout`, show the same pixels.
// In Bgrx the unused byte does not count.
bool same_pixels(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes, Layout layout);

// Copies the tile's rows, unchanged, from one picture `width` pixels wide into another as wide.
void copy_tile_rows(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width,
                    const Rect& tile);

}  // namespace codec
