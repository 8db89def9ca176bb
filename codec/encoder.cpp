#include "codec/encoder.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>

namespace codec {
namespace {

// Worst-case LZ4 block of one full tile; compressing into this much room cannot fail.
constexpr int TILE_BOUND = LZ4_COMPRESSBOUND(MAX_TILE_BYTES);

}  // namespace

struct Encoder::Compressor {
    std::vector<std::uint8_t> packed = std::vector<std::uint8_t>(MAX_TILE_BYTES);
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(TILE_BOUND);

    // Compresses the taken tiles of an image into the frame's tiles, in the same order.
    void run(std::span<const Rect> taken, const std::uint8_t* pixels, std::uint32_t width,
             std::vector<proto::messages::Tile>& tiles) {
        for (std::size_t i = 0; i < taken.size(); ++i) {
            compress(taken[i], pixels, width, tiles[i]);
        }
    }

    void compress(const Rect& rect, const std::uint8_t* pixels, std::uint32_t width,
                  proto::messages::Tile& tile) {
        pack_tile(pixels, width, rect, packed.data());
        const int raw = static_cast<int>(std::size_t{rect.w} * rect.h * PIXEL_BYTES);
        const int size =
            LZ4_compress_default(reinterpret_cast<const char*>(packed.data()),
                                 reinterpret_cast<char*>(block.data()), raw, TILE_BOUND);
        tile.x = rect.x;
        tile.y = rect.y;
        tile.w = rect.w;
        tile.h = rect.h;
        tile.data.assign(block.data(), block.data() + size);
    }
};

Encoder::Encoder() : compressor_(std::make_unique<Compressor>()) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::expected<std::optional<proto::messages::Frame>, CodecError> Encoder::encode(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
    bool force_keyframe) {
    if (!valid_size(width, height)) {
        return std::unexpected(CodecError::BadSize{width, height});
    }
    const std::uint64_t expected = image_bytes(width, height);
    if (pixels.size() != expected) {
        return std::unexpected(CodecError::BufferSize{pixels.size(), expected});
    }
    const bool key =
        force_keyframe || !previous_ || previous_->width != width || previous_->height != height;

    taken_.clear();
    if (key) {
        take_all(width, height);
    } else {
        find_changed(width, height, pixels.data());
    }
    if (taken_.empty()) {
        return std::optional<proto::messages::Frame>{};
    }

    proto::messages::Frame frame{
        .seq = seq_ + 1, .width = width, .height = height, .key = key, .tiles = {}};
    frame.tiles.resize(taken_.size());
    compressor_->run(taken_, pixels.data(), width, frame.tiles);
    remember(width, height, pixels);
    ++seq_;
    return frame;
}

void Encoder::take_all(std::uint32_t width, std::uint32_t height) {
    taken_.reserve(std::size_t{tiles_along(width)} * tiles_along(height));
    for (std::uint32_t y = 0; y < height; y += TILE_SIDE) {
        const std::uint32_t h = std::min(TILE_SIDE, height - y);
        for (std::uint32_t x = 0; x < width; x += TILE_SIDE) {
            taken_.push_back({x, y, std::min(TILE_SIDE, width - x), h});
        }
    }
}

// Compares band by band. Within a band, each row is compared in runs of the tile columns not yet
// known to differ, so an unchanged screen costs one long comparison per row; only a run that
// differs is looked at tile by tile, and a tile drops out at its first differing row.
void Encoder::find_changed(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
    const std::uint8_t* before = previous_->pixels.data();
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    const std::size_t tile_row = std::size_t{TILE_SIDE} * PIXEL_BYTES;
    const std::uint32_t columns = tiles_along(width);
    differs_.resize(columns);

    for (std::uint32_t y = 0; y < height; y += TILE_SIDE) {
        const std::uint32_t h = std::min(TILE_SIDE, height - y);
        std::fill(differs_.begin(), differs_.end(), 0);
        std::uint32_t open = columns;
        for (std::uint32_t row = 0; row < h && open > 0; ++row) {
            const std::size_t offset = (std::size_t{y} + row) * stride;
            const std::uint8_t* now = pixels + offset;
            const std::uint8_t* then = before + offset;
            std::uint32_t first = 0;
            while (first < columns) {
                if (differs_[first] != 0) {
                    ++first;
                    continue;
                }
                std::uint32_t end = first + 1;
                while (end < columns && differs_[end] == 0) {
                    ++end;
                }
                const std::size_t from = first * tile_row;
                const std::size_t to = std::min<std::size_t>(end * tile_row, stride);
                if (std::memcmp(now + from, then + from, to - from) != 0) {
                    for (std::uint32_t column = first; column < end; ++column) {
                        const std::size_t start = column * tile_row;
                        const std::size_t length = std::min(tile_row, stride - start);
                        if (std::memcmp(now + start, then + start, length) != 0) {
                            differs_[column] = 1;
                            --open;
                        }
                    }
                }
                first = end;
            }
        }
        for (std::uint32_t column = 0; column < columns; ++column) {
            if (differs_[column] != 0) {
                const std::uint32_t x = column * TILE_SIDE;
                taken_.push_back({x, y, std::min(TILE_SIDE, width - x), h});
            }
        }
    }
}

void Encoder::remember(std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> pixels) {
    if (!previous_ || previous_->width != width || previous_->height != height) {
        previous_ =
            Previous{width, height, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
        return;
    }
    std::uint8_t* stored = previous_->pixels.data();
    if (taken_.size() == std::size_t{tiles_along(width)} * tiles_along(height)) {
        std::memcpy(stored, pixels.data(), pixels.size());
        return;
    }
    // Tiles left out are equal already, so copying the taken ones brings the copy up to date.
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    for (const Rect& rect : taken_) {
        const std::size_t row_bytes = std::size_t{rect.w} * PIXEL_BYTES;
        std::size_t offset = std::size_t{rect.y} * stride + std::size_t{rect.x} * PIXEL_BYTES;
        for (std::uint32_t row = 0; row < rect.h; ++row, offset += stride) {
            std::memcpy(stored + offset, pixels.data() + offset, row_bytes);
        }
    }
}

}  // namespace codec
