#include "codec/split.hpp"

#include <utility>

namespace codec {
namespace {

// Widest encodings of the integer types on the wire.
constexpr std::uint64_t U32_MAX_BYTES = 5;
constexpr std::uint64_t U64_MAX_BYTES = 10;
// Version byte, session message variant index, then seq, width, height, key flag, tile count.
constexpr std::uint64_t FRAME_HEAD_BOUND =
    1 + U32_MAX_BYTES + U64_MAX_BYTES + 2 * U32_MAX_BYTES + 1 + U64_MAX_BYTES;
// x, y, w, h and the data length.
constexpr std::uint64_t TILE_HEAD_BOUND = 4 * U32_MAX_BYTES + U64_MAX_BYTES;

std::uint64_t tile_bound(const proto::messages::Tile& tile) {
    return TILE_HEAD_BOUND + tile.data.size();
}

}  // namespace

std::uint64_t envelope_bound(const proto::messages::Frame& frame) {
    std::uint64_t total = FRAME_HEAD_BOUND;
    for (const proto::messages::Tile& tile : frame.tiles) {
        total += tile_bound(tile);
    }
    return total;
}

std::vector<proto::messages::Frame> split_frame(proto::messages::Frame frame,
                                                std::uint64_t first_seq, std::size_t budget) {
    std::vector<proto::messages::Frame> pieces;
    if (frame.tiles.empty() || envelope_bound(frame) <= budget) {
        frame.seq = first_seq;
        pieces.push_back(std::move(frame));
        return pieces;
    }
    std::uint64_t used = 0;
    for (proto::messages::Tile& tile : frame.tiles) {
        const std::uint64_t cost = tile_bound(tile);
        if (pieces.empty() || (!pieces.back().tiles.empty() && used + cost > budget)) {
            pieces.push_back({.seq = first_seq + pieces.size(),
                              .width = frame.width,
                              .height = frame.height,
                              .key = pieces.empty() && frame.key,
                              .tiles = {}});
            used = FRAME_HEAD_BOUND;
        }
        pieces.back().tiles.push_back(std::move(tile));
        used += cost;
    }
    return pieces;
}

}  // namespace codec
