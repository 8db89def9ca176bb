// Pixel conversion into packed RGBA, over lengths that exercise both the wide steps and the tail.

#include "capture/pixels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace capture::pixels {
namespace {

std::vector<std::uint8_t> source_pixels(std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(PixelsTest, ConversionsReorderChannelsAndMakeEveryPixelOpaque) {
    for (std::size_t count : {0, 1, 3, 4, 5, 8, 17}) {
        const auto source = source_pixels(count);
        std::vector<std::uint8_t> from_bgrx(count * 4, 0xEE);
        std::vector<std::uint8_t> from_rgbx(count * 4, 0xEE);
        bgrx_to_rgba(source.data(), from_bgrx.data(), count);
        rgbx_to_rgba(source.data(), from_rgbx.data(), count);
        for (std::size_t p = 0; p < count; ++p) {
            const std::uint8_t* in = &source[p * 4];
            const std::vector<std::uint8_t> bgrx(from_bgrx.begin() + p * 4,
                                                 from_bgrx.begin() + p * 4 + 4);
            const std::vector<std::uint8_t> rgbx(from_rgbx.begin() + p * 4,
                                                 from_rgbx.begin() + p * 4 + 4);
            EXPECT_EQ(bgrx, (std::vector<std::uint8_t>{in[2], in[1], in[0], 255}))
                << count << " pixels, pixel " << p;
            EXPECT_EQ(rgbx, (std::vector<std::uint8_t>{in[0], in[1], in[2], 255}))
                << count << " pixels, pixel " << p;
        }
    }
}

}  // namespace
}  // namespace capture::pixels
