#include "app/frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "codec/encoder.hpp"

namespace velto_remote::frames {
namespace {

using codec::Rect;
using Bytes = std::vector<std::uint8_t>;

// A canvas whose byte i holds i mod 251, so every row of every rectangle is recognisable. Held in
// a vector of exactly its size, so a read past its end shows under the address sanitizer.
struct Numbered {
    std::uint32_t width;
    std::uint32_t height;
    Bytes pixels;

    Numbered(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), pixels(std::size_t{w} * h * 4) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<std::uint8_t>(i % 251);
        }
    }
    Canvas canvas() const { return Canvas{pixels, width, height}; }
};

void put_word(Bytes& out, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(word >> shift));
    }
}

// The message the page expects, written out the slow way: every rectangle listed is inside.
Bytes expected_message(const Numbered& canvas, std::uint32_t width, std::uint32_t height, bool key,
                       const std::vector<Rect>& rects) {
    Bytes out;
    for (const std::uint32_t word :
         {width, height, key ? 1U : 0U, static_cast<std::uint32_t>(rects.size())}) {
        put_word(out, word);
    }
    for (const Rect& r : rects) {
        for (const std::uint32_t word : {r.x, r.y, r.w, r.h}) {
            put_word(out, word);
        }
        for (std::uint32_t row = r.y; row < r.y + r.h; ++row) {
            for (std::uint32_t col = r.x; col < r.x + r.w; ++col) {
                const std::size_t at = (std::size_t{row} * canvas.width + col) * 4;
                out.insert(out.end(), canvas.pixels.begin() + static_cast<std::ptrdiff_t>(at),
                           canvas.pixels.begin() + static_cast<std::ptrdiff_t>(at + 4));
            }
        }
    }
    return out;
}

TEST(FrameMessage, MatchesTheWorkedExampleByteForByte) {
    Bytes canvas(32);
    std::iota(canvas.begin(), canvas.end(), std::uint8_t{0});
    const std::vector<Rect> rects = {{1, 0, 2, 2}};

    const Bytes message = frames::message(Canvas{canvas, 4, 2}, 4, 2, false, rects);

    const Bytes expected = {
        4,  0,  0,  0,  2,  0,  0,  0,  0, 0, 0, 0, 1, 0, 0, 0,  // width, height, key, count
        1,  0,  0,  0,  0,  0,  0,  0,  2, 0, 0, 0, 2, 0, 0, 0,  // x, y, w, h
        4,  5,  6,  7,  8,  9,  10, 11,                          // row 0
        20, 21, 22, 23, 24, 25, 26, 27,                          // row 1
    };
    EXPECT_EQ(message, expected);
}

struct Case {
    const char* what;
    std::uint32_t width;  // the width argument; the canvas is 70 × 40
    std::uint32_t height;
    bool key;
    std::vector<Rect> rects;
};

TEST(FrameMessage, CarriesTheRectanglesWithTheCanvasPixels) {
    const Numbered canvas(70, 40);
    const std::vector<Case> cases = {
        {"empty list", 70, 40, false, {}},
        {"keyframe flag", 70, 40, true, {{0, 0, 64, 40}, {64, 0, 6, 40}}},
        {"zero width", 70, 40, false, {{5, 5, 0, 9}}},
        {"zero height", 70, 40, false, {{5, 5, 9, 0}}},
        {"zero size at the far corner", 70, 40, false, {{70, 40, 0, 0}}},
        {"touches the right and bottom edges", 70, 40, false, {{64, 33, 6, 7}}},
        {"one pixel in the last corner", 70, 40, false, {{69, 39, 1, 1}}},
        {"whole canvas", 70, 40, false, {{0, 0, 70, 40}}},
        {"width argument differs from the canvas", 640, 480, false, {{3, 2, 5, 4}}},
        {"overlapping, in list order",
         70,
         40,
         false,
         {{10, 10, 8, 8}, {0, 0, 20, 20}, {10, 10, 8, 8}}},
    };
    for (const Case& c : cases) {
        const Bytes message = frames::message(canvas.canvas(), c.width, c.height, c.key, c.rects);
        EXPECT_EQ(message, expected_message(canvas, c.width, c.height, c.key, c.rects)) << c.what;
    }
    EXPECT_EQ(frames::message(canvas.canvas(), 70, 40, false, {}).size(), HEADER_BYTES);
}

