/*
 * Builds a frame's wire bytes in one buffer: a fixed gap of HEAD_ROOM bytes, then the tile records
 * back to back. The header comes last, because its tile count is known only once every tile is in,
 * and it is set flush against the first record. tiles_ indexes the records by buffer offset, and
 * end_ marks where they stop, whatever room finish() has left behind them.
 */
#include "proto/frame_envelope.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <type_traits>
#include <variant>

#include "proto/envelope.hpp"
#include "proto/wire.hpp"

namespace proto {
namespace {

// The wire index of Frame among the session messages.
template <class T, class... Ts>
constexpr std::size_t index_in(std::type_identity<std::variant<Ts...>>) {
    // The fold stops at the first match, so index counts the alternatives before T; if T is absent
    // it equals the variant's size, which the assertion below rejects.
    std::size_t index = 0;
    (void)((std::is_same_v<T, Ts> ? true : (++index, false)) || ...);
    return index;
}
constexpr std::size_t FRAME_INDEX =
    index_in<messages::Frame>(std::type_identity<messages::SessionMsg::variant>{});
static_assert(FRAME_INDEX < std::variant_size_v<messages::SessionMsg::variant>);

// Widest varints of the header's fields: version byte, message index, seq, width, height, key
// flag, tile count.
constexpr std::size_t HEAD_ROOM = 1 + 10 + 10 + 5 + 5 + 1 + 10;

}  // namespace

void FrameEnvelope::start(std::uint32_t width, std::uint32_t height, bool key) {
    width_ = width;
    height_ = height;
    key_ = key;
    tiles_.clear();
    buffer_.resize(HEAD_ROOM);
    end_ = HEAD_ROOM;
}

void FrameEnvelope::begin_if_moved_from() {
    // Without this, end_ would still hold the old length while the buffer is empty.
    if (buffer_.size() < HEAD_ROOM) start(width_, height_, key_);
}

void FrameEnvelope::add_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                             std::span<const std::uint8_t> data) {
    // The block must not lie in this envelope's own buffer, which may be reallocated as it grows.
    begin_if_moved_from();
    // Position, size and block length, each a varint of at most 10 bytes.
    std::array<std::uint8_t, 50> head{};
    std::uint8_t* at = head.data();
    at = wire::write_varint(at, x);
    at = wire::write_varint(at, y);
    at = wire::write_varint(at, w);
    at = wire::write_varint(at, h);
    at = wire::write_varint(at, data.size());
    const auto head_size = static_cast<std::size_t>(at - head.data());
    // Drops spare room left by an earlier finish(), so the record starts exactly at end_.
    buffer_.resize(end_);
    buffer_.insert(buffer_.end(), head.data(), at);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    tiles_.push_back({x, y, w, h, data.size(), end_});
    end_ += head_size + data.size();
}

void FrameEnvelope::add_tiles(const FrameEnvelope& from, std::size_t first, std::size_t end) {
    assert(&from != this && first <= end && end <= from.tiles_.size());
    // An empty range may have first equal to the tile count, where tiles_[first] does not exist.
    if (first == end) return;
    begin_if_moved_from();
    const std::size_t begin_at = from.tiles_[first].offset;
    // The last tile's record ends at from.end_, not at the buffer's end, which may include spare
    // room.
    const std::size_t end_at = end < from.tiles_.size() ? from.tiles_[end].offset : from.end_;
    buffer_.resize(end_);
    buffer_.insert(buffer_.end(), from.buffer_.begin() + static_cast<std::ptrdiff_t>(begin_at),
                   from.buffer_.begin() + static_cast<std::ptrdiff_t>(end_at));
    tiles_.reserve(tiles_.size() + (end - first));
    for (std::size_t i = first; i < end; ++i) {
        Entry entry = from.tiles_[i];
        // Rebases the offset: with begin_at 142 and end_ 42, a record at 200 lands at 100.
        entry.offset = entry.offset - begin_at + end_;
        tiles_.push_back(entry);
    }
    end_ += end_at - begin_at;
}

std::span<std::uint8_t> FrameEnvelope::finish(std::uint64_t seq, std::size_t spare) {
    begin_if_moved_from();
    std::array<std::uint8_t, HEAD_ROOM> head{};
    std::uint8_t* at = head.data();
    *at++ = VERSION;
    at = wire::write_varint(at, FRAME_INDEX);
    at = wire::write_varint(at, seq);
    at = wire::write_varint(at, width_);
    at = wire::write_varint(at, height_);
    *at++ = key_ ? 1 : 0;
    at = wire::write_varint(at, tiles_.size());
    const auto head_size = static_cast<std::size_t>(at - head.data());
    // Right-aligned in the gap: a 9-byte header starts at offset 33 of 42, and the returned span
    // starts there too.
    std::memcpy(buffer_.data() + HEAD_ROOM - head_size, head.data(), head_size);
    buffer_.resize(end_ + spare);
    return std::span(buffer_).subspan(HEAD_ROOM - head_size);
}

}  // namespace proto
