#include "app/frames.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velto_remote::frames {
namespace {

// How far ahead of the row being copied the canvas is fetched, and the step of those fetches.
constexpr std::uint32_t PREFETCH_ROWS = 4;
constexpr std::uint64_t CACHE_LINE = 64;

// Writes 32-bit words in little-endian order at `at` and returns the position after them.
template <std::size_t N>
std::uint8_t* put_words(std::uint8_t* at, const std::array<std::uint32_t, N>& words) {
    for (const std::uint32_t word : words) {
        *at++ = static_cast<std::uint8_t>(word);
        *at++ = static_cast<std::uint8_t>(word >> 8);
        *at++ = static_cast<std::uint8_t>(word >> 16);
        *at++ = static_cast<std::uint8_t>(word >> 24);
    }
    return at;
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

std::uint64_t message_length(const Canvas& canvas, std::span<const codec::Rect> rects) {
    const std::uint64_t rows = rows_held(canvas);
    std::uint64_t length = HEADER_BYTES;
    for (const codec::Rect& rect : rects) {
        if (inside(rect, canvas.width, rows)) {
            length += RECORD_BYTES + std::uint64_t{rect.w} * rect.h * codec::PIXEL_BYTES;
        }
    }
    return length;
}

void write_message(const Canvas& canvas, std::uint32_t width, std::uint32_t height, bool key,
                   std::span<const codec::Rect> rects, std::span<std::uint8_t> out) {
    const std::uint64_t rows = rows_held(canvas);
    const auto count = static_cast<std::uint32_t>(std::ranges::count_if(
        rects, [&](const codec::Rect& r) { return inside(r, canvas.width, rows); }));
    std::uint8_t* at = put_words<4>(out.data(), {width, height, key ? 1U : 0U, count});

    const std::uint8_t* pixels = canvas.pixels.data();
    const std::uint64_t stride = std::uint64_t{canvas.width} * codec::PIXEL_BYTES;
    for (const codec::Rect& rect : rects) {
        if (!inside(rect, canvas.width, rows)) {
            continue;
        }
        at = put_words<4>(at, {rect.x, rect.y, rect.w, rect.h});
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
            std::memcpy(at, row, row_bytes);
            at += row_bytes;
        }
    }
}

std::vector<std::uint8_t> message(const Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                  bool key, std::span<const codec::Rect> rects) {
    std::vector<std::uint8_t> out(message_length(canvas, rects));
    write_message(canvas, width, height, key, rects, out);
    return out;
}

std::vector<codec::Rect> joined(std::span<const codec::Rect> rects) {
    const auto continues_right = [](const codec::Rect& a, const codec::Rect& b) {
        return a.y == b.y && a.h == b.h && std::uint64_t{a.x} + a.w == b.x;
    };
    const auto continues_below = [](const codec::Rect& a, const codec::Rect& b) {
        return a.x == b.x && a.w == b.w && std::uint64_t{a.y} + a.h == b.y;
    };
    std::vector<codec::Rect> out;
    out.reserve(rects.size());
    for (const codec::Rect& rect : rects) {
        if (rect.w == 0 || rect.h == 0) {
            continue;
        }
        if (!out.empty() && continues_right(out.back(), rect)) {
            out.back().w += rect.w;
        } else if (!out.empty() && continues_below(out.back(), rect)) {
            out.back().h += rect.h;
        } else {
            out.push_back(rect);
        }
        // A row that has grown as wide as the one above it continues that one downwards.
        if (out.size() >= 2 && continues_below(out[out.size() - 2], out.back())) {
            out[out.size() - 2].h += out.back().h;
            out.pop_back();
        }
    }
    return out;
}

std::vector<std::vector<codec::Rect>> parts(std::span<const codec::Rect> rects,
                                            std::uint64_t limit) {
    std::vector<std::vector<codec::Rect>> out(1);
    std::uint64_t filled = 0;
    const auto start_part = [&] {
        if (!out.back().empty()) out.emplace_back();
        filled = 0;
    };
    for (const codec::Rect& rect : rects) {
        const std::uint64_t row_bytes = std::uint64_t{rect.w} * codec::PIXEL_BYTES;
        const std::uint64_t bytes = row_bytes * rect.h;
        if (filled + bytes <= limit) {
            out.back().push_back(rect);
            filled += bytes;
            continue;
        }
        if (bytes <= limit) {
            start_part();
            out.back().push_back(rect);
            filled = bytes;
            continue;
        }
        // Too large for any part: bands of whole rows, each a part of its own.
        const std::uint32_t band =
            static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit / row_bytes, 1, rect.h));
        for (std::uint32_t y = 0; y < rect.h; y += band) {
            start_part();
            const std::uint32_t rows = std::min(band, rect.h - y);
            out.back().push_back(codec::Rect{rect.x, rect.y + y, rect.w, rows});
            filled = row_bytes * rows;
        }
    }
    return out;
}

std::vector<std::uint8_t> message(const codec::Decoder& decoder, std::uint32_t width,
                                  std::uint32_t height, bool key,
                                  std::span<const codec::Rect> rects) {
    return message(canvas_of(decoder), width, height, key, rects);
}

}  // namespace velto_remote::frames
