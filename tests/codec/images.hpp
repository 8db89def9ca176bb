// Image helpers for the codec tests: seeded noise, flat fills and single-pixel edits.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "codec/tile.hpp"

namespace codec::testing {

struct TestImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return pixels.data() + (std::size_t{y} * width + x) * PIXEL_BYTES;
    }
    // Flips every bit of one pixel, so it differs from whatever it was.
    void flip(std::uint32_t x, std::uint32_t y) {
        for (std::size_t i = 0; i < PIXEL_BYTES; ++i) {
            at(x, y)[i] ^= 0xFF;
        }
    }
    // Fills a rectangle, clipped to the image, with one colour.
    void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
              std::uint32_t rgba) {
        for (std::uint32_t row = y; row < y + h && row < height; ++row) {
            for (std::uint32_t col = x; col < x + w && col < width; ++col) {
                std::uint8_t* p = at(col, row);
                p[0] = static_cast<std::uint8_t>(rgba >> 24);
                p[1] = static_cast<std::uint8_t>(rgba >> 16);
                p[2] = static_cast<std::uint8_t>(rgba >> 8);
                p[3] = static_cast<std::uint8_t>(rgba);
            }
        }
    }
};

inline TestImage flat(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0x40) {
    return {width, height, std::vector<std::uint8_t>(image_bytes(width, height), value)};
}

inline TestImage noise(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    TestImage image = flat(width, height);
    std::mt19937_64 random(seed);
    std::size_t i = 0;
    for (; i + 8 <= image.pixels.size(); i += 8) {
        const std::uint64_t word = random();
        for (std::size_t b = 0; b < 8; ++b) {
            image.pixels[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    for (; i < image.pixels.size(); ++i) {
        image.pixels[i] = static_cast<std::uint8_t>(random());
    }
    return image;
}

}  // namespace codec::testing
