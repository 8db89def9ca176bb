// A screen frame written out as the envelope of its session message, tile by tile, straight into
// a buffer that is kept from one frame to the next.
//
// A whole-screen frame is hundreds of compressed tiles. Held as a messages::Frame, every tile is
// an allocation of its own, and encoding the message copies every block once more; the host's
// encoder instead appends each block here already laid out as the wire wants it, and the session
// loop writes the sequence number in front and seals the bytes in place as one record
// (session::channel::Sender::send_envelope). The bytes are exactly those proto::encode writes for
// the same SessionMsg::Frame.
//
// Owned by one user at a time and moved between them: the host's capture job fills it, the
// session loop sends it and hands it to the next capture. start() begins the next frame in the
// same buffer; a moved-from envelope is empty and may be started again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/messages.hpp"

namespace proto {

class FrameEnvelope {
  public:
    // Where one tile's record lies in the buffer, and what it holds.
    struct Entry {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        // Bytes of the compressed block.
        std::size_t data_size = 0;
        // Where the record (position, size, block length, block) starts in the buffer.
        std::size_t offset = 0;
    };

    // Begins a frame of a width × height image without tiles; the last frame's tiles go, the
    // buffer stays.
    void start(std::uint32_t width, std::uint32_t height, bool key);

    // Appends a tile and its compressed block, in the frame's tile order.
    void add_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                  std::span<const std::uint8_t> data);

    // Appends tiles [first, end) of `from`, copying their records as they are.
    void add_tiles(const FrameEnvelope& from, std::size_t first, std::size_t end);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool key() const { return key_; }
    std::span<const Entry> tiles() const { return tiles_; }
    bool empty() const { return tiles_.empty(); }

    // Writes the frame's header with sequence number `seq` in front of its tiles and leaves
    // `spare` bytes of room behind them (a record's tag); returns the envelope followed by that
    // room. The span is good until the envelope is changed again.
    std::span<std::uint8_t> finish(std::uint64_t seq, std::size_t spare = 0);

  private:
    // A moved-from envelope has no buffer; it starts an empty frame of its last size first.
    void begin_if_moved_from();

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool key_ = false;
    std::vector<Entry> tiles_;
    // Room for the header, then the tiles' records; after finish(), the spare room.
    Bytes buffer_;
    // Where the tiles' records end.
    std::size_t end_ = 0;
};

}  // namespace proto
