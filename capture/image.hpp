// A captured screen image: what the screen source hands out, and the view through which the host
// reads a picture wherever it lies.
//
// `Image` is a plain value that owns its pixels; `ImageView` borrows them from an image or from
// memory a display server writes into, and is valid for as long as that memory holds the picture.
// Pixels run row by row from the top-left corner, four bytes a pixel in the image's layout, and
// rows follow each other with no padding, so `pixels` holds exactly width × height × 4 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace capture {

// The order of the four bytes of each pixel in memory.
enum class Layout : std::uint8_t {
    // Red, green, blue, alpha.
    Rgba,
    // Blue, green, red and a byte that means nothing: how the X server's 24-bit TrueColor pixels
    // lie in memory on little-endian machines, kept as the server wrote them.
    Bgrx,
};

struct ImageView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Layout layout = Layout::Rgba;
    std::span<const std::uint8_t> pixels;
};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    Layout layout = Layout::Rgba;

    ImageView view() const { return ImageView{width, height, layout, pixels}; }

    bool operator==(const Image&) const = default;
};

}  // namespace capture
