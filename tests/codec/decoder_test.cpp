/*
 * Feeds hand-built frames to a decoder and checks the three things it shows afterwards: the
 * result, the canvas size and single canvas bytes. Small builders make each frame, from a raw byte
 * fill through an LZ4 block to a tile and then a list of tiles. Most tests apply a keyframe first,
 * because a delta is refused until the canvas has its size. Later frames use a different fill
 * value, so one byte tells which frame last wrote a pixel. Refusals are compared by error value as
 * well as by what stays on the canvas.
 */
#include "codec/decoder.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/resource.h>

#include <vector>

#include "images.hpp"

namespace codec {
namespace {

using proto::messages::Frame;
using proto::messages::Tile;

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& raw) {
    // LZ4_compressBound gives the worst-case size, so even data that does not shrink has room; the
    // block is cut to the written length below.
    std::vector<std::uint8_t> block(LZ4_compressBound(static_cast<int>(raw.size())));
    const int size = LZ4_compress_default(
        reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(block.data()),
        static_cast<int>(raw.size()), static_cast<int>(block.size()));
    block.resize(size);
    return block;
}

// A tile filled with one byte value, its block holding `extra` more (or fewer) raw bytes than the
// tile's size.
Tile filled_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                 std::uint8_t value, long extra = 0) {
    // The sum is done in signed long so that a negative `extra` works: a 36 × 64 tile has 9216 raw
    // bytes, and -1 gives 9215.
    const std::vector<std::uint8_t> raw(std::size_t(long(w) * h * 4 + extra), value);
    return {x, y, w, h, compress(raw)};
}

Frame frame_of(std::uint32_t width, std::uint32_t height, bool key, std::vector<Tile> tiles) {
    // Each frame has the same seq, so tests that apply several frames in a row also rely on the
    // decoder not refusing a repeated one.
    return {.seq = 1, .width = width, .height = height, .key = key, .tiles = std::move(tiles)};
}

std::uint8_t pixel_byte(const Decoder& decoder, std::uint32_t x, std::uint32_t y) {
    // Reads only the first of the pixel's four bytes, which is enough because a filled tile has
    // the same value in all four. There is no range check, so the position must lie inside the
    // canvas: at width 100, pixel (99, 69) starts at byte 27996 of 28000.
    return decoder.canvas()[(std::size_t{y} * decoder.width() + x) * 4];
}

TEST(Decoder, StartsEmpty) {
    const Decoder decoder;
    EXPECT_EQ(decoder.width(), 0u);
    EXPECT_EQ(decoder.height(), 0u);
    EXPECT_TRUE(decoder.canvas().empty());
}

TEST(Decoder, RefusesFrameSizesOutsideOneTo16384) {
    // Each pair breaks one limit on one side by a single step, with the other side valid.
    for (const auto& [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {16385u, 1u}, {1u, 16385u}}) {
        Decoder decoder;
        auto result = decoder.apply(frame_of(w, h, true, {}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodecError(CodecError::BadSize{w, h}));
    }
}

TEST(Decoder, DeltaFrameNeedsAKeyframeOfItsSize) {
    Decoder decoder;
    auto before = decoder.apply(frame_of(64, 64, false, {filled_tile(0, 0, 64, 64, 1)}));
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), CodecError(CodecError::NeedKeyframe{}));
    EXPECT_EQ(before.error().message(), "a keyframe is needed first");
    EXPECT_TRUE(decoder.canvas().empty());

    ASSERT_TRUE(decoder.apply(frame_of(64, 64, true, {filled_tile(0, 0, 64, 64, 7)})).has_value());
    // One row taller than the canvas, with a tile that would fit either size, so only the size
    // difference can cause the refusal. The 7 read below shows that the 9 was not drawn.
    auto other_size = decoder.apply(frame_of(64, 65, false, {filled_tile(0, 0, 64, 64, 9)}));
    ASSERT_FALSE(other_size.has_value());
    EXPECT_EQ(other_size.error(), CodecError(CodecError::NeedKeyframe{}));
    EXPECT_EQ(decoder.height(), 64u);
    EXPECT_EQ(pixel_byte(decoder, 0, 0), 7);
}

