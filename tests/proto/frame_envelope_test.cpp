#include "proto/frame_envelope.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/envelope.hpp"

namespace {

using proto::Bytes;
using proto::FrameEnvelope;
using proto::messages::Frame;
using proto::messages::SessionMsg;
using proto::messages::Tile;

Tile tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + x);
    return Tile{x, y, w, h, std::move(data)};
}

// Writes `frame` into `out` tile by tile, as the encoder does.
std::span<std::uint8_t> write(FrameEnvelope& out, const Frame& frame, std::size_t spare = 0) {
    out.start(frame.width, frame.height, frame.key);
    for (const Tile& t : frame.tiles) out.add_tile(t.x, t.y, t.w, t.h, t.data);
    return out.finish(frame.seq, spare);
}

Bytes bytes(std::span<const std::uint8_t> span) {
    return Bytes(span.begin(), span.end());
}

struct Case {
    std::string name;
    Frame frame;
};

// Every varint at the edges of its byte counts, empty and large blocks, both flags.
const std::vector<Case> CASES = {
    {"no tiles", Frame{.seq = 1, .width = 64, .height = 64, .key = false, .tiles = {}}},
    {"one small keyframe tile",
     Frame{.seq = 1, .width = 10, .height = 7, .key = true, .tiles = {tile(0, 0, 10, 7, 31)}}},
    {"some tiles of a delta frame",
     Frame{.seq = 127,
           .width = 1920,
           .height = 1080,
           .key = false,
           .tiles = {tile(64, 0, 64, 64, 0), tile(1856, 1024, 64, 56, 127),
                     tile(128, 64, 64, 64, 128)}}},
    {"wide numbers",
     Frame{.seq = UINT64_MAX,
           .width = 16384,
           .height = 16384,
           .key = true,
           .tiles = {tile(16320, 16320, 64, 64, 16384), tile(UINT32_MAX, 128, 127, 128, 16511)}}},
    {"sequence number 128", Frame{.seq = 128,
                                  .width = 128,
                                  .height = 64,
                                  .key = false,
                                  .tiles = {tile(0, 0, 64, 64, 5), tile(64, 0, 64, 64, 6)}}},
};

TEST(FrameEnvelope, HoldsTheBytesTheMessageEncodesTo) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        FrameEnvelope envelope;
        const auto expected = proto::encode(SessionMsg{c.frame});
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(bytes(write(envelope, c.frame)), *expected);
        EXPECT_EQ(envelope.tiles().size(), c.frame.tiles.size());
        EXPECT_EQ(envelope.empty(), c.frame.tiles.empty());
    }
}

// One envelope reused for every frame in turn, longer and shorter ones, keeps nothing of the
// frame before; the spare room follows the envelope.
TEST(FrameEnvelope, AReusedEnvelopeKeepsNothingOfTheFrameBefore) {
    FrameEnvelope envelope;
    for (const std::size_t spare : {0u, 16u}) {
        for (const Case& c : CASES) {
            SCOPED_TRACE(c.name + ", spare " + std::to_string(spare));
            const auto written = write(envelope, c.frame, spare);
            const Bytes expected = *proto::encode(SessionMsg{c.frame});
            ASSERT_EQ(written.size(), expected.size() + spare);
            EXPECT_EQ(bytes(written.first(expected.size())), expected);
        }
    }
}

// Tiles copied from another envelope, a run at a time, make the frame of those tiles; a
// moved-from envelope starts again with nothing of the old frame.
TEST(FrameEnvelope, CopiedRunsOfTilesMakeTheFrameOfThoseTiles) {
    const Frame whole = CASES[2].frame;
    FrameEnvelope from;
    write(from, whole);
    struct Run {
        std::size_t first;
        std::size_t end;
    };
    for (const Run run : {Run{0, 3}, Run{0, 1}, Run{1, 3}, Run{2, 3}, Run{1, 1}}) {
        SCOPED_TRACE(std::to_string(run.first) + ".." + std::to_string(run.end));
        Frame part = whole;
        part.seq = 9;
        part.tiles.assign(whole.tiles.begin() + static_cast<std::ptrdiff_t>(run.first),
                          whole.tiles.begin() + static_cast<std::ptrdiff_t>(run.end));
        FrameEnvelope piece;
        piece.start(whole.width, whole.height, whole.key);
        piece.add_tiles(from, run.first, run.end);
        EXPECT_EQ(bytes(piece.finish(9)), *proto::encode(SessionMsg{part}));
    }

    FrameEnvelope taken = std::move(from);
    EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    Frame after = CASES[1].frame;
    EXPECT_EQ(bytes(write(from, after)), *proto::encode(SessionMsg{after}));

    FrameEnvelope never_started;
    EXPECT_EQ(bytes(never_started.finish(1)),
              *proto::encode(SessionMsg{Frame{.seq = 1, .tiles = {}}}));
}

}  // namespace
