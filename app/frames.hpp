// The frame message: the changed rectangles of one applied frame, with their pixels, as one
// binary body for the page.
//
// The viewer pump builds the messages of a frame event while it holds the shared decoder's lock
// and sends each on the page channel after releasing the lock; the page paints each rectangle into
// its own picture. The message is a flat run of unsigned 32-bit little-endian words, nothing
// padded:
//
//   header   width, height, keyframe flag (1 or 0), rectangle count
//   records  for each rectangle: x, y, w, h, then w × h × 4 bytes of RGBA pixels, rows top to
//            bottom, each row left to right, packed without gaps
//
// A frame whose rectangles hold more than PART_BYTES of pixels goes to the page as several such
// messages, in the frame's order, each with the frame's header and the records of its part; a
// rectangle that alone holds more is cut into bands of whole rows. The page draws each message as
// it comes, so the picture ends the same; what the split buys is that no process holds a second
// copy of a large picture (a keyframe of 16384 × 16384 is 1 GiB) on its way to the page, and that
// the page is never busy with more than one part when the user disconnects.
//
// Rectangles come from the host's frame and are trusted no further than the canvas: a frame event
// can reach the pump after a later keyframe of another size replaced the canvas, so a rectangle
// that does not lie inside the current canvas is left out, and the count says how many records
// the message really holds. Every size is computed in 64 bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/decoder.hpp"
#include "codec/tile.hpp"

namespace velto_remote::frames {

// Bytes of the message header and of each rectangle record before its pixels.
inline constexpr std::size_t HEADER_BYTES = 16;
inline constexpr std::size_t RECORD_BYTES = 16;

// The most pixel bytes one frame message carries (a whole 2560 × 1600 screen still fits).
inline constexpr std::uint64_t PART_BYTES = 16 * 1024 * 1024;

// A borrowed picture: width × height pixels of 4 bytes, rows packed, top row first.
struct Canvas {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The message for a frame of `width` × `height` (written to the header unchanged) whose changed
// rectangles are `rects`, with the pixels taken from the canvas at the canvas's own stride. Built
// in one allocation of its exact size with one copy per pixel row.
std::vector<std::uint8_t> message(const Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                  bool key, std::span<const codec::Rect> rects);

// The same from the decoder's canvas; the caller holds the decoder's lock for the call.
std::vector<std::uint8_t> message(const codec::Decoder& decoder, std::uint32_t width,
                                  std::uint32_t height, bool key,
                                  std::span<const codec::Rect> rects);

// The exact length of that message, for building it in memory the caller provides.
std::uint64_t message_length(const Canvas& canvas, std::span<const codec::Rect> rects);

// Writes that message into `out`, which holds exactly message_length(canvas, rects) bytes: the
// same bytes `message` returns, without a vector of its own, so that a message can be built
// straight in the memory that carries it to the page.
void write_message(const Canvas& canvas, std::uint32_t width, std::uint32_t height, bool key,
                   std::span<const codec::Rect> rects, std::span<std::uint8_t> out);

inline Canvas canvas_of(const codec::Decoder& decoder) {
    return Canvas{decoder.canvas(), decoder.width(), decoder.height()};
}

// The frame's rectangles with neighbours joined: each rectangle that continues the one before it
// to the right (same rows) or below it (same columns) is joined to it, so a whole changed row of
// tiles, or a whole keyframe, becomes one rectangle and the page puts it in one call instead of
// hundreds. The union of the rectangles stays the same; the message takes their pixels from the
// canvas as it is, so the page's picture ends the same in any order.
std::vector<codec::Rect> joined(std::span<const codec::Rect> rects);

// The frame's rectangles as the parts of its messages: runs of consecutive rectangles whose
// pixels fit in `limit` bytes together, with a rectangle that alone holds more cut into bands of
// as many whole rows as fit (one row at least). Empty rectangles travel with their neighbours.
std::vector<std::vector<codec::Rect>> parts(std::span<const codec::Rect> rects,
                                            std::uint64_t limit = PART_BYTES);

}  // namespace velto_remote::frames
