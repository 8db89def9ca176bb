/*
 * Checks which tiles an encoder sends, how it numbers frames and what bytes it puts in them. Many
 * tests follow one path: build an image from a fixed seed, encode it once so that the encoder
 * holds a copy, edit pixels, then encode again and compare the rectangles sent with the expected
 * ones. That first encode matters, because a new encoder starts with a keyframe and only later
 * frames show what the change test found. Other tests unpack tile data with LZ4 directly, feed a
 * decoder, or set two encoders side by side on the same images.
 */
#include "codec/encoder.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "codec/decoder.hpp"
#include "images.hpp"
#include "proto/envelope.hpp"

namespace codec {
namespace {

using testing::flat;
using testing::noise;
using testing::TestImage;

// Keeps the order of the tiles in the frame, so comparing the result with a list checks the
// row-major order as well as which tiles were sent.
std::vector<Rect> rects_of(const proto::messages::Frame& frame) {
    std::vector<Rect> rects;
    for (const auto& tile : frame.tiles) {
        rects.push_back({tile.x, tile.y, tile.w, tile.h});
    }
    return rects;
}

// The result has two layers: the outer one holds an error, the inner one is empty when there was
// nothing to send. GoogleTest's fatal ASSERT macros need a function returning void, hence EXPECT
// here. Use it only where a frame must come out; a test that allows for no frame calls the encoder
// itself.
proto::messages::Frame must_encode(Encoder& encoder, const TestImage& image, bool force = false) {
    auto result = encoder.encode(image.width, image.height, image.pixels, force);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->has_value()) << "no frame";
    return std::move(**result);
}

struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SizeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height;
}

class EncodeSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EncodeSize, AcceptsOneTo16384OnEachSide) {
    const SizeCase c = GetParam();
    // The buffer is sized for the given dimensions even when they are bad, so the expected refusal
    // is about the size and not about the buffer length.
    const std::vector<std::uint8_t> pixels(image_bytes(c.width, c.height));
    Encoder encoder;
    auto result = encoder.encode(c.width, c.height, pixels, false);
    if (c.accepted) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        // A new encoder's first frame covers the whole grid: 16384x1 is 256 tiles by 1, and 1x1 is
        // a single tile. The cast widens the product before the multiplication.
        EXPECT_EQ((*result)->tiles.size(),
                  std::size_t{tiles_along(c.width)} * tiles_along(c.height));
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodecError(CodecError::BadSize{c.width, c.height}));
        EXPECT_EQ(result.error().message(),
                  "bad frame size " + std::to_string(c.width) + "x" + std::to_string(c.height));
    }
}