TEST(Decoder, KeyframeOfANewSizeStartsFromZeroBytes) {
    Decoder decoder;
    ASSERT_TRUE(
        decoder.apply(frame_of(64, 64, true, {filled_tile(0, 0, 64, 64, 0xFF)})).has_value());
    // The tile ends exactly at the corner, 64 + 36 = 100 and 64 + 6 = 70. Pixels (0, 0) and (63,
    // 63) lie outside it and were 0xFF in the old canvas, so anything carried over would show.
    auto rects = decoder.apply(frame_of(100, 70, true, {filled_tile(64, 64, 36, 6, 5)}));
    ASSERT_TRUE(rects.has_value());
    EXPECT_EQ(*rects, (std::vector<Rect>{{64, 64, 36, 6}}));
    EXPECT_EQ(decoder.width(), 100u);
    EXPECT_EQ(decoder.canvas().size(), 100u * 70u * 4u);
    EXPECT_EQ(pixel_byte(decoder, 0, 0), 0);
    EXPECT_EQ(pixel_byte(decoder, 63, 63), 0);
    EXPECT_EQ(pixel_byte(decoder, 99, 69), 5);
}

TEST(Decoder, KeyframeOfTheSameSizeKeepsAreasItDoesNotCarry) {
    Decoder decoder;
    ASSERT_TRUE(decoder
                    .apply(frame_of(128, 64, true,
                                    {filled_tile(0, 0, 64, 64, 1), filled_tile(64, 0, 64, 64, 2)}))
                    .has_value());
    ASSERT_TRUE(
        decoder.apply(frame_of(128, 64, true, {filled_tile(64, 0, 64, 64, 3)})).has_value());
    EXPECT_EQ(pixel_byte(decoder, 0, 0), 1);
    EXPECT_EQ(pixel_byte(decoder, 64, 0), 3);
}

TEST(Decoder, AcceptsATileThatIsNotOnTheGrid) {
    Decoder decoder;
    // Starts off any multiple of 64 but touches both far edges: 40 + 60 = 100 and 6 + 64 = 70.
    // Pixel (39, 6), just left of it, must stay zero.
    auto rects = decoder.apply(frame_of(100, 70, true, {filled_tile(40, 6, 60, 64, 8)}));
    ASSERT_TRUE(rects.has_value());
    EXPECT_EQ(*rects, (std::vector<Rect>{{40, 6, 60, 64}}));
    EXPECT_EQ(pixel_byte(decoder, 39, 6), 0);
    EXPECT_EQ(pixel_byte(decoder, 40, 6), 8);
    EXPECT_EQ(pixel_byte(decoder, 99, 69), 8);
}

// The canvas is 100 × 70 and holds 1 everywhere before each case; the refused tile comes after a
// good one that must stay applied, and the rectangle list is dropped.
struct BadTile {
    // Also becomes the end of the test's name, so it must be unique in the list and hold only
    // characters GoogleTest accepts there.
    const char* name;
    Tile tile;
    CodecError error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadTile;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const BadTile& c, std::ostream* out) {
    *out << c.name;
}

class DecoderRefuses : public ::testing::TestWithParam<BadTile> {};

