// The viewer's half of the tile codec: a canvas holding the host's screen as far as received,
// and the rules for applying frames to it.
//
// One decoder lives for one viewer session; the session applies frames to it and the page's frame
// forwarding reads the changed rectangles out of the canvas, so its owners share it behind a lock.
// It starts empty (0 × 0). A keyframe of a new size replaces the canvas with a zeroed one of that
// size; a keyframe of the same size and every delta frame overwrite the tiles they carry. A frame
// that fails part-way leaves the tiles before the failing one applied; the next keyframe repairs
// everything. Every size and offset taken from a frame is checked in 64 bits before use, so no
// frame from the host can make it read or write outside the canvas.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "codec/tile.hpp"
#include "proto/messages.hpp"

namespace codec {

class Decoder {
  public:
    Decoder();

    // Applies a frame; returns the areas of the applied tiles in the frame's order.
    std::expected<std::vector<Rect>, CodecError> apply(const proto::messages::Frame& frame);

    // The canvas pixels, width() × height() × 4 bytes, rows packed; empty before the first
    // keyframe.
    std::span<const std::uint8_t> canvas() const;
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

  private:
    struct Free {
        void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
    };

    // Held through calloc: large zeroed blocks come straight from the system without being
    // touched, and a size the system cannot give is reported as a null pointer, not an abort.
    std::unique_ptr<std::uint8_t[], Free> canvas_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    // One tile's raw bytes between decompression and the copy into the canvas.
    std::vector<std::uint8_t> scratch_;
};

}  // namespace codec
