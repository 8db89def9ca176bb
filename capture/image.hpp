// A captured screen image: the screen source's result and the tile encoder's input.
//
// A plain value that owns its pixels. Pixels run row by row from the top-left corner, four bytes a
// pixel in the order red, green, blue, alpha, and rows follow each other with no padding, so
// `pixels` holds exactly width × height × 4 bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace capture {

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const Image&) const = default;
};

}  // namespace capture
