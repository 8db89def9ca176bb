/*
 * Copies captured pixels into the kept image late, tile by tile. Adding an area clips it,
 * remembers where its pixels are and flags the tiles it touches; asking for tiles finds runs of
 * flagged ones, writes each area's part of them and clears the flags. Areas must all be added
 * before threads start asking for tiles, since adding changes the shared vectors without a lock.
 */
#include "capture/conversion.hpp"

#include <algorithm>

namespace capture {

void Conversion::add(const Area& area, const std::uint8_t* data, std::size_t stride) {
    // Summed in 64 bits so that a large x + w cannot wrap. In an image 1920 wide, x = 1900 with w
    // = 100 is cut to right = 1920.
    const auto right = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{area.x} + area.w, kept_.width));
    const auto bottom = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{area.y} + area.h, kept_.height));
    if (area.w == 0 || area.h == 0 || area.x >= right || area.y >= bottom) return;
    // Rounded up so that partial tiles at the edges count: 1920 × 1080 gives 30 columns and 17
    // rows.
    columns_ = (kept_.width + CONVERSION_TILE - 1) / CONVERSION_TILE;
    const std::uint32_t rows = (kept_.height + CONVERSION_TILE - 1) / CONVERSION_TILE;
    left_.resize(std::size_t{columns_} * rows);
    sources_.push_back({Area{area.x, area.y, right - area.x, bottom - area.y}, data, stride});
    for (std::uint32_t row = area.y / CONVERSION_TILE; row <= (bottom - 1) / CONVERSION_TILE;
         ++row) {
        // right - 1 is the last pixel covered, so an area ending at 128 flags tiles up to 1 and
        // not tile 2.
        std::fill(left_.begin() + std::size_t{row} * columns_ + area.x / CONVERSION_TILE,
                  left_.begin() + std::size_t{row} * columns_ + (right - 1) / CONVERSION_TILE + 1,
                  std::uint8_t{1});
    }
}

void Conversion::tiles(const Area& tiles) {
    if (left_.empty() || tiles.w == 0) return;
    const std::size_t row = tiles.y / CONVERSION_TILE;
    const std::size_t first = row * columns_ + tiles.x / CONVERSION_TILE;
    const std::size_t end = std::min(
        row * columns_ + (std::size_t{tiles.x} + tiles.w - 1) / CONVERSION_TILE + 1, left_.size());
    for (std::size_t index = first; index < end;) {
        if (left_[index] == 0) {
            ++index;
            continue;
        }
        std::size_t run = index + 1;
        while (run < end && left_[run] != 0) ++run;
        convert(index, run);
        index = run;
    }
}

void Conversion::finish() {
    for (std::size_t row = 0; row * columns_ < left_.size(); ++row) {
        tiles(Area{0, static_cast<std::uint32_t>(row) * CONVERSION_TILE, kept_.width,
                   CONVERSION_TILE});
    }
}

// Writes every area's part of the tiles, row by row; an area ends where the image does, so the
// tiles' part of it does too.
void Conversion::convert(std::size_t first, std::size_t end) {
    const auto x = static_cast<std::uint32_t>(first % columns_) * CONVERSION_TILE;
    const auto y = static_cast<std::uint32_t>(first / columns_) * CONVERSION_TILE;
    const std::uint32_t tiles_right = x + static_cast<std::uint32_t>(end - first) * CONVERSION_TILE;
    const std::uint32_t tiles_bottom = y + CONVERSION_TILE;
    const auto convert_run =
        order_ == pixels::Order::Bgrx ? pixels::bgrx_to_rgba : pixels::rgbx_to_rgba;
    // Areas are written in the order they were added, so where two overlap the later one stays.
    for (const Source& source : sources_) {
        const Area& area = source.area;
        const std::uint32_t left = std::max(x, area.x);
        const std::uint32_t right = std::min(tiles_right, area.x + area.w);
        const std::uint32_t top = std::max(y, area.y);
        const std::uint32_t bottom = std::min(tiles_bottom, area.y + area.h);
        if (left >= right || top >= bottom) continue;
        for (std::uint32_t row = top; row < bottom; ++row) {
            convert_run(source.data + std::size_t{row - area.y} * source.stride +
                            std::size_t{left - area.x} * 4,
                        kept_.pixels.data() + (std::size_t{row} * kept_.width + left) * 4,
                        right - left);
        }
    }
    // Cleared only after every area is written. Each flag is a whole byte, so threads can clear
    // neighbouring ones at the same time.
    std::fill(left_.begin() + static_cast<std::ptrdiff_t>(first),
              left_.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
}

}  // namespace capture