// Each refused case breaks one side only and leaves the other valid, so both sides are checked
// separately at 0 and at 16385. The accepted long cases are one pixel thick, which keeps the
// buffers small: 16384 pixels of 4 bytes are 65536 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodeSize,
                         ::testing::Values(SizeCase{0, 10, false}, SizeCase{10, 0, false},
                                           SizeCase{1, 16385, false}, SizeCase{16385, 1, false},
                                           SizeCase{16384, 1, true}, SizeCase{1, 16384, true},
                                           SizeCase{1, 1, true}),
                         [](const auto& info) {
                             // Test name suffixes must be unique and may hold only letters, digits
                             // and underscores, so the two sides are joined with an x, as in
                             // 16384x1.
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(Encoder, RefusesABufferOfTheWrongLengthAndKeepsItsState) {
    Encoder encoder;
    const TestImage image = noise(100, 70, 1);
    must_encode(encoder, image);
    // One byte too few and one too many, 27999 and 28001, so a check for only a minimum or only a
    // maximum length would fail here.
    for (const std::size_t length : {image.pixels.size() - 1, image.pixels.size() + 1}) {
        const std::vector<std::uint8_t> wrong(length);
        auto result = encoder.encode(100, 70, wrong, false);
        ASSERT_FALSE(result.has_value());
        // 100 * 70 pixels of 4 bytes make the expected 28000.
        EXPECT_EQ(result.error(), CodecError(CodecError::BufferSize{length, 28000}));
        EXPECT_EQ(result.error().message(),
                  "pixel buffer is " + std::to_string(length) + " bytes, expected 28000");
    }
    // Getting no frame for the first image proves that the stored copy survived. Had a refused
    // buffer of zeros replaced it, the noise would now count as changed. The sequence number
    // staying at 1 shows that refusals use up no number either.
    auto again = encoder.encode(100, 70, image.pixels, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(encoder.seq(), 1u);
}

// 100 splits into 64 + 36 and 70 into 64 + 6, so the right and bottom tiles are cut to the image
// instead of being padded to 64.
TEST(Encoder, CutsA100By70ImageIntoFourTilesRowMajor) {
    Encoder encoder;
    const proto::messages::Frame frame = must_encode(encoder, noise(100, 70, 2));
    EXPECT_EQ(
        rects_of(frame),
        (std::vector<Rect>{{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}}));
}

TEST(Encoder, CutsA1920By1080ImageIntoThirtyBySeventeenTiles) {
    Encoder encoder;
    const proto::messages::Frame frame = must_encode(encoder, flat(1920, 1080));
    // 1920 is exactly 30 tiles of 64, while 1080 is 16 * 64 + 56 and needs a 17th row. The count
    // must be fatal, since the loop below indexes the tiles.
    ASSERT_EQ(frame.tiles.size(), 30u * 17u);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < 1080; y += 64) {
        for (std::uint32_t x = 0; x < 1920; x += 64, ++i) {
            // Only the last row, starting at 1024, is short: 1080 - 1024 = 56. The index runs
            // along x first, which is what makes this a check of row-major order.
            const Rect expected{x, y, 64, y == 1024 ? 56u : 64u};
            EXPECT_EQ(
                (Rect{frame.tiles[i].x, frame.tiles[i].y, frame.tiles[i].w, frame.tiles[i].h}),
                expected);
        }
    }
}

TEST(Encoder, TileDataIsTheRawLz4BlockOfThePackedRows) {
    Encoder encoder;
    const TestImage image = noise(100, 70, 3);
    const proto::messages::Frame frame = must_encode(encoder, image);
    for (const auto& tile : frame.tiles) {
        const Rect rect{tile.x, tile.y, tile.w, tile.h};
        const std::vector<std::uint8_t> expected = copy_tile(image.pixels, image.width, rect);
        std::vector<std::uint8_t> raw(expected.size());
        // The tile data goes to LZ4 as it stands, so a length prefix or frame header in front of
        // the block would break this. The output size is not stored with the block and has to come
        // from the rectangle: the corner tile of 36x6 unpacks to 864 bytes.
        const int produced = LZ4_decompress_safe(
            reinterpret_cast<const char*>(tile.data.data()), reinterpret_cast<char*>(raw.data()),
            static_cast<int>(tile.data.size()), static_cast<int>(raw.size()));
        // LZ4 returns the number of bytes written, or a negative number for a malformed block.
        // Comparing it with the full size catches a block that ends early, before the contents are
        // compared.
        ASSERT_EQ(produced, static_cast<int>(raw.size()));
        EXPECT_EQ(raw, expected);
    }
}

TEST(Encoder, NumbersProducedFramesOnly) {
    Encoder encoder;
    TestImage image = noise(200, 100, 4);
    const proto::messages::Frame first = must_encode(encoder, image);
    EXPECT_TRUE(first.key);
    EXPECT_EQ(first.seq, 1u);
    // 200 pixels need 4 columns and 100 need 2 rows, which makes 8 tiles.
    EXPECT_EQ(first.tiles.size(), 8u);

    auto unchanged = encoder.encode(200, 100, image.pixels, false);
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_FALSE(unchanged->has_value());
    EXPECT_EQ(encoder.seq(), 1u);

    // Pixel (130,99) lies in column 130 / 64 = 2 and row 99 / 64 = 1, so its tile starts at
    // (128,64). That tile is 64 wide but only 100 - 64 = 36 high.
    image.flip(130, 99);
    const proto::messages::Frame second = must_encode(encoder, image);
    EXPECT_FALSE(second.key);
    // The number follows directly on the first frame's: the encode in between, which produced
    // nothing, must leave no gap.
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(rects_of(second), (std::vector<Rect>{{128, 64, 64, 36}}));
}

TEST(Encoder, ForcedKeyframeOfAnUnchangedImageCarriesEveryTile) {
    Encoder encoder;
    const TestImage image = noise(130, 65, 5);
    must_encode(encoder, image);
    const proto::messages::Frame forced = must_encode(encoder, image, true);
    EXPECT_TRUE(forced.key);
    EXPECT_EQ(forced.seq, 2u);
    // 130 gives columns of 64, 64 and 2, and 65 gives rows of 64 and 1, so the grid has 3 * 2 = 6
    // tiles.
    EXPECT_EQ(forced.tiles.size(), 6u);
}

TEST(Encoder, ANewSizeAlwaysGivesAKeyframe) {
    Encoder encoder;
    must_encode(encoder, flat(128, 128));
    // Same bytes, other shape: still a keyframe with the new grid.
    const proto::messages::Frame frame = must_encode(encoder, flat(256, 64));
    // 128x128 and 256x64 both take 65536 bytes and both have four tiles, as 2x2 and as 4x1. Only
    // the new dimensions can tell the encoder that its stored copy no longer fits.
    EXPECT_TRUE(frame.key);
    EXPECT_EQ(frame.tiles.size(), 4u);
    EXPECT_EQ(frame.seq, 2u);
}

// Pixels placed where the row comparison switches between whole runs and single tiles: tile
// corners, the last row of a band, the narrow right-most column and the bottom row.
TEST(Encoder, TakesExactlyTheTilesHoldingChangedPixels) {
    // The pixels are flipped in the order listed, but the tiles are expected in row-major order
    // whatever the order of the edits.
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;
        std::vector<Rect> tiles;
    };
    // A 200x130 image has columns of 64, 64, 64 and 8 and rows of 64, 64 and 2. Pixel (199,129)
    // therefore falls in the tile at (192,128), which is 8 wide and 2 high.
    const std::vector<Case> cases = {
        {{{0, 0}}, {{0, 0, 64, 64}}},
        {{{63, 63}}, {{0, 0, 64, 64}}},
        {{{64, 0}}, {{64, 0, 64, 64}}},
        {{{199, 129}}, {{192, 128, 8, 2}}},
        {{{10, 63}, {150, 0}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
        {{{150, 5}, {10, 60}, {70, 63}}, {{0, 0, 64, 64}, {64, 0, 64, 64}, {128, 0, 64, 64}}},
        {{{199, 0}, {0, 129}}, {{192, 0, 8, 64}, {0, 128, 64, 2}}},
    };
    for (const Case& c : cases) {
        // A fresh encoder for each case keeps the edits of one case out of the stored copy of the
        // next.
        Encoder encoder;
        TestImage image = noise(200, 130, 6);
        must_encode(encoder, image);
        for (const auto& [x, y] : c.pixels) {
            image.flip(x, y);
        }
        EXPECT_EQ(rects_of(must_encode(encoder, image)), c.tiles);
    }
}

// The change test against a plain per-tile comparison, over many scattered edits; the encoder must
// also keep its stored copy exact, or later frames drift.
TEST(Encoder, ChangeTestAgreesWithATileByTileComparison) {
    std::mt19937 random(7);
    Encoder encoder;
    // Neither side is a multiple of 64, so the grid of 6 by 4 ends in a column 13 wide (333 - 320)
    // and a row 8 high (200 - 192).
    TestImage image = noise(333, 200, 8);
    must_encode(encoder, image);
    for (int round = 0; round < 200; ++round) {
        // Stands in for the encoder's stored copy, which should equal the image as it was before
        // this round's edits. If the encoder missed an update in one round, a later round would
        // disagree with this comparison.
        const TestImage before = image;
        // Between 0 and 5 edits, so some rounds change nothing. Two flips of the same pixel cancel
        // out, which is why the expectation comes from comparing contents and not from the list of
        // edits.
        const int edits = static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            image.flip(random() % image.width, random() % image.height);
        }
        std::vector<Rect> expected;
        for (std::uint32_t y = 0; y < image.height; y += 64) {
            for (std::uint32_t x = 0; x < image.width; x += 64) {
                const Rect rect{x, y, std::min(64u, image.width - x),
                                std::min(64u, image.height - y)};
                if (copy_tile(before.pixels, image.width, rect) !=
                    copy_tile(image.pixels, image.width, rect)) {
                    expected.push_back(rect);
                }
            }
        }
        auto result = encoder.encode(image.width, image.height, image.pixels, false);
        ASSERT_TRUE(result.has_value());
        // With nothing changed there must be no frame at all, not a frame without tiles.
        if (expected.empty()) {
            EXPECT_FALSE(result->has_value());
        } else {
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ(rects_of(**result), expected) << "round " << round;
        }
    }
}

// Told where the image changed, the encoder looks only at the tiles there: changes elsewhere wait
// for a later frame, and a keyframe still carries everything.
TEST(Encoder, ComparesOnlyTheTilesTouchingTheChangedAreas) {
    // An empty list of tiles means that no frame is expected. The areas are what the encoder is
    // told, and may differ on purpose from where the pixels were flipped.
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;
        std::vector<Rect> areas;
        bool force;
        std::vector<Rect> tiles;
    };
    // Areas select whole tiles. In the first case the area covers x and y from 0 to 9, so the
    // flipped pixel (10,10) lies just outside it, yet it is sent because its tile is touched.
    // Pixel (150,100) lies in the tile at (128,64), which the area does not reach. In the
    // overlapping case both areas touch the tile at (64,64), which must still be sent only once.
    const std::vector<Case> cases = {
        {"one area of two changes",
         {{10, 10}, {150, 100}},
         {{0, 0, 10, 10}},
         false,
         {{0, 0, 64, 64}}},
        {"the whole image",
         {{10, 10}, {150, 100}},
         {{0, 0, 200, 130}},
         false,
         {{0, 0, 64, 64}, {128, 64, 64, 64}}},
        {"no areas", {{10, 10}}, {}, false, {}},
        {"an area past the edges", {{199, 129}}, {{190, 120, 500, 500}}, false, {{192, 128, 8, 2}}},
        {"an area over unchanged pixels", {{10, 10}}, {{64, 0, 1, 1}}, false, {}},
        {"an empty area", {{10, 10}}, {{10, 10, 0, 5}}, false, {}},
        {"an area outside the image", {{10, 10}}, {{200, 0, 5, 5}}, false, {}},
        {"overlapping areas",
         {{70, 70}},
         {{60, 60, 20, 20}, {64, 64, 1, 1}},
         false,
         {{64, 64, 64, 64}}},
        {"a forced keyframe",
         {},
         {},
         true,
         {{0, 0, 64, 64},
          {64, 0, 64, 64},
          {128, 0, 64, 64},
          {192, 0, 8, 64},
          {0, 64, 64, 64},
          {64, 64, 64, 64},
          {128, 64, 64, 64},
          {192, 64, 8, 64},
          {0, 128, 64, 2},
          {64, 128, 64, 2},
          {128, 128, 64, 2},
          {192, 128, 8, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Encoder encoder;
        TestImage image = noise(200, 130, 6);
        must_encode(encoder, image);
        for (const auto& [x, y] : c.pixels) {
            image.flip(x, y);
        }
        auto result =
            encoder.encode_changed(image.width, image.height, image.pixels, c.force, c.areas);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        if (c.tiles.empty()) {
            EXPECT_FALSE(result->has_value());
            EXPECT_EQ(encoder.seq(), 1u);
            // The change left out is still found by a full comparison.
            if (!c.pixels.empty()) {
                // The encoder must not have taken the unreported change into its stored copy. If
                // it had, this comparison would find nothing and the change would never reach the
                // viewer.
                EXPECT_FALSE(must_encode(encoder, image).tiles.empty());
            }
        } else {
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ(rects_of(**result), c.tiles);
        }
    }
}

// A tile drawn on again right after it was sent is told apart by its pixels, not by the effort
// either frame was compressed with: unchanged it is not sent again, changed it is.
TEST(Encoder, ATileDrawnOnAgainIsSentOnlyWhenItChanged) {
    struct Case {
        Effort sent;
        Effort now;
        bool change;
    };
    const Case cases[] = {
        {Effort::Fast, Effort::Fast, false},   {Effort::Fast, Effort::Fast, true},
        {Effort::Fast, Effort::Dense, false},  {Effort::Fast, Effort::Dense, true},
        {Effort::Dense, Effort::Fast, false},  {Effort::Dense, Effort::Fast, true},
        {Effort::Dense, Effort::Dense, false}, {Effort::Dense, Effort::Dense, true},
    };
    const Rect drawn{64, 64, 64, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sent " << (c.sent == Effort::Dense ? "dense" : "fast")
                                          << ", now " << (c.now == Effort::Dense ? "dense" : "fast")
                                          << (c.change ? ", changed" : ", unchanged"));
        Encoder encoder;
        Decoder decoder;
        TestImage image = noise(200, 130, 9);
        const std::vector<Rect> areas = {drawn};
        // The encoder is new, so this frame is a keyframe although only one area is reported. The
        // decoder needs that full picture for the canvas comparison at the end.
        auto first =
            encoder.encode_changed(image.width, image.height, image.pixels, false, areas, c.sent);
        ASSERT_TRUE(first.has_value() && first->has_value());
        ASSERT_TRUE(decoder.apply(**first).has_value());
        if (c.change) {
            // Pixel (100,127) is in the last row of the drawn tile, which spans 64 to 127 on both
            // axes, so a comparison that stops early would miss it.
            image.flip(100, 127);
        }
        auto next =
            encoder.encode_changed(image.width, image.height, image.pixels, false, areas, c.now);
        ASSERT_TRUE(next.has_value());
        if (!c.change) {
            EXPECT_FALSE(next->has_value());
            continue;
        }
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ(rects_of(**next), std::vector<Rect>{drawn});
        ASSERT_TRUE(decoder.apply(**next).has_value());
        EXPECT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels));
    }
}

