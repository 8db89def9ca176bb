// The program's logo as an RGBA raster of any square size: two rings side by
// side joined by a short bar, in the brand blue on a transparent ground. The
// shapes are given on a 32 × 32 grid; the window icon is their 32 × 32
// drawing, and the icons installed into the desktop's icon theme are drawn
// from the same shapes at their own sizes. Plain constant data, no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velto_remote::logo {

inline constexpr std::uint32_t kWindowIconSize = 32;

// Draws the logo into `rgba` (size × size pixels, 4 bytes each, rows top to
// bottom; the caller gives exactly that many bytes). Each pixel is the share
// of `samples` × `samples` points inside a shape; one sample a pixel gives
// hard edges, more smooth them.
constexpr void draw(std::span<std::uint8_t> rgba, std::uint32_t size, std::uint32_t samples) {
    // A point of the 32-unit grid is compared in units of 1 / (2 · samples · size), so that every
    // sample's centre is a whole number and no floating point is needed.
    const std::int64_t unit = 2 * static_cast<std::int64_t>(samples) * size;
    const auto at = [&](std::uint32_t pixel, std::uint32_t sample) {
        return 32 * (2 * static_cast<std::int64_t>(samples) * pixel + 2 * sample + 1);
    };
    const auto ring = [&](std::int64_t x, std::int64_t y, std::int64_t centre_x) {
        const std::int64_t dx = x - centre_x * unit;
        const std::int64_t dy = y - 16 * unit;
        // Inner radius 4.75, outer 7, compared as sixteen times the squares.
        const std::int64_t d2 = 16 * (dx * dx + dy * dy);
        return d2 <= 28 * 28 * unit * unit && d2 >= 19 * 19 * unit * unit;
    };
    const auto bar = [&](std::int64_t x, std::int64_t y) {
        return y >= 15 * unit && y < 17 * unit && x >= 11 * unit && x < 21 * unit;
    };
    for (std::uint32_t py = 0; py < size; ++py) {
        for (std::uint32_t px = 0; px < size; ++px) {
            std::uint32_t inside = 0;
            for (std::uint32_t sy = 0; sy < samples; ++sy) {
                for (std::uint32_t sx = 0; sx < samples; ++sx) {
                    const std::int64_t x = at(px, sx);
                    const std::int64_t y = at(py, sy);
                    inside += ring(x, y, 10) || ring(x, y, 22) || bar(x, y) ? 1 : 0;
                }
            }
            const std::size_t i = (static_cast<std::size_t>(py) * size + px) * 4;
            const std::uint32_t all = samples * samples;
            rgba[i + 0] = inside != 0 ? 0x25 : 0;
            rgba[i + 1] = inside != 0 ? 0x63 : 0;
            rgba[i + 2] = inside != 0 ? 0xeb : 0;
            rgba[i + 3] = static_cast<std::uint8_t>((inside * 255 + all / 2) / all);
        }
    }
}

// The window icon: the logo at 32 × 32 with one sample a pixel.
constexpr std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon() {
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> rgba{};
    draw(rgba, kWindowIconSize, 1);
    return rgba;
}

}  // namespace velto_remote::logo
