/*
 * Cuts an encoded frame that is over a byte budget into smaller frames, without splitting a tile.
 * Both split_frame overloads first test the whole frame with envelope_bound and then take their
 * cut points from piece_starts, so the two forms of a frame are cut at the same tiles.
 * envelope_bound and piece_starts count with the same constants and have to stay in step.
 */
#include "codec/split.hpp"

#include <utility>

namespace codec {
namespace {

// Widest encodings of the integer types on the wire.
constexpr std::uint64_t U32_MAX_BYTES = 5;
// A varint carries 7 bits a byte, so 64 bits need 10 bytes, as 32 bits need 5.
constexpr std::uint64_t U64_MAX_BYTES = 10;
// Version byte, session message variant index, then seq, width, height, key flag, tile count.
constexpr std::uint64_t FRAME_HEAD_BOUND =
    1 + U32_MAX_BYTES + U64_MAX_BYTES + 2 * U32_MAX_BYTES + 1 + U64_MAX_BYTES;
// x, y, w, h and the data length.
constexpr std::uint64_t TILE_HEAD_BOUND = 4 * U32_MAX_BYTES + U64_MAX_BYTES;

std::uint64_t tile_bound(std::size_t data_size) {
    return TILE_HEAD_BOUND + data_size;
}

// Where each piece starts, as the index of its first tile: a piece takes tiles in order while its
// envelope bound stays within `budget`, and always at least one.
template <class DataSize>
std::vector<std::size_t> piece_starts(std::size_t count, DataSize data_size, std::size_t budget) {
    std::vector<std::size_t> starts;
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t cost = tile_bound(data_size(i));
        // The head bound is 37 bytes and a tile with 100 data bytes costs 130. With a budget of
        // 300 two such tiles fit (37 + 130 + 130 = 297), the third would make 427 and opens the
        // next piece, so five tiles start pieces at 0, 2 and 4. A tile too big for the budget
        // still gets its piece, and the tile after it opens another.
        if (starts.empty() || (starts.back() != i && used + cost > budget)) {
            starts.push_back(i);
            used = FRAME_HEAD_BOUND;
        }
        used += cost;
    }
    return starts;
}

}  // namespace

std::uint64_t envelope_bound(const proto::messages::Frame& frame) {
    std::uint64_t total = FRAME_HEAD_BOUND;
    for (const proto::messages::Tile& tile : frame.tiles) {
        total += tile_bound(tile.data.size());
    }
    return total;
}

std::uint64_t envelope_bound(const proto::FrameEnvelope& frame) {
    std::uint64_t total = FRAME_HEAD_BOUND;
    for (const proto::FrameEnvelope::Entry& tile : frame.tiles()) {
        total += tile_bound(tile.data_size);
    }
    return total;
}

std::vector<proto::messages::Frame> split_frame(proto::messages::Frame frame,
                                                std::uint64_t first_seq, std::size_t budget) {
    std::vector<proto::messages::Frame> pieces;
    // A frame without tiles has nothing to cut and comes back whole even when the budget is below
    // the head bound.
    if (frame.tiles.empty() || envelope_bound(frame) <= budget) {
        // Replaces whatever number the frame came with.
        frame.seq = first_seq;
        pieces.push_back(std::move(frame));
        return pieces;
    }
    // The data sizes are all read here, before the loop below moves the tiles out of the frame.
    const std::vector<std::size_t> starts = piece_starts(
        frame.tiles.size(), [&](std::size_t i) { return frame.tiles[i].data.size(); }, budget);
    for (std::size_t piece = 0; piece < starts.size(); ++piece) {
        const std::size_t end = piece + 1 < starts.size() ? starts[piece + 1] : frame.tiles.size();
        pieces.push_back({.seq = first_seq + piece,
                          .width = frame.width,
                          .height = frame.height,
                          .key = piece == 0 && frame.key,
                          .tiles = {}});
        for (std::size_t i = starts[piece]; i < end; ++i) {
            pieces.back().tiles.push_back(std::move(frame.tiles[i]));
        }
    }
    return pieces;
}

std::vector<proto::FrameEnvelope> split_frame(proto::FrameEnvelope frame, std::size_t budget) {
    std::vector<proto::FrameEnvelope> pieces;
    if (frame.empty() || envelope_bound(frame) <= budget) {
        pieces.push_back(std::move(frame));
        return pieces;
    }
    const auto tiles = frame.tiles();
    const std::vector<std::size_t> starts = piece_starts(
        tiles.size(), [&](std::size_t i) { return tiles[i].data_size; }, budget);
    pieces.resize(starts.size());
    for (std::size_t piece = 0; piece < starts.size(); ++piece) {
        const std::size_t end = piece + 1 < starts.size() ? starts[piece + 1] : tiles.size();
        // The source frame has to stay intact until the last piece is filled, since each one takes
        // its range of tiles from it.
        pieces[piece].start(frame.width(), frame.height(), piece == 0 && frame.key());
        pieces[piece].add_tiles(frame, starts[piece], end);
    }
    return pieces;
}

}  // namespace codec