// The dense effort writes the same block format in fewer bytes on screen-like content.
TEST(Encoder, DenseEffortGivesSmallerTilesOfTheSameFormat) {
    TestImage image = flat(256, 128, 0xFF);
    // Text-like: short dark runs on white, repeating with a period that is not the tile's.
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Along a row the pattern repeats every 23 pixels, which does not divide 64, so
            // neighbouring tiles differ. Three rows in every twelve stay white, like the gaps
            // between lines of text.
            if ((x * 7 + y * 3) % 23 < 4 && y % 12 < 9) {
                // The top byte is red, and it goes up by one every nine columns, from 0x20 to 0x24
                // and back. That varies the dark pixels a little: at x = 9 the added term makes it
                // 0x21.
                image.fill(x, y, 1, 1, 0x202020FF + ((x / 9) % 5) * 0x01000000);
            }
        }
    }
    // Two encoders, so that both efforts produce a first frame with every tile; a second encode of
    // the same image on one encoder would produce none.
    Encoder fast;
    Encoder dense;
    auto fast_frame = fast.encode(image.width, image.height, image.pixels, false, Effort::Fast);
    auto dense_frame = dense.encode(image.width, image.height, image.pixels, false, Effort::Dense);
    ASSERT_TRUE(fast_frame.has_value() && fast_frame->has_value());
    ASSERT_TRUE(dense_frame.has_value() && dense_frame->has_value());
    std::size_t fast_bytes = 0;
    std::size_t dense_bytes = 0;
    for (const auto& tile : (*fast_frame)->tiles) fast_bytes += tile.data.size();
    for (std::size_t i = 0; i < (*dense_frame)->tiles.size(); ++i) {
        const auto& tile = (*dense_frame)->tiles[i];
        dense_bytes += tile.data.size();
        const Rect rect{tile.x, tile.y, tile.w, tile.h};
        std::vector<std::uint8_t> raw(std::size_t{tile.w} * tile.h * PIXEL_BYTES);
        ASSERT_EQ(
            LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data()),
                                reinterpret_cast<char*>(raw.data()),
                                static_cast<int>(tile.data.size()), static_cast<int>(raw.size())),
            static_cast<int>(raw.size()));
        EXPECT_EQ(raw, copy_tile(image.pixels, image.width, rect));
    }
    // The sums over the frame are compared, so a single tile may come out no smaller with the
    // dense effort.
    EXPECT_LT(dense_bytes, fast_bytes);
}

