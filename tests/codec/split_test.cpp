/*
 * Checks how a frame is cut into pieces that each stay within a byte budget, with no tile lost or
 * moved. Hand-made frames with tiles of chosen data sizes pin the exact cut points, both for a
 * Frame and for an already written FrameEnvelope, whose pieces must hold the same bytes. The last
 * case takes an encoded image through the split and the decoder and compares pixels. Pieces depend
 * on their order: sequence numbers run on from the first, and only the first can be a keyframe.
 */
#include "codec/split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "images.hpp"
#include "proto/envelope.hpp"

namespace codec {
namespace {

using proto::messages::Frame;
using proto::messages::SessionMsg;
using proto::messages::Tile;

// Size of the sealed record that would carry the frame: its envelope plus the tag.
std::size_t record_size(const Frame& frame) {
    // On a failed encode SIZE_MAX is returned, so that the caller's size comparison fails as well
    // instead of passing on a small number.
    auto envelope = proto::encode(SessionMsg{frame});
    EXPECT_TRUE(envelope.has_value()) << envelope.error().message();
    return envelope.has_value() ? envelope->size() + RECORD_TAG_BYTES : SIZE_MAX;
}

// Tiles are 64x64 in one row, the n-th (from 0) at x = 64n. Their bytes are all alike, so x is
// what tells two tiles of equal size apart when order is compared.
Frame frame_with_tiles(std::vector<std::size_t> data_sizes, bool key) {
    Frame frame{.seq = 9, .width = 4096, .height = 64, .key = key, .tiles = {}};
    std::uint32_t x = 0;
    for (const std::size_t size : data_sizes) {
        frame.tiles.push_back({x, 0, 64, 64, std::vector<std::uint8_t>(size, 0xAB)});
        x += 64;
    }
    return frame;
}

TEST(SplitFrame, AFrameThatFitsComesBackWholeWithTheGivenSeq) {
    Frame frame = frame_with_tiles({100, 200, 300}, true);
    const std::vector<Frame> pieces = split_frame(frame, 41);
    ASSERT_EQ(pieces.size(), 1u);
    Frame expected = frame;
    expected.seq = 41;
    EXPECT_EQ(pieces[0], expected);
}

// The bound holds for the widest varints the header and tiles can have.
TEST(SplitFrame, EnvelopeBoundIsNeverBelowTheEncodedSize) {
    // The lengths sit on both sides of the steps where a varint grows by a byte: 127 takes one and
    // 128 two, 16383 two and 16384 three.
    Frame frame = frame_with_tiles({0, 1, 127, 128, 16383, 16384}, true);
    frame.seq = UINT64_MAX;
    frame.width = 16384;
    frame.height = 16384;
    for (Tile& tile : frame.tiles) {
        tile.x = UINT32_MAX;
        tile.y = UINT32_MAX;
        tile.w = UINT32_MAX;
        tile.h = UINT32_MAX;
    }
    EXPECT_GE(envelope_bound(frame), record_size(frame) - RECORD_TAG_BYTES);
    EXPECT_GE(envelope_bound(Frame{}), record_size(Frame{}) - RECORD_TAG_BYTES);
}

TEST(SplitFrame, PiecesStayWithinTheBudgetAndKeepTileOrder) {
    struct Case {
        std::vector<std::size_t> sizes;
        // Two tiles of 100 need 37 + 130 + 130 = 297, which fits a budget of 297 exactly; at 296
        // each goes alone. With 367, the 100 and the 300 would need 497 and are parted, the 300
        // fills its piece exactly, and the two 50s share one at 197.
        std::size_t budget;
        std::vector<std::size_t> tiles_per_piece;
    };
    // Header bound 37, tile bound 30 + data.
    const std::vector<Case> cases = {
        {{100, 100, 100, 100}, 37 + 2 * 130, {2, 2}},
        {{100, 100, 100, 100}, 37 + 2 * 130 - 1, {1, 1, 1, 1}},
        {{100, 300, 50, 50}, 37 + 330, {1, 1, 2}},
        {{5000, 10, 10}, 120, {1, 2}},  // a tile over the budget still travels, alone
    };
    for (const Case& c : cases) {
        const Frame original = frame_with_tiles(c.sizes, true);
        const std::vector<Frame> pieces = split_frame(original, 100, c.budget);
        ASSERT_EQ(pieces.size(), c.tiles_per_piece.size());
        std::vector<Tile> joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].seq, 100 + i);
            EXPECT_EQ(pieces[i].key, i == 0);
            EXPECT_EQ(pieces[i].width, original.width);
            EXPECT_EQ(pieces[i].height, original.height);
            EXPECT_EQ(pieces[i].tiles.size(), c.tiles_per_piece[i]);
            // A lone tile may exceed the budget, as the 5000-byte one does with 5067 against 120,
            // so the limit binds only pieces that could have been cut further.
            if (pieces[i].tiles.size() > 1) {
                EXPECT_LE(envelope_bound(pieces[i]), c.budget);
            }
            joined.insert(joined.end(), pieces[i].tiles.begin(), pieces[i].tiles.end());
        }
        EXPECT_EQ(joined, original.tiles);
    }
}

