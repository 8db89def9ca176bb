// Pixel conversion into packed RGBA, over lengths that exercise both the wide steps and the tail.

#include "capture/pixels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace capture::pixels {
namespace {

// The factor 7 is odd, so values repeat only after 256 bytes. The longest run here is 17 pixels,
// or 68 bytes: all differ and none is 255, so a swapped channel, a shifted pixel or a copied
// fourth byte shows up.
std::vector<std::uint8_t> source_pixels(std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(PixelsTest, ConversionsReorderChannelsAndMakeEveryPixelOpaque) {
    // 17 leaves one pixel over after steps of 4, 8 or 16, and 1 and 3 are too short for a step of
    // four. With 0 the vectors are empty and their data() may be null, so the calls only have to
    // return.
    for (std::size_t count : {0, 1, 3, 4, 5, 8, 17}) {
        const auto source = source_pixels(count);
        // The prefill makes a pixel that was never written visible, since its fourth byte would be
        // 0xEE and not 255.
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
            // The first source pixel is 1, 8, 15, 22, so this expects 15, 8, 1, 255 and the check
            // below expects 1, 8, 15, 255.
            EXPECT_EQ(bgrx, (std::vector<std::uint8_t>{in[2], in[1], in[0], 255}))
                << count << " pixels, pixel " << p;
            EXPECT_EQ(rgbx, (std::vector<std::uint8_t>{in[0], in[1], in[2], 255}))
                << count << " pixels, pixel " << p;
        }
    }
}

TEST(PixelsTest, RowsSkipTheirPaddingAndBottomUpPicturesComeOutUpright) {
    // 3 pixels a row, 16 bytes apart: 4 bytes of padding that must not show.
    constexpr std::uint32_t width = 3;
    constexpr std::uint32_t height = 4;
    constexpr std::size_t stride = 16;
    std::vector<std::uint8_t> source(stride * height, 0xAA);
    for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t column = 0; column < width; ++column) {
            std::uint8_t* pixel = &source[row * stride + column * 4];
            // Each pixel carries its own row and column, so the output tells where it was read
            // from. The constant third byte shows whether the channels were swapped, and 0x77 must
            // give way to 255.
            pixel[0] = static_cast<std::uint8_t>(row);
            pixel[1] = static_cast<std::uint8_t>(column);
            pixel[2] = 0x10;
            pixel[3] = 0x77;
        }
    }
    // A target stride of 0 packs the rows; 20 bytes writes them into a wider picture, whose
    // pixels beside them must stay as they were.
    struct Case {
        Order order;
        bool bottom_up;
        std::size_t target_stride;
    };
    for (const Case c :
         {Case{Order::Bgrx, false, 0}, Case{Order::Bgrx, true, 0}, Case{Order::Rgbx, false, 0},
          Case{Order::Rgbx, true, 0}, Case{Order::Bgrx, false, 20}, Case{Order::Rgbx, true, 20}}) {
        // The test works out the real row length itself: 12 bytes when packed, or 20, which leaves
        // 8 bytes beside the picture. The call below still gets the raw 0, so that its meaning is
        // tested too.
        const std::size_t target_row = c.target_stride == 0 ? width * 4 : c.target_stride;
        std::vector<std::uint8_t> target(target_row * height, 0x55);
        rows_to_rgba(source.data(), stride, width, height, c.order, c.bottom_up, target.data(),
                     c.target_stride);
        for (std::uint32_t row = 0; row < height; ++row) {
            // Bottom-up, target row 0 comes from source row 3 and target row 3 from source row 0.
            const std::uint8_t from =
                static_cast<std::uint8_t>(c.bottom_up ? height - 1 - row : row);
            for (std::uint32_t column = 0; column < width; ++column) {
                const std::uint8_t* got = &target[row * target_row + column * 4];
                const std::vector<std::uint8_t> want =
                    c.order == Order::Bgrx
                        ? std::vector<std::uint8_t>{0x10, static_cast<std::uint8_t>(column), from,
                                                    255}
                        : std::vector<std::uint8_t>{from, static_cast<std::uint8_t>(column), 0x10,
                                                    255};
                EXPECT_EQ(std::vector<std::uint8_t>(got, got + 4), want)
                    << "row " << row << " column " << column << " bottom-up " << c.bottom_up
                    << " target stride " << c.target_stride;
            }
            // Covers bytes 12 to 19 of each row in the wider target, the last row included. For
            // packed rows the loop has nothing to do.
            for (std::size_t byte = width * 4; byte < target_row; ++byte) {
                EXPECT_EQ(target[row * target_row + byte], 0x55)
                    << "row " << row << " byte " << byte << " target stride " << c.target_stride;
            }
        }
    }
}

// An accepted size is stride times height, so row padding counts: 1920x1080 with a stride of 8192
// gives 8192 * 1080. An empty side, or a stride below four bytes a pixel, gives no size.
TEST(PixelsTest, SharedPicturesMustFitWhatADisplayServerCanShare) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t stride;
        std::optional<std::size_t> size;
    };
    // 7679 is one byte short of 1920 * 4. 65536 * 32767 is 2147418112 and still fits a signed
    // 32-bit number, while one more row makes exactly 2^31. The last two rows catch 32-bit
    // arithmetic: 0x40000000 * 4 would wrap to 0 and pass a stride check, and 0xFFFFFFFF squared
    // would wrap to 1.
    const std::vector<Case> cases = {
        {1920, 1080, 7680, 7680 * 1080},
        {1920, 1080, 8192, 8192 * 1080},
        {1, 1, 4, 4},
        {0, 1080, 7680, std::nullopt},
        {1920, 0, 7680, std::nullopt},
        {1920, 1080, 7679, std::nullopt},
        // Sizes are signed 32-bit numbers in the protocols that share buffers.
        {16384, 32767, 65536, std::size_t{65536} * 32767},
        {16384, 32768, 65536, std::nullopt},
        {1, 1, 0x80000000U, std::nullopt},
        {0x40000000U, 1, 0xFFFFFFFFU, std::nullopt},
        {0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shared_picture_size(c.width, c.height, c.stride), c.size)
            << c.width << "x" << c.height << " stride " << c.stride;
    }
}

}  // namespace
}  // namespace capture::pixels