// Reads a message the way the page does and says whether it is well formed: its count of
// records, each with all its pixels, and nothing after the last.
std::optional<std::uint32_t> records_in(const Bytes& message) {
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, message.data() + at, 4);
        return value;
    };
    if (message.size() < HEADER_BYTES) {
        return std::nullopt;
    }
    const std::uint32_t count = word(12);
    std::size_t at = HEADER_BYTES;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (message.size() - at < RECORD_BYTES) {
            return std::nullopt;
        }
        const std::uint64_t pixels = std::uint64_t{word(at + 8)} * word(at + 12) * 4;
        at += RECORD_BYTES;
        if (message.size() - at < pixels) {
            return std::nullopt;
        }
        at += pixels;
    }
    return at == message.size() ? std::optional(count) : std::nullopt;
}

// A frame event that arrives after a smaller keyframe replaced the canvas: rectangles that no
// longer lie inside are left out, including those whose sums or sizes wrap around in 32 bits,
// and the rest is sent.
TEST(FrameMessage, LeavesOutRectanglesOutsideTheCanvas) {
    const Numbered canvas(8, 4);
    const Rect inside = {2, 1, 3, 2};
    const std::vector<Rect> outside = {
        {6, 0, 3, 1},                // one column past the right edge
        {0, 3, 1, 2},                // one row past the bottom
        {8, 0, 1, 1},                // starts on the right edge
        {9, 0, 0, 0},                // empty, but not on the canvas
        {1, 0, 0xFFFF'FFFF, 1},      // x + w wraps to 0 in 32 bits
        {0, 1, 1, 0xFFFF'FFFF},      // y + h wraps to 0 in 32 bits
        {0, 0, 0x1'0000, 0x1'0000},  // w × h × 4 is 2^34: wraps to 0 in 32 bits
        {0, 0, 0x4000'0000, 1},      // w × 4 is 2^32
    };
    for (const Rect& stale : outside) {
        const std::string what = std::to_string(stale.x) + "," + std::to_string(stale.y) + " " +
                                 std::to_string(stale.w) + "x" + std::to_string(stale.h);
        const Bytes message = frames::message(canvas.canvas(), 1920, 1080, false,
                                              std::vector<Rect>{inside, stale, inside});
        EXPECT_EQ(message, expected_message(canvas, 1920, 1080, false, {inside, inside})) << what;
        EXPECT_EQ(records_in(message), 2U) << what;
    }
}

// An empty decoder (before the first keyframe) has no pixels at all: nothing with an area is read.
TEST(FrameMessage, EmptyDecoderGivesOnlyEmptyRectangles) {
    const codec::Decoder decoder;
    const Bytes message =
        frames::message(decoder, 64, 64, true, std::vector<Rect>{{0, 0, 64, 64}, {0, 0, 0, 0}});
    EXPECT_EQ(records_in(message), 1U);
    EXPECT_EQ(message.size(), HEADER_BYTES + RECORD_BYTES);
}

// Through a real decoder: a keyframe's rectangles carry every pixel of the picture once.
TEST(FrameMessage, KeyframeFromTheDecoderHoldsThePicture) {
    const std::uint32_t width = 100;
    const std::uint32_t height = 70;
    Bytes image(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i * 7) % 253);
    }
    codec::Encoder encoder;
    const auto frame = encoder.encode(width, height, image, true);
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    codec::Decoder decoder;
    const auto rects = decoder.apply(**frame);
    ASSERT_TRUE(rects.has_value());

    const Bytes message = frames::message(decoder, width, height, true, *rects);

    ASSERT_EQ(records_in(message), rects->size());
    EXPECT_EQ(message.size(), HEADER_BYTES + rects->size() * RECORD_BYTES + image.size());
    // Paint the records into a blank picture, as the page does.
    Bytes painted(image.size());
    std::size_t at = HEADER_BYTES;
    for (const Rect& r : *rects) {
        at += RECORD_BYTES;
        for (std::uint32_t row = r.y; row < r.y + r.h; ++row) {
            std::memcpy(painted.data() + (std::size_t{row} * width + r.x) * 4, message.data() + at,
                        std::size_t{r.w} * 4);
            at += std::size_t{r.w} * 4;
        }
    }
    EXPECT_EQ(painted, image);
}

// Neighbouring rectangles become one where their union is a rectangle; nothing else changes.
struct JoinCase {
    const char* name;
    std::vector<Rect> rects;
    std::vector<Rect> joined;
};

TEST(FrameJoin, JoinsNeighboursWhoseUnionIsARectangle) {
    const std::vector<JoinCase> cases = {
        {"nothing", {}, {}},
        {"a row of tiles", {{0, 0, 4, 2}, {4, 0, 4, 2}, {8, 0, 3, 2}}, {{0, 0, 11, 2}}},
        {"a column of tiles", {{2, 0, 4, 2}, {2, 2, 4, 2}, {2, 4, 4, 1}}, {{2, 0, 4, 5}}},
        {"a whole picture in rows",
         {{0, 0, 4, 2}, {4, 0, 2, 2}, {0, 2, 4, 1}, {4, 2, 2, 1}},
         {{0, 0, 6, 3}}},
        {"a gap stays", {{0, 0, 4, 2}, {5, 0, 4, 2}}, {{0, 0, 4, 2}, {5, 0, 4, 2}}},
        {"other rows stay", {{0, 0, 4, 2}, {4, 1, 4, 2}}, {{0, 0, 4, 2}, {4, 1, 4, 2}}},
        {"a shorter row below stays", {{0, 0, 8, 2}, {0, 2, 4, 2}}, {{0, 0, 8, 2}, {0, 2, 4, 2}}},
        {"to the left is not joined", {{4, 0, 4, 2}, {0, 0, 4, 2}}, {{4, 0, 4, 2}, {0, 0, 4, 2}}},
        {"empty ones are dropped",
         {{0, 0, 4, 2}, {4, 0, 0, 2}, {4, 0, 4, 2}, {9, 9, 3, 0}},
         {{0, 0, 8, 2}}},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joined(c.rects), c.joined);
    }
}