TEST_P(DecoderRefuses, TheTileAndKeepsTheTilesBeforeIt) {
    const BadTile& c = GetParam();
    Decoder decoder;
    ASSERT_TRUE(decoder
                    .apply(frame_of(100, 70, true,
                                    {filled_tile(0, 0, 64, 64, 1), filled_tile(64, 0, 36, 64, 1),
                                     filled_tile(0, 64, 64, 6, 1), filled_tile(64, 64, 36, 6, 1)}))
                    .has_value());
    // A delta, so the 1s of the keyframe stay underneath. The good tile writes 2 and the filled
    // bad tiles carry 3, so any part of a refused tile that reached the checked pixels would show.
    auto result = decoder.apply(frame_of(100, 70, false, {filled_tile(0, 0, 64, 64, 2), c.tile}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().message();
    EXPECT_EQ(pixel_byte(decoder, 0, 0), 2);
    EXPECT_EQ(pixel_byte(decoder, 99, 69), 1);
    EXPECT_EQ(pixel_byte(decoder, 64, 0), 1);
}

// Adding 64 to this in 32 bits wraps to 48, which is less than both 100 and 70, so a plain x + w
// comparison would take the tile as inside.
constexpr std::uint32_t NEAR_MAX = 0xFFFFFFF0u;

// The filled tiles refused for their place carry blocks of the right length, so only the geometry
// can fail them; 37 + 64 = 101 and 7 + 64 = 71 are one past the edge. The last four have a valid
// place and fail on their data alone.
INSTANTIATE_TEST_SUITE_P(
    Tiles, DecoderRefuses,
    ::testing::Values(
        BadTile{"Wide65", filled_tile(0, 0, 65, 1, 3), CodecError::TileOutside{0, 0}},
        BadTile{"Width0", {10, 0, 0, 1, {}}, CodecError::TileOutside{10, 0}},
        BadTile{"Height0", {10, 5, 1, 0, {}}, CodecError::TileOutside{10, 5}},
        BadTile{"High65", filled_tile(0, 0, 1, 65, 3), CodecError::TileOutside{0, 0}},
        BadTile{"PastRightEdge", filled_tile(37, 0, 64, 1, 3), CodecError::TileOutside{37, 0}},
        BadTile{"PastBottomEdge", filled_tile(0, 7, 1, 64, 3), CodecError::TileOutside{0, 7}},
        BadTile{"XPlusWOverflows", filled_tile(NEAR_MAX, 0, 64, 1, 3),
                CodecError::TileOutside{NEAR_MAX, 0}},
        BadTile{"YPlusHOverflows", filled_tile(0, NEAR_MAX, 1, 64, 3),
                CodecError::TileOutside{0, NEAR_MAX}},
        BadTile{"OneByteShort", filled_tile(64, 0, 36, 64, 3, -1), CodecError::TileData{}},
        BadTile{"OneByteLong", filled_tile(64, 0, 36, 64, 3, 1), CodecError::TileData{}},
        BadTile{"NoData", {64, 0, 36, 64, {}}, CodecError::TileData{}},
        BadTile{"NotABlock", {64, 0, 36, 64, {0xF0, 0x01}}, CodecError::TileData{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoder, SizeTakenByAFailingKeyframeStays) {
    Decoder decoder;
    ASSERT_TRUE(decoder.apply(frame_of(64, 64, true, {filled_tile(0, 0, 64, 64, 1)})).has_value());
    // The new size is taken before the tile is decoded, so the failure leaves a zeroed 100 × 70
    // canvas and the old 1s are gone.
    auto result = decoder.apply(frame_of(100, 70, true, {{0, 0, 64, 64, {1, 2, 3}}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "tile data does not decompress to its size");
    EXPECT_EQ(decoder.width(), 100u);
    EXPECT_EQ(decoder.height(), 70u);
    EXPECT_EQ(pixel_byte(decoder, 0, 0), 0);
    // The decoder is still usable: a delta of the new size applies.
    EXPECT_TRUE(
        decoder.apply(frame_of(100, 70, false, {filled_tile(0, 0, 64, 64, 4)})).has_value());
}

TEST(CodecError, TextsShowTheirNumbers) {
    EXPECT_EQ(CodecError(CodecError::TileOutside{64, 0}).message(),
              "tile at 64,0 is outside the frame or misaligned");
    EXPECT_EQ(CodecError(CodecError::NoMemory{16384, 16384}).message(),
              "not enough memory for a 16384x16384 screen");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The largest size a frame may announce is 1 GiB of canvas. With the address space capped below
// that, allocation fails and must come back as an error, leaving the old canvas in place.
TEST(Decoder, CanvasThatCannotBeAllocatedIsAnError) {
    Decoder decoder;
    ASSERT_TRUE(decoder.apply(frame_of(64, 64, true, {filled_tile(0, 0, 64, 64, 6)})).has_value());

    // The cap applies to the whole process, so the old limit is kept to be put back. Only the soft
    // limit is lowered, since an unprivileged process could not raise the hard one again.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit capped = saved;
    capped.rlim_cur = rlim_t{768} << 20;  // well below 1 GiB beyond what is mapped already
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    // Needs 16384 × 16384 × 4 bytes, exactly 1 GiB, against a cap of 768 MiB. The size itself is
    // allowed, so the error must be NoMemory and not BadSize.
    auto result = decoder.apply(frame_of(16384, 16384, true, {}));
    // Restored before the result is checked: a failing ASSERT returns at once and would leave the
    // cap on for the tests that follow.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CodecError(CodecError::NoMemory{16384, 16384}));
    EXPECT_EQ(decoder.width(), 64u);
    EXPECT_EQ(pixel_byte(decoder, 0, 0), 6);
}
#endif

}  // namespace
}  // namespace codec
