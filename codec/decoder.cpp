/*
 * Keeps one picture in memory and patches it with LZ4-compressed tiles, frame by frame. A key
 * frame must come first, and only a key frame may change the size. Each tile is decompressed into
 * a scratch buffer shared by all calls, then written to the canvas, and its rectangle is reported
 * to the caller.
 */
#include "codec/decoder.hpp"

#include <lz4.h>

#include <climits>

namespace codec {

Decoder::Decoder() : scratch_(MAX_TILE_BYTES) {}

// Empty until a key frame has been applied; a key frame of another size replaces the buffer and
// leaves earlier spans dangling.
std::span<const std::uint8_t> Decoder::canvas() const {
    if (!canvas_) {
        return {};
    }
    return {canvas_.get(), static_cast<std::size_t>(image_bytes(width_, height_))};
}

std::expected<std::vector<Rect>, CodecError> Decoder::apply(const proto::messages::Frame& frame) {
    if (!valid_size(frame.width, frame.height)) {
        return std::unexpected(CodecError::BadSize{frame.width, frame.height});
    }
    const bool same_size = canvas_ && frame.width == width_ && frame.height == height_;
    if (frame.key) {
        // A key frame of unchanged size keeps the old pixels wherever its tiles don't reach.
        if (!same_size) {
            const std::uint64_t bytes = image_bytes(frame.width, frame.height);
            auto* fresh = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
            if (fresh == nullptr) {
                return std::unexpected(CodecError::NoMemory{frame.width, frame.height});
            }
            canvas_.reset(fresh);
            width_ = frame.width;
            height_ = frame.height;
        }
    } else if (!same_size) {
        return std::unexpected(CodecError::NeedKeyframe{});
    }

    std::vector<Rect> rects;
    rects.reserve(frame.tiles.size());
    for (const proto::messages::Tile& tile : frame.tiles) {
        // Sums are 64-bit because in 32 bits 4294967295 + 1 would wrap to 0 and pass.
        if (tile.w < 1 || tile.w > TILE_SIDE || tile.h < 1 || tile.h > TILE_SIDE ||
            std::uint64_t{tile.x} + tile.w > width_ || std::uint64_t{tile.y} + tile.h > height_) {
            return std::unexpected(CodecError::TileOutside{tile.x, tile.y});
        }
        const int raw = static_cast<int>(tile.w * tile.h * PIXEL_BYTES);
        if (tile.data.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::unexpected(CodecError::TileData{});
        }
        // The room given is exactly the tile's size, so a block that would produce more fails.
        const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data()),
                                                 reinterpret_cast<char*>(scratch_.data()),
                                                 static_cast<int>(tile.data.size()), raw);
        // Negative results are LZ4 errors; short ones would leave a previous tile's bytes in
        // scratch_.
        if (produced != raw) {
            return std::unexpected(CodecError::TileData{});
        }
        const Rect rect{tile.x, tile.y, tile.w, tile.h};
        unpack_tile(scratch_.data(), rect, canvas_.get(), width_);
        rects.push_back(rect);
    }
    return rects;
}

}  // namespace codec
