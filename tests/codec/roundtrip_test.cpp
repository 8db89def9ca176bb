// Encoder and decoder together: whatever sequence of images the host captures, the viewer's canvas
// ends up equal to the last one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "codec/split.hpp"
#include "images.hpp"

namespace codec {
namespace {

using testing::TestImage;

// Changes the image the way screens change: filled rectangles (windows, text), a few single
// pixels, now and then a noisy area, and rarely nothing at all.
void mutate(TestImage& image, std::mt19937& random) {
    const auto pick = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    switch (pick(5)) {
        case 0:
            break;
        case 1:
            for (std::uint32_t i = 0, n = 1 + pick(4); i < n; ++i) {
                image.flip(pick(image.width), pick(image.height));
            }
            break;
        case 2: {
            const std::uint32_t x = pick(image.width);
            const std::uint32_t y = pick(image.height);
            image.fill(x, y, 1 + pick(150), 1 + pick(150), static_cast<std::uint32_t>(random()));
            break;
        }
        default: {
            const std::uint32_t x = pick(image.width);
            const std::uint32_t y = pick(image.height);
            const std::uint32_t w = 1 + pick(90);
            const std::uint32_t h = 1 + pick(90);
            for (std::uint32_t row = y; row < y + h && row < image.height; ++row) {
                for (std::uint32_t col = x; col < x + w && col < image.width; ++col) {
                    image.at(col, row)[pick(4)] = static_cast<std::uint8_t>(random());
                }
            }
        }
    }
}

class RoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

// Each step may change the size, force a keyframe, or change content; every produced frame is
// applied (sometimes cut into pieces first, as the host does with oversized frames), and the
// canvas must equal the image after every frame, with the rectangles being the frame's tiles.
TEST_P(RoundTrip, CanvasReproducesTheLastImage) {
    std::mt19937 random(GetParam());
    const auto pick = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    Encoder encoder;
    Decoder decoder;
    std::uint64_t next_seq = 1;
    TestImage image = testing::noise(1 + pick(300), 1 + pick(200), random());
    for (int step = 0; step < 60; ++step) {
        if (pick(10) == 0) {
            image = testing::noise(1 + pick(300), 1 + pick(200), random());
        } else {
            mutate(image, random);
        }
        const bool force = pick(8) == 0;
        auto encoded = encoder.encode(image.width, image.height, image.pixels, force);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
        if (!encoded->has_value()) {
            ASSERT_FALSE(force);
            continue;
        }
        proto::messages::Frame frame = std::move(**encoded);
        ASSERT_EQ(frame.seq, encoder.seq());
        // A small budget makes most frames split into several pieces.
        const std::size_t budget = pick(2) == 0 ? PIECE_BUDGET : 2000 + pick(30000);
        for (const proto::messages::Frame& piece :
             split_frame(std::move(frame), next_seq, budget)) {
            ASSERT_EQ(piece.seq, next_seq);
            ++next_seq;
            auto rects = decoder.apply(piece);
            ASSERT_TRUE(rects.has_value()) << rects.error().message();
            ASSERT_EQ(rects->size(), piece.tiles.size());
            for (std::size_t i = 0; i < piece.tiles.size(); ++i) {
                const auto& tile = piece.tiles[i];
                EXPECT_EQ((*rects)[i], (Rect{tile.x, tile.y, tile.w, tile.h}));
            }
        }
        ASSERT_EQ(decoder.width(), image.width);
        ASSERT_EQ(decoder.height(), image.height);
        ASSERT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels)) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

// Frames with many changed tiles are compressed on several threads, which also bring the stored
// copy up to date; a lost or misplaced tile would show up in the next frame's change test.
TEST(RoundTrip, LargeChangesOnManyThreadsReproduceEveryImage) {
    std::mt19937 random(99);
    Encoder encoder;
    Decoder decoder;
    testing::TestImage image = testing::noise(1280, 720, 100);
    for (int step = 0; step < 12; ++step) {
        const std::uint32_t x = static_cast<std::uint32_t>(random() % 400);
        const std::uint32_t y = static_cast<std::uint32_t>(random() % 200);
        image.fill(x, y, 800, 500, static_cast<std::uint32_t>(random()));
        image.flip(static_cast<std::uint32_t>(random() % 1280),
                   static_cast<std::uint32_t>(random() % 720));
        auto encoded = encoder.encode(image.width, image.height, image.pixels, step % 5 == 4);
        ASSERT_TRUE(encoded.has_value() && encoded->has_value());
        ASSERT_GE((*encoded)->tiles.size(), 48u);
        ASSERT_TRUE(decoder.apply(**encoded).has_value());
        ASSERT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels)) << "step " << step;
    }
}

// Frames encoded from the areas that changed, with either effort, keep the encoder's stored copy
// and the decoder's canvas equal to the image; areas a little larger than the change, as a screen
// source reports them, change nothing.
TEST(RoundTrip, FramesFromChangedAreasReproduceEveryImage) {
    std::mt19937 random(31);
    const auto pick = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    Encoder encoder;
    Decoder decoder;
    testing::TestImage image = testing::noise(700, 400, 32);
    for (int step = 0; step < 80; ++step) {
        std::vector<Rect> areas;
        for (std::uint32_t n = pick(4); n > 0; --n) {
            const Rect area{pick(image.width), pick(image.height), 1 + pick(300), 1 + pick(200)};
            image.fill(area.x, area.y, area.w, area.h, static_cast<std::uint32_t>(random()));
            areas.push_back(Rect{area.x > 5 ? area.x - 5 : 0, area.y, area.w + 10, area.h + 3});
        }
        const Effort effort = pick(2) == 0 ? Effort::Fast : Effort::Dense;
        auto encoded = encoder.encode_changed(image.width, image.height, image.pixels,
                                              step % 17 == 16, areas, effort);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
        if (encoded->has_value()) {
            ASSERT_TRUE(decoder.apply(**encoded).has_value());
        }
        ASSERT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels)) << "step " << step;
        // Nothing was left out: a full comparison finds no difference.
        auto check = encoder.encode(image.width, image.height, image.pixels, false);
        ASSERT_TRUE(check.has_value());
        ASSERT_FALSE(check->has_value()) << "step " << step;
    }
}

}  // namespace
}  // namespace codec