// A frame written into its envelope is cut where the frame itself is cut, each piece holding the
// bytes of the matching piece; one that fits comes back as it was.
TEST(SplitFrame, AnEnvelopeIsCutIntoTheBytesOfTheFramesPieces) {
    struct Case {
        std::vector<std::size_t> sizes;
        bool key;
        std::size_t budget;
    };
    const std::vector<Case> cases = {
        {{100, 200, 300}, true, PIECE_BUDGET},
        {{100, 100, 100, 100}, true, 37 + 2 * 130},
        {{100, 100, 100, 100}, false, 37 + 2 * 130 - 1},
        {{100, 300, 50, 50}, true, 37 + 330},
        {{5000, 10, 10}, true, 120},
        {{}, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sizes.size() << " tiles, budget " << c.budget);
        const Frame frame = frame_with_tiles(c.sizes, c.key);
        proto::FrameEnvelope envelope;
        envelope.start(frame.width, frame.height, frame.key);
        for (const Tile& tile : frame.tiles) {
            envelope.add_tile(tile.x, tile.y, tile.w, tile.h, tile.data);
        }
        EXPECT_EQ(envelope_bound(envelope), envelope_bound(frame));
        const std::vector<Frame> expected = split_frame(frame, 100, c.budget);
        std::vector<proto::FrameEnvelope> pieces = split_frame(std::move(envelope), c.budget);
        ASSERT_EQ(pieces.size(), expected.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // An envelope gets its sequence number only at finish, so the pieces are numbered
            // here, from the same 100 that the Frame overload was given.
            const auto bytes = pieces[i].finish(100 + i);
            EXPECT_TRUE(std::ranges::equal(bytes, *proto::encode(SessionMsg{expected[i]})))
                << "piece " << i;
        }
    }
}

// One 100-byte tile already bounds at 37 + 130 = 167, over the budget of 150, so each tile travels
// alone.
TEST(SplitFrame, DeltaFrameSplitsIntoDeltaFrames) {
    const std::vector<Frame> pieces = split_frame(frame_with_tiles({100, 100}, false), 5, 150);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_FALSE(pieces[0].key);
    EXPECT_FALSE(pieces[1].key);
}

// A 4K screen of noise hardly compresses: its keyframe is about twice the frame limit. Cut with
// the default budget, every piece's real record fits a frame, and the pieces applied in order
// rebuild the image.
TEST(SplitFrame, NoiseKeyframeAt4KFitsTheFrameLimitInPieces) {
    const testing::TestImage image = testing::noise(3840, 2160, 11);
    Encoder encoder;
    auto encoded = encoder.encode(image.width, image.height, image.pixels, false);
    ASSERT_TRUE(encoded.has_value() && encoded->has_value());
    Frame frame = std::move(**encoded);
    // Without this the frame might fit whole and the cut would go untested.
    ASSERT_GT(envelope_bound(frame), proto::frame::MAX_FRAME);

    const std::vector<Frame> pieces = split_frame(std::move(frame), 1);
    ASSERT_GE(pieces.size(), 2u);
    Decoder decoder;
    std::size_t tiles = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(record_size(pieces[i]), proto::frame::MAX_FRAME);
        EXPECT_EQ(pieces[i].seq, 1 + i);
        EXPECT_EQ(pieces[i].key, i == 0);
        tiles += pieces[i].tiles.size();
        auto applied = decoder.apply(pieces[i]);
        ASSERT_TRUE(applied.has_value()) << applied.error().message();
    }
    // 3840 / 64 is 60 columns; 2160 / 64 is 33.75, so 34 rows with the last one cut short: 2040
    // tiles in all.
    EXPECT_EQ(tiles, 60u * 34u);
    EXPECT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels));
}

}  // namespace
}  // namespace codec
