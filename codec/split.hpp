// Cutting an encoded frame into pieces whose records each fit the frame limit.
//
// A keyframe of a large screen full of photos can compress to more than one record may carry.
// The host then sends it as consecutive frames of the same size: the first piece keeps the
// keyframe flag (so it still resizes and repaints the canvas), the others are delta frames that
// complete it, and each piece takes the next sequence number, so pacing and acknowledgements count
// every piece. Pieces hold the tiles in their original order, each tile whole. A host that cuts
// frames therefore numbers what it sends itself: it passes its next number as first_seq for every
// encoded frame (a frame that fits comes back as one piece) and advances it by the piece count.
//
// Sizes are counted as an upper bound of the message's envelope (every varint at its widest), so
// the count does not depend on the wire encoder; the default budget further leaves room for the
// record's authentication tag and a fixed margin below the frame limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/envelope.hpp"
#include "proto/frame_envelope.hpp"
#include "proto/messages.hpp"

namespace codec {

// Bytes a sealed record adds to its plaintext (the Poly1305 tag).
inline constexpr std::size_t RECORD_TAG_BYTES = 16;
// Head room left below the frame limit, beyond the tag; it absorbs any later growth of the
// envelope without touching the split rule.
inline constexpr std::size_t SPLIT_MARGIN = 4096;
// The default largest envelope bound of one piece.
inline constexpr std::size_t PIECE_BUDGET =
    proto::frame::MAX_FRAME - RECORD_TAG_BYTES - SPLIT_MARGIN;

// Upper bound of the envelope size of the session message carrying `frame`: version byte,
// variant index, frame header and every tile with its header, each varint at its widest.
std::uint64_t envelope_bound(const proto::messages::Frame& frame);

// Cuts a frame into pieces whose envelope bounds are at most `budget` bytes, numbered first_seq,
// first_seq + 1, ... A frame that fits comes back whole as one piece numbered first_seq. A piece
// always holds at least one tile, so a budget below one tile's bound yields one tile per piece
// (the default budget is far above the largest tile).
std::vector<proto::messages::Frame> split_frame(proto::messages::Frame frame,
                                                std::uint64_t first_seq,
                                                std::size_t budget = PIECE_BUDGET);

// envelope_bound of a frame written straight into its envelope; the same for the same tiles.
std::uint64_t envelope_bound(const proto::FrameEnvelope& frame);

// Cuts a frame written into its envelope as split_frame cuts a Frame. A frame that fits comes
// back as the one piece, moved and not copied; otherwise each piece is a new envelope with its
// tiles' records copied. Pieces are numbered by their sender, as it finishes each
// (proto::FrameEnvelope::finish with first_seq, first_seq + 1, ...).
std::vector<proto::FrameEnvelope> split_frame(proto::FrameEnvelope frame,
                                              std::size_t budget = PIECE_BUDGET);

}  // namespace codec
