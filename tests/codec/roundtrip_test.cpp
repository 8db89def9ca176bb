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

// The display server's layout: blue, green, red and a byte that means nothing, which the
// pictures here fill with noise that changes on its own. An encoder fed such pictures must send
// exactly the frames that one fed their RGBA conversion sends, step for step, whether it compares
// everything or only changed areas, on one thread or several, with either effort; a change of the
// unused byte alone is no change.
TEST(RoundTrip, PicturesInTheServersLayoutGiveTheFramesOfTheirRgbaConversion) {
    enum class Step { Areas, Whole, Unused, Key, Wide };
    struct Case {
        const char* what;
        std::uint32_t width;
        std::uint32_t height;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"changed areas", 195, 130, {Step::Areas, Step::Unused, Step::Areas, Step::Areas}},
        {"whole comparison", 131, 67, {Step::Whole, Step::Unused, Step::Whole, Step::Whole}},
        {"unused byte only", 64, 64, {Step::Unused, Step::Unused}},
        {"forced keyframes", 100, 70, {Step::Areas, Step::Key, Step::Unused, Step::Key}},
        {"many tiles on several threads",
         1100,
         650,
         {Step::Wide, Step::Wide, Step::Unused, Step::Wide, Step::Areas}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(7);
        const auto pick = [&](std::uint32_t bound) {
            return static_cast<std::uint32_t>(random() % bound);
        };
        testing::TestImage rgba = testing::noise(c.width, c.height, 5);
        std::vector<std::uint8_t> bgrx(rgba.pixels.size());
        // Writes the BGRX picture of `rgba` with fresh noise in every unused byte, and sets
        // alpha to 255 as the conversion does.
        const auto convert = [&] {
            for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
                rgba.pixels[i + 3] = 255;
                bgrx[i] = rgba.pixels[i + 2];
                bgrx[i + 1] = rgba.pixels[i + 1];
                bgrx[i + 2] = rgba.pixels[i];
                bgrx[i + 3] = static_cast<std::uint8_t>(random());
            }
        };
        Encoder plain;
        Encoder reordering;
        Decoder decoder;
        convert();
        const auto encode_both = [&](bool key, const std::vector<Rect>* areas, Effort effort) {
            const Picture server{c.width, c.height, Layout::Bgrx, bgrx};
            auto want =
                areas != nullptr
                    ? plain.encode_changed(c.width, c.height, rgba.pixels, key, *areas, effort)
                    : plain.encode(c.width, c.height, rgba.pixels, key, effort);
            auto got = areas != nullptr ? reordering.encode_changed(server, key, *areas, effort)
                                        : reordering.encode(server, key, effort);
            ASSERT_TRUE(want.has_value() && got.has_value());
            ASSERT_EQ(want->has_value(), got->has_value());
            if (!got->has_value()) return;
            EXPECT_TRUE(**want == **got);
            ASSERT_TRUE(decoder.apply(**got).has_value());
        };
        ASSERT_NO_FATAL_FAILURE(encode_both(false, nullptr, Effort::Fast));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Effort effort = i % 2 == 0 ? Effort::Fast : Effort::Dense;
            std::vector<Rect> areas;
            switch (c.steps[i]) {
                case Step::Areas:
                case Step::Whole:
                case Step::Key:
                    for (int n = 0; n < 3; ++n) {
                        const Rect area{pick(c.width), pick(c.height), 1 + pick(90), 1 + pick(70)};
                        rgba.fill(area.x, area.y, area.w, area.h,
                                  static_cast<std::uint32_t>(random()));
                        areas.push_back(area);
                    }
                    break;
                case Step::Wide:
                    rgba.fill(pick(200), pick(100), 800, 500, static_cast<std::uint32_t>(random()));
                    break;
                case Step::Unused:
                    break;
            }
            convert();
            const bool key = c.steps[i] == Step::Key;
            ASSERT_NO_FATAL_FAILURE(
                encode_both(key, c.steps[i] == Step::Areas ? &areas : nullptr, effort));
            ASSERT_TRUE(std::ranges::equal(decoder.canvas(), rgba.pixels));
        }
    }
}

}  // namespace
}  // namespace codec
