// The input sink's checks and computations that need no display server.

#include "input/validate.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <string>
#include <vector>

namespace input {
namespace {

using proto::messages::Geometry;
using proto::messages::InputEvent;
using proto::messages::NamedKey;

// UTF-8 of one character.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // The lead byte carries the bits above the low six and each following byte six more.
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Four bytes for characters outside the BMP: U+1F600 splits into 0, 0x1F, 0x18 and 0,
        // which gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Zero times gives an empty string. The piece may hold several characters, so the character count
// is `times` multiplied by the characters in the piece.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(InputErrorTest, TextsNameTheirKind) {
    EXPECT_EQ(InputError::invalid(scroll_too_large).message(),
              "event refused: scroll step too large");
    EXPECT_EQ(InputError::system("BadValue").message(), "input injection failed: BadValue");
}

// The limits are inclusive, so the table puts accepted values right beside refused ones: 50 and 51
// for scrolls, 1024 and 1025 for characters.
TEST(ValidateTest, RefusesOversizedScrollsAndBadTexts) {
    struct Case {
        const char* what;
        InputEvent event;
        std::string refusal;  // empty: accepted
    };
    // Length counts characters, not bytes: 512 pairs of a four-byte character and a letter are
    // 2560 bytes but 1024 characters, and pass, while 1025 two-byte characters are refused at 2050
    // bytes. INT32_MIN is there because its negation does not fit in 32 bits. The NUL case gives
    // its length of 3, as the string would otherwise end at the NUL.
    const std::vector<Case> cases = {
        {"scroll at the limits", InputEvent::Scroll{.dx = 50, .dy = -50}, ""},
        {"no scroll", InputEvent::Scroll{.dx = 0, .dy = 0}, ""},
        {"dx over", InputEvent::Scroll{.dx = 51, .dy = 0}, "scroll step too large"},
        {"dx under", InputEvent::Scroll{.dx = -51, .dy = 0}, "scroll step too large"},
        {"dy over", InputEvent::Scroll{.dx = 0, .dy = 51}, "scroll step too large"},
        {"most negative", InputEvent::Scroll{.dx = 0, .dy = INT32_MIN}, "scroll step too large"},
        {"1024 characters, half outside the BMP",
         InputEvent::Text{repeat(utf8(U'\U0001F600') + "a", 512)}, ""},
        {"1025 characters", InputEvent::Text{repeat(utf8(U'é'), 1025)}, "text too long"},
        {"4096 bytes in 1024 characters", InputEvent::Text{repeat(utf8(U'\U00010348'), 1024)}, ""},
        {"tab and line feed", InputEvent::Text{"a\tb\nc"}, ""},
        {"carriage return", InputEvent::Text{"a\r\n"}, "control characters in text"},
        {"NUL", InputEvent::Text{std::string("a\0b", 3)}, "control characters in text"},
        {"DEL", InputEvent::Text{"a\x7f"}, "control characters in text"},
        {"next line U+0085", InputEvent::Text{"a" + utf8(U'\u0085')}, "control characters in text"},
        {"U+00A0 is not a control", InputEvent::Text{"a" + utf8(U'\u00A0')}, ""},
        {"a control key is not text",
         InputEvent::Key{.key = proto::messages::Key::Char{U'\x01'}, .down = true}, ""},
        {"move", InputEvent::Move{.x = 65535, .y = 0}, ""},
    };
    for (const Case& c : cases) {
        const auto result = validate(c.event);
        if (c.refusal.empty()) {
            // The streamed part runs only when the expectation fails, so `error()` is not called
            // on an accepted event.
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
        } else {
            // ASSERT leaves the test here, since `error()` below may be called only on a refusal.
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), InputError::invalid(c.refusal)) << c.what;
        }
    }
}

// The wanted values follow offset + position * (size - 1) / 65535, rounded down. Position 32768 on
// a width of 1920 gives 959.5, so 959, and 65535 gives 1919, the last pixel.
TEST(PointerPositionTest, ScalesOntoTheMonitorIncludingItsLastPixel) {
    struct Case {
        std::uint16_t x;
        std::uint16_t y;
        Geometry monitor;
        DesktopPoint want;
    };
    // Monitors left of or above the origin have negative offsets, and their last pixel lies at -1:
    // -1920 + 1919.
    const Geometry left{.x = -1920, .y = 0, .width = 1920, .height = 1080};
    const Geometry above{.x = 100, .y = -2160, .width = 3840, .height = 2160};
    const Geometry huge{.x = INT32_MAX, .y = INT32_MIN, .width = UINT32_MAX, .height = UINT32_MAX};
    // A size of 0 acts like a size of 1: the point stays on the monitor's origin instead of going
    // one pixel before it.
    const std::vector<Case> cases = {
        {0, 0, left, {-1920, 0}},
        {65535, 65535, left, {-1, 1079}},
        {32768, 32768, left, {-1920 + 959, 539}},
        {65535, 0, above, {3939, -2160}},
        {0, 65535, above, {100, -1}},
        {32768, 100, Geometry{.x = 7, .y = 9, .width = 1, .height = 1}, {7, 9}},
        {65535, 65535, Geometry{.x = 5, .y = 6, .width = 0, .height = 0}, {5, 6}},
        // Sums past 32 bits stay exact.
        {65535,
         65535,
         huge,
         {std::int64_t{INT32_MAX} + UINT32_MAX - 1, std::int64_t{INT32_MIN} + UINT32_MAX - 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pointer_position(c.x, c.y, c.monitor), c.want)
            << c.x << "," << c.y << " on " << c.monitor.x << "," << c.monitor.y << " "
            << c.monitor.width << "x" << c.monitor.height;
    }
}

TEST(KeysymTest, FunctionKeysExistFromOneToTwelve) {
    EXPECT_EQ(named_keysym(NamedKey::function(1)), XKB_KEY_F1);
    EXPECT_EQ(named_keysym(NamedKey::function(12)), XKB_KEY_F12);
    // These are the values just outside the range and the largest a byte can hold.
    for (std::uint8_t n : {0, 13, 255}) {
        EXPECT_EQ(named_keysym(NamedKey::function(n)),
                  std::unexpected(InputError::invalid("function key out of range")))
            << int{n};
    }
}

TEST(Utf8Test, EachStrayByteIsOneReplacementCharacter) {
    EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"),
              (std::vector<char32_t>{U'a', U'é', U'\U0001F600'}));
    // C3 wants a continuation byte and gets "(", so only C3 is replaced and "(" survives. ED A0 80
    // would encode a surrogate, which UTF-8 forbids, so its three bytes count as three strays.
    EXPECT_EQ(decode_utf8("\xC3(\xED\xA0\x80"),
              (std::vector<char32_t>{U'\uFFFD', U'(', U'\uFFFD', U'\uFFFD', U'\uFFFD'}));
    // A four-byte character cut short yields one replacement per byte present, not one for the
    // whole.
    EXPECT_EQ(decode_utf8("\xF0\x9F\x98"), (std::vector<char32_t>(3, U'\uFFFD')));
}

}  // namespace
}  // namespace input