// A large frame reaches the page in parts: each part's pixels stay within the limit, the parts
// hold every row of every rectangle once, in the frame's order, and a frame that fits stays one
// message.
struct PartsCase {
    const char* name;
    std::vector<Rect> rects;
    std::uint64_t limit;
    std::vector<std::vector<Rect>> parts;
};

TEST(FrameParts, SplitsLargeFramesInOrderWithinTheLimit) {
    const std::vector<PartsCase> cases = {
        {"nothing", {}, 64, {{}}},
        {"all fit", {{0, 0, 2, 2}, {2, 0, 2, 2}}, 64, {{{0, 0, 2, 2}, {2, 0, 2, 2}}}},
        {"exactly the limit", {{0, 0, 4, 4}}, 64, {{{0, 0, 4, 4}}}},
        {"runs of whole rectangles",
         {{0, 0, 2, 2}, {2, 0, 2, 2}, {4, 0, 2, 2}, {6, 0, 2, 2}, {8, 0, 2, 2}},
         40,
         {{{0, 0, 2, 2}, {2, 0, 2, 2}}, {{4, 0, 2, 2}, {6, 0, 2, 2}}, {{8, 0, 2, 2}}}},
        {"a large one cut into bands of rows",
         {{1, 2, 2, 2}, {5, 3, 4, 5}, {0, 0, 1, 1}},
         40,
         {{{1, 2, 2, 2}}, {{5, 3, 4, 2}}, {{5, 5, 4, 2}}, {{5, 7, 4, 1}, {0, 0, 1, 1}}}},
        {"a row wider than the limit is a band of its own",
         {{0, 0, 8, 2}},
         16,
         {{{0, 0, 8, 1}}, {{0, 1, 8, 1}}}},
        {"empty rectangles ride along",
         {{0, 0, 0, 9}, {0, 0, 4, 4}, {3, 3, 9, 0}},
         64,
         {{{0, 0, 0, 9}, {0, 0, 4, 4}, {3, 3, 9, 0}}}},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parts(c.rects, c.limit), c.parts);
    }
}

// The largest picture a host may send: 16384 × 16384, 1 GiB of pixels in 64 × 64 tiles.
TEST(FrameParts, TheLargestKeyframeGoesInPartsOfAtMostTheLimit) {
    std::vector<Rect> tiles;
    for (std::uint32_t y = 0; y < 16384; y += 64) {
        for (std::uint32_t x = 0; x < 16384; x += 64) tiles.push_back({x, y, 64, 64});
    }
    const auto split = parts(tiles);
    std::uint64_t total = 0;
    std::size_t next = 0;
    for (const auto& part : split) {
        std::uint64_t bytes = 0;
        for (const Rect& r : part) {
            ASSERT_EQ(r, tiles[next++]);
            bytes += std::uint64_t{r.w} * r.h * 4;
        }
        EXPECT_LE(bytes, PART_BYTES);
        total += bytes;
    }
    EXPECT_EQ(next, tiles.size());
    EXPECT_EQ(total, std::uint64_t{16384} * 16384 * 4);
    EXPECT_EQ(split.size(), 64u);
}

}  // namespace
}  // namespace velto_remote::frames