// The host's path writes each frame straight into its envelope; the bytes must be those of the
// frame the encoder returns, through keyframes, deltas, edge tiles, frames with nothing in them,
// changed areas, both efforts, the helper threads and a change of size. Two encoders see the same
// images, one returning frames, the other writing into one envelope it reuses.
TEST(Encoder, WritesIntoAnEnvelopeTheBytesOfTheFrameItWouldReturn) {
    // Without a value in the optional the whole image is compared. An optional holding an empty
    // list would mean something else: that no area changed.
    struct Step {
        const char* what;
        std::function<void(TestImage&)> change;
        bool keyframe;
        std::optional<std::vector<Rect>> changed;
        Effort effort;
    };
    const auto nothing = [](TestImage&) {};
    const auto none = std::optional<std::vector<Rect>>{};
    // The steps build on one another, since image and encoders live through the whole list, so
    // reordering them changes what each one tests. The image starts at 520x450, a grid of 9 by 8
    // tiles. The dense fill covers x 30 to 429 and y 20 to 319, which is 7 columns by 5 rows, or
    // 35 tiles.
    const std::vector<Step> steps = {
        {"first frame", nothing, false, none, Effort::Fast},
        {"nothing changed", nothing, false, none, Effort::Fast},
        {"one tile", [](TestImage& image) { image.flip(100, 70); }, false, none, Effort::Fast},
        {"the bottom-right edge tile", [](TestImage& image) { image.flip(519, 449); }, false, none,
         Effort::Fast},
        {"forced keyframe", nothing, true, none, Effort::Fast},
        {"many tiles, dense", [](TestImage& image) { image.fill(30, 20, 400, 300, 0x10203040); },
         false, none, Effort::Dense},
        {"the same again, fast", nothing, true, none, Effort::Fast},
        {"a reported area", [](TestImage& image) { image.fill(500, 0, 20, 450, 0x55667788); },
         false, std::vector<Rect>{{500, 0, 20, 450}}, Effort::Fast},
        {"a reported area without a change", nothing, false, std::vector<Rect>{{0, 0, 64, 64}},
         Effort::Fast},
        {"a new size", [](TestImage& image) { image = noise(130, 200, 4); }, false, none,
         Effort::Fast},
    };
    Encoder framed;
    Encoder direct;
    // Reused for all the steps, so bytes left over from a longer frame would show up in the
    // comparison for a shorter one.
    proto::FrameEnvelope envelope;
    TestImage image = noise(520, 450, 3);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(image);
        auto frame = step.changed ? framed.encode_changed(image.width, image.height, image.pixels,
                                                          step.keyframe, *step.changed, step.effort)
                                  : framed.encode(image.width, image.height, image.pixels,
                                                  step.keyframe, step.effort);
        auto written = direct.encode_into(envelope, image.width, image.height, image.pixels,
                                          step.keyframe, step.changed, step.effort);
        ASSERT_TRUE(frame.has_value() && written.has_value());
        ASSERT_EQ(frame->has_value(), *written);
        // A step that produces nothing must also clear what the previous step left in the
        // envelope.
        EXPECT_EQ(envelope.empty(), !*written);
        EXPECT_EQ(direct.seq(), framed.seq());
        if (!*written) continue;
        // The reference is the returned frame put through the ordinary message encoding, so the
        // direct path has to match it byte for byte and not merely decode to the same frame.
        const auto expected = proto::encode(proto::messages::SessionMsg{**frame});
        ASSERT_TRUE(expected.has_value());
        const auto bytes = envelope.finish((*frame)->seq);
        EXPECT_TRUE(std::ranges::equal(bytes, *expected));
    }
}

TEST(CopyTile, PacksTheTileRows) {
    TestImage image = flat(5, 4, 0);
    // The image has 5 * 4 * 4 = 80 bytes, so no value wraps and each byte equals its own offset.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = static_cast<std::uint8_t>(i);
    }
    // Pixels (3,1), (4,1), (3,2), (4,2): offsets 32..39 and 52..59.
    std::vector<std::uint8_t> expected;
    // A row takes 20 bytes, so pixel (3,1) starts at 20 + 12 = 32, and the next row of the tile 20
    // bytes later at 52. Bytes 40 to 51 belong to pixels left of the tile and must be skipped.
    for (int i = 32; i < 40; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    for (int i = 52; i < 60; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(copy_tile(image.pixels, 5, {3, 1, 2, 2}), expected);
}

}  // namespace
}  // namespace codec
