#include "app/frames.hpp"

#include <algorithm>
#include <array>

namespace velto_remote::frames {
namespace {

// How far ahead of the row being copied the canvas is fetched, and the step of those fetches.
constexpr std::uint32_t PREFETCH_ROWS = 4;
constexpr std::uint64_t CACHE_LINE = 64;

// Appends 32-bit words in little-endian order.
template <std::size_t N>
void append_words(std::vector<std::uint8_t>& out, const std::array<std::uint32_t, N>& words) {
    std::array<std::uint8_t, N * 4> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i * 4] = static_cast<std::uint8_t>(words[i]);
        bytes[i * 4 + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        bytes[i * 4 + 2] = static_cast<std::uint8_t>(words[i] >> 16);
        bytes[i * 4 + 3] = static_cast<std::uint8_t>(words[i] >> 24);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Rows the pixel span really holds, so a canvas whose size and bytes disagree is never read past
// its end.
std::uint64_t rows_held(const Canvas& canvas) {
    if (canvas.width == 0) {
        return 0;
    }
    const std::uint64_t row_bytes = std::uint64_t{canvas.width} * codec::PIXEL_BYTES;
    return std::min<std::uint64_t>(canvas.height, canvas.pixels.size() / row_bytes);
}

bool inside(const codec::Rect& rect, std::uint64_t canvas_width, std::uint64_t canvas_rows) {
    return std::uint64_t{rect.x} + rect.w <= canvas_width &&
           std::uint64_t{rect.y} + rect.h <= canvas_rows;
}

}  // namespace

std::vector<std::uint8_t> message(const Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                  bool key, std::span<const codec::Rect> rects) {
    const std::uint64_t rows = rows_held(canvas);

    std::uint64_t length = HEADER_BYTES;
    std::uint32_t count = 0;
    for (const codec::Rect& rect : rects) {
        if (inside(rect, canvas.width, rows)) {
            length += RECORD_BYTES + std::uint64_t{rect.w} * rect.h * codec::PIXEL_BYTES;
            ++count;
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(length);
    append_words<4>(out, {width, height, key ? 1U : 0U, count});

    const std::uint8_t* pixels = canvas.pixels.data();
    const std::uint64_t stride = std::uint64_t{canvas.width} * codec::PIXEL_BYTES;
    for (const codec::Rect& rect : rects) {
        if (!inside(rect, canvas.width, rows)) {
            continue;
        }
        append_words<4>(out, {rect.x, rect.y, rect.w, rect.h});
        const std::uint64_t row_bytes = std::uint64_t{rect.w} * codec::PIXEL_BYTES;
        if (row_bytes == 0 || rect.h == 0) {
            continue;
        }
        const std::uint8_t* row =
            pixels + rect.y * stride + std::uint64_t{rect.x} * codec::PIXEL_BYTES;
        for (std::uint32_t r = 0; r < rect.h; ++r, row += stride) {
            // Each row of a tile lies on another memory page, where the processor's own
            // prefetching stops; asking a few rows ahead (never past the rectangle) keeps the
            // copies from waiting on memory.
            if (r + PREFETCH_ROWS < rect.h) {
                const std::uint8_t* ahead = row + PREFETCH_ROWS * stride;
                for (std::uint64_t line = 0; line < row_bytes; line += CACHE_LINE) {
                    __builtin_prefetch(ahead + line);
                }
            }
            out.insert(out.end(), row, row + row_bytes);
        }
    }
    return out;
}

std::vector<std::uint8_t> message(const codec::Decoder& decoder, std::uint32_t width,
                                  std::uint32_t height, bool key,
                                  std::span<const codec::Rect> rects) {
    return message(Canvas{decoder.canvas(), decoder.width(), decoder.height()}, width, height, key,
                   rects);
}

}  // namespace velto_remote::frames
