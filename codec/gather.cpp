#include "codec/gather.hpp"

#include <cstring>

namespace codec {
namespace {

using Lanes = std::uint8_t __attribute__((vector_size(16)));
using Words = std::uint64_t __attribute__((vector_size(32)));
using Wide = std::uint8_t __attribute__((vector_size(32)));

// Built for several instruction sets and picked at load time: the byte shuffle is one instruction
// from SSSE3 on, so reordering a tile costs little more than copying it. ThreadSanitizer's runtime
// is not ready when the loader runs the resolver that picks the clone (the program dies at load),
// so its builds have the one default version.
#if defined(__SANITIZE_THREAD__)
#define VELTO_GATHER_CLONES
#else
#define VELTO_GATHER_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#endif

// A tile's rows lie a whole picture row apart, a pattern the processor does not fetch ahead by
// itself, and a picture just written by the display server is in no cache of ours: each row would
// wait for memory. So the rows this many ahead are asked for while a row is reordered; measured
// on a whole-screen repaint, that took about a fifth off the host's CPU time (2 to 12 rows ahead
// all did about as well).
constexpr std::uint32_t AHEAD = 6;
// Bytes the processor fetches at a time.
constexpr std::size_t CACHE_LINE = 64;

// One row of `count` blue, green, red, unused pixels as red, green, blue, 255. Built into each
// version of bgrx_tile, so that the AVX2 one reorders 32 bytes a step and a tile costs one pick
// of the version instead of one a row.
inline __attribute__((always_inline)) void bgrx_row(const std::uint8_t* source,
                                                    std::uint8_t* target, std::size_t count) {
    const Lanes order = {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15};
    const Lanes alpha = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    const Wide wide_order = {2,  1,  0,  3,  6,  5,  4,  7,  10, 9,  8,  11, 14, 13, 12, 15,
                             18, 17, 16, 19, 22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31};
    const Wide wide_alpha = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                             0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Wide lanes;
        std::memcpy(&lanes, source + i * 4, sizeof lanes);
        lanes = __builtin_shuffle(lanes, wide_order) | wide_alpha;
        std::memcpy(target + i * 4, &lanes, sizeof lanes);
    }
    for (; i + 4 <= count; i += 4) {
        Lanes lanes;
        std::memcpy(&lanes, source + i * 4, sizeof lanes);
        lanes = __builtin_shuffle(lanes, order) | alpha;
        std::memcpy(target + i * 4, &lanes, sizeof lanes);
    }
    for (; i < count; ++i) {
        target[i * 4] = source[i * 4 + 2];
        target[i * 4 + 1] = source[i * 4 + 1];
        target[i * 4 + 2] = source[i * 4];
        target[i * 4 + 3] = 255;
    }
}

// A tile `w` × `h` of blue, green, red, unused pixels, rows `stride` bytes apart at `source`, as
// packed rows of red, green, blue, 255 at `target`.
VELTO_GATHER_CLONES void bgrx_tile(const std::uint8_t* source, std::size_t stride, std::uint32_t w,
                                   std::uint32_t h, std::uint8_t* target) {
    const std::size_t row_bytes = std::size_t{w} * 4;
    for (std::uint32_t row = 0; row < h; ++row) {
        if (row + AHEAD < h) {
            const std::uint8_t* later = source + AHEAD * stride;
            for (std::size_t line = 0; line < row_bytes; line += CACHE_LINE) {
                __builtin_prefetch(later + line);
            }
        }
        bgrx_row(source, target, w);
        target += row_bytes;
        source += stride;
    }
}

// Whether two runs of blue, green, red, unused pixels agree in every byte but the unused ones.
VELTO_GATHER_CLONES bool same_bgrx(const std::uint8_t* a, const std::uint8_t* b,
                                   std::size_t bytes) {
    constexpr std::uint64_t COLOUR = 0x00FFFFFF00FFFFFFULL;
    const Words colour = {COLOUR, COLOUR, COLOUR, COLOUR};
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        Words a0, a1, b0, b1;
        std::memcpy(&a0, a + i, 32);
        std::memcpy(&a1, a + i + 32, 32);
        std::memcpy(&b0, b + i, 32);
        std::memcpy(&b1, b + i + 32, 32);
        const Words differ = ((a0 ^ b0) | (a1 ^ b1)) & colour;
        if ((differ[0] | differ[1] | differ[2] | differ[3]) != 0) return false;
    }
    for (; i < bytes; i += 4) {
        std::uint32_t x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        if (((x ^ y) & 0x00FFFFFFU) != 0) return false;
    }
    return true;
}

}  // namespace

void gather_tile(const Picture& picture, const Rect& tile, std::uint8_t* out) {
    if (picture.layout == Layout::Rgba) {
        pack_tile(picture.pixels.data(), picture.width, tile, out);
        return;
    }
    const std::size_t stride = std::size_t{picture.width} * PIXEL_BYTES;
    const std::uint8_t* src =
        picture.pixels.data() + std::size_t{tile.y} * stride + std::size_t{tile.x} * PIXEL_BYTES;
    bgrx_tile(src, stride, tile.w, tile.h, out);
}

bool same_pixels(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes, Layout layout) {
    if (layout == Layout::Rgba) return std::memcmp(a, b, bytes) == 0;
    return same_bgrx(a, b, bytes);
}

void copy_tile_rows(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width,
                    const Rect& tile) {
    const std::size_t row_bytes = std::size_t{tile.w} * PIXEL_BYTES;
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    const std::size_t start = std::size_t{tile.y} * stride + std::size_t{tile.x} * PIXEL_BYTES;
    for (std::uint32_t row = 0; row < tile.h; ++row) {
        std::memcpy(to + start + row * stride, from + start + row * stride, row_bytes);
    }
}

}  // namespace codec
