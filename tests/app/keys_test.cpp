/*
 * Checks both halves of the path from page input to protocol event: read_ui_input turns parsed
 * JSON into a UiInput or an error text, and try_from turns a UiInput into an InputEvent or a
 * refusal text. The reader tests start from JSON, while the translation tests build records
 * directly, so a failure points at one half. The reader checks shape and type and leaves limits on
 * position, distance and known names to the translation: button 255 is read without complaint and
 * refused only by try_from. The tests share constants and small builders but no changing state, so
 * they run in any order.
 */
#include "app/keys.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velto_remote::keys {
namespace {

using proto::messages::InputEvent;
using proto::messages::MouseButton;
using proto::messages::NamedKey;
using Key = proto::messages::Key;
using Translated = std::expected<InputEvent, std::string>;

// NaN compares false with every number, so a plain clamp can let it through, and converting it to
// an integer is undefined. The rows that use it pin the result to 0.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Field order does not matter in the object form and unknown fields are ignored. In the array form
// the tag comes first and the values follow in a fixed order, so position alone tells x from y.
TEST(ReadUiInput, AcceptsTheRecordsThePageAndTheArrayFormWrite) {
    struct Case {
        const char* json;
        UiInput want;
    };
    // Integers count as numbers for the double fields. 18446744073709551615 does not fit a double
    // exactly, so the JSON integer and the literal beside it both round to 2^64 and still match.
    const std::vector<Case> cases = {
        {R"({"type":"move","x":0.5,"y":0.25})", UiInput::Move{0.5, 0.25}},
        {R"({"y":1,"x":0,"type":"move"})", UiInput::Move{0, 1}},
        {R"({"type":"move","x":0.5,"y":0.25,"buttons":[1],"z":null})", UiInput::Move{0.5, 0.25}},
        {R"({"type":"wheel","dx":-0.0,"dy":1e300})", UiInput::Wheel{-0.0, 1e300}},
        {R"({"type":"wheel","dx":-120,"dy":18446744073709551615})",
         UiInput::Wheel{-120, 18446744073709551615.0}},
        {R"({"type":"button","button":2,"down":true})", UiInput::Button{2, true}},
        {R"({"type":"button","button":255,"down":false})", UiInput::Button{255, false}},
        {R"({"type":"key","key":"Enter","down":true})", UiInput::Key{"Enter", true}},
        {R"({"type":"key","key":"","down":false})", UiInput::Key{"", false}},
        {R"(["move",0.5,0.25])", UiInput::Move{0.5, 0.25}},
        {R"(["button",1,false])", UiInput::Button{1, false}},
        {R"(["key","a",true])", UiInput::Key{"a", true}},
    };
    for (const Case& c : cases) {
        const auto read = read_ui_input(nlohmann::json::parse(c.json));
        // ASSERT rather than EXPECT, because the next line dereferences the result, which is
        // undefined when it holds an error. The first refused row therefore ends the test.
        ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
        EXPECT_EQ(*read, c.want) << c.json;
    }
}

// Messages are compared in full, so any change of wording in the reader has to be made here too.
TEST(ReadUiInput, RefusesWhatNamesNoRecordWithTheReadersMessage) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The rows separate three kinds of refusal: an absent field is missing, a null one has the
    // wrong type, and an integer outside 0 to 255 has the right type but a bad value. Thus 1.5 is
    // a type error and 256 a value error. In the array form a short list reports the first field
    // it lacks, while a long one reports its whole length, tag included: the tag and three values
    // give 4.
    const std::vector<Case> cases = {
        {R"(5)", "invalid type: number, expected an input record object"},
        {R"("move")", "invalid type: string, expected an input record object"},
        {R"(null)", "invalid type: null, expected an input record object"},
        {R"({"x":0.5,"y":0.5})", "missing field `type`"},
        {R"({"type":1,"x":0.5,"y":0.5})", "invalid type for `type`: number, expected a string"},
        {R"({"type":"Move","x":0.5,"y":0.5})",
         "unknown variant \"Move\", expected one of `move`, `button`, `wheel`, `key`"},
        {R"({"type":"scroll","dx":1,"dy":1})",
         "unknown variant \"scroll\", expected one of `move`, `button`, `wheel`, `key`"},
        {R"({"type":"move","x":0.5})", "missing field `y`"},
        {R"({"type":"move","x":"0.5","y":0})", "invalid type for `x`: string, expected a number"},
        {R"({"type":"wheel","dx":0,"dy":null})", "invalid type for `dy`: null, expected a number"},
        {R"({"type":"button","button":1.5,"down":true})",
         "invalid type for `button`: floating point, expected an integer from 0 to 255"},
        {R"({"type":"button","button":256,"down":true})",
         "invalid value for `button`: 256, expected 0 to 255"},
        {R"({"type":"button","button":-1,"down":true})",
         "invalid value for `button`: -1, expected 0 to 255"},
        {R"({"type":"button","button":0,"down":1})",
         "invalid type for `down`: number, expected a boolean"},
        {R"({"type":"key","key":5,"down":true})",
         "invalid type for `key`: number, expected a string"},
        {R"({"type":"key","key":"a"})", "missing field `down`"},
        {R"([])", "missing field `type`"},
        {R"([1,0.5,0.5])", "invalid type for `type`: number, expected a string"},
        {R"(["move",0.5])", "missing field `y`"},
        {R"(["move",0.5,0.25,1])", "invalid length 4, expected the tag and 2 fields"},
    };
    for (const Case& c : cases) {
        const auto read = read_ui_input(nlohmann::json::parse(c.json));
        ASSERT_FALSE(read.has_value()) << c.json;
        EXPECT_EQ(read.error(), c.message) << c.json;
    }
}

InputEvent move(std::uint16_t x, std::uint16_t y) {
    return InputEvent::Move{x, y};
}
InputEvent scroll(std::int32_t dx, std::int32_t dy) {
    return InputEvent::Scroll{dx, dy};
}
InputEvent button(MouseButton which, bool down) {
    return InputEvent::Button{which, down};
}
// Keys that are not function keys are expected with 0 as the second member of NamedKey;
// function_key leaves that member to NamedKey::function.
InputEvent named(NamedKey::Kind kind, bool down = true) {
    return InputEvent::Key{Key::Named{NamedKey{kind, 0}}, down};
}
InputEvent function_key(std::uint8_t n) {
    return InputEvent::Key{Key::Named{NamedKey::function(n)}, true};
}
// Takes a whole code point, so a character of several UTF-8 bytes is still one key: the emoji row
// is four bytes in the record and one char32_t here.
InputEvent character(char32_t c, bool down = true) {
    return InputEvent::Key{Key::Char{c}, down};
}
UiInput key_record(std::string name, bool down = true) {
    return UiInput::Key{std::move(name), down};
}
// The return type turns the unexpected text into a full Translated, so refusals and events can
// stand in the same table column.
Translated refused(std::string text) {
    return std::unexpected(std::move(text));
}

// The page sends fractions of the picture, which are scaled by 65535 and rounded to the nearest
// integer: 0.5 gives 32767.5 and so 32768, and 0.75 gives 49151.25 and so 49151. A factor of 65536
// would fail the 0.75 row and overflow sixteen bits at 1.
TEST(TranslateUiInput, PositionsBecomeClampedSixteenBitCoordinates) {
    struct Case {
        double x, y;
        InputEvent want;
    };
    const std::vector<Case> cases = {
        {0.5, 0.5, move(32768, 32768)},
        {0, 1, move(0, 65535)},
        {-0.2, 1.7, move(0, 65535)},
        {-3, 7, move(0, 65535)},
        {0.25, 0.75, move(16384, 49151)},
        {-0.0, 1e-300, move(0, 0)},
        {NaN, NaN, move(0, 0)},
        {INF, -INF, move(65535, 0)},
        {1e300, -1e300, move(65535, 0)},
        {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), move(65535, 0)},
    };
    for (const Case& c : cases) {
        // Wrapping the wanted event in Translated compares the whole result, so a refusal shows as
        // a mismatch instead of being dereferenced.
        EXPECT_EQ(try_from(UiInput::Move{c.x, c.y}), Translated(c.want)) << c.x << ", " << c.y;
    }
}

// One step stands for 40 pixels and the sign is kept. Rounding comes first, then the limits: 19 /
// 40 is 0.475, which rounds to 0 and is raised to 1, while 2020 / 40 is 50.5, which rounds to 51
// and is cut to 50. Only a zero or NaN distance gives no step.
TEST(TranslateUiInput, WheelPixelsBecomeAtLeastOneAndAtMostFiftySteps) {
    struct Case {
        double dx, dy;
        InputEvent want;
    };
    // Each axis is worked out on its own: in the last row the NaN in dx becomes 0 and dy still
    // scrolls one step.
    const std::vector<Case> cases = {
        {0, 120, scroll(0, 3)},
        {100, -100, scroll(3, -3)},  // 2.5 rounds away from zero
        {60, 40, scroll(2, 1)},
        {20, -20, scroll(1, -1)},  // 0.5 rounds away from zero
        {19, -19, scroll(1, -1)},  // raised to one step
        {10, -10, scroll(1, -1)},
        {5e-324, -5e-324, scroll(1, -1)},  // the smallest distances still move
        {1940, 1980, scroll(49, 50)},
        {2020, -2020, scroll(50, -50)},
        {4000, 1e9, scroll(50, 50)},
        {1e300, -1e300, scroll(50, -50)},
        {INF, -INF, scroll(50, -50)},
        {-0.0, 0.0, scroll(0, 0)},
        {NaN, 40, scroll(0, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(try_from(UiInput::Wheel{c.dx, c.dy}), Translated(c.want)) << c.dx << ", " << c.dy;
    }
}

// Only 0, 1 and 2 have a protocol button. Any other number is refused rather than mapped to a
// default, which would click something the user did not press.
TEST(TranslateUiInput, PageButtonsBecomeProtocolButtons) {
    struct Case {
        std::uint8_t button;
        bool down;
        Translated want;
    };
    const std::vector<Case> cases = {
        {0, true, button(MouseButton::Left, true)},
        {1, false, button(MouseButton::Middle, false)},
        {2, true, button(MouseButton::Right, true)},
        {3, true, refused("bilinmeyen fare düğmesi")},   // back
        {4, false, refused("bilinmeyen fare düğmesi")},  // forward
        {255, true, refused("bilinmeyen fare düğmesi")},
    };
    for (const Case& c : cases) {
        // Printed as an int because a std::uint8_t would be streamed as a character, unreadable
        // for 0 or 255.
        EXPECT_EQ(try_from(UiInput::Button{c.button, c.down}), c.want) << int{c.button};
    }
}

// A name of one character is taken as that character before function keys are considered, so "F"
// types a letter and is not a function key without a number. The space is the exception and
// becomes a named key.
TEST(TranslateUiInput, KeyNamesGoThroughTheKeyTable) {
    struct Case {
        UiInput input;
        Translated want;
    };
    using K = NamedKey::Kind;
    // Function numbers may have one plus sign or leading zeros but must lie in 1 to 12; F256 would
    // wrap to 0 if it were cut to eight bits unchecked. Refused names are quoted with escapes, so
    // control characters cannot break up the message. A lone \xc3 is one byte but no complete
    // character, so it is refused too. The name with a NUL is given its length, since a plain
    // literal would end at the NUL.
    const std::vector<Case> cases = {
        // One character, whatever its length in bytes.
        {key_record(" "), named(K::Space)},
        {key_record("a", false), character(U'a', false)},
        {key_record("A"), character(U'A')},
        {key_record("1"), character(U'1')},
        {key_record("F"), character(U'F')},
        {key_record("\""), character(U'"')},
        {key_record("é"), character(U'é')},
        {key_record("€"), character(U'€')},
        {key_record("😀"), character(U'😀')},
        // Named keys.
        {key_record("Enter", false), named(K::Enter, false)},
        {key_record("Escape"), named(K::Escape)},
        {key_record("Backspace"), named(K::Backspace)},
        {key_record("Tab"), named(K::Tab)},
        {key_record("Delete"), named(K::Delete)},
        {key_record("Insert"), named(K::Insert)},
        {key_record("Home"), named(K::Home)},
        {key_record("End"), named(K::End)},
        {key_record("PageUp"), named(K::PageUp)},
        {key_record("PageDown"), named(K::PageDown)},
        {key_record("ArrowUp"), named(K::ArrowUp)},
        {key_record("ArrowDown"), named(K::ArrowDown)},
        {key_record("ArrowLeft"), named(K::ArrowLeft)},
        {key_record("ArrowRight"), named(K::ArrowRight)},
        {key_record("Shift"), named(K::Shift)},
        {key_record("Control"), named(K::Control)},
        {key_record("Alt"), named(K::Alt)},
        {key_record("AltGraph"), named(K::Alt)},
        {key_record("Meta"), named(K::Meta)},
        {key_record("CapsLock"), named(K::CapsLock)},
        // Function keys.
        {key_record("F1"), function_key(1)},
        {key_record("F12"), function_key(12)},
        {key_record("F01"), function_key(1)},
        {key_record("F+5"), function_key(5)},
        {key_record("F0"), refused("bilinmeyen tuş \"F0\"")},
        {key_record("F13"), refused("bilinmeyen tuş \"F13\"")},
        {key_record("F256"), refused("bilinmeyen tuş \"F256\"")},
        {key_record("F+"), refused("bilinmeyen tuş \"F+\"")},
        {key_record("F-1"), refused("bilinmeyen tuş \"F-1\"")},
        {key_record("F++1"), refused("bilinmeyen tuş \"F++1\"")},
        {key_record("F1x"), refused("bilinmeyen tuş \"F1x\"")},
        {key_record("Fn"), refused("bilinmeyen tuş \"Fn\"")},
        // Names the table does not know, quoted in the text.
        {key_record(""), refused("bilinmeyen tuş \"\"")},
        {key_record("Dead"), refused("bilinmeyen tuş \"Dead\"")},
        {key_record("Unidentified"), refused("bilinmeyen tuş \"Unidentified\"")},
        {key_record("ContextMenu"), refused("bilinmeyen tuş \"ContextMenu\"")},
        {key_record("PrintScreen"), refused("bilinmeyen tuş \"PrintScreen\"")},
        {key_record("NumLock"), refused("bilinmeyen tuş \"NumLock\"")},
        {key_record("MediaPlayPause"), refused("bilinmeyen tuş \"MediaPlayPause\"")},
        {key_record("Spacebar"), refused("bilinmeyen tuş \"Spacebar\"")},
        {key_record("enter"), refused("bilinmeyen tuş \"enter\"")},
        {key_record("a\"b\\"), refused("bilinmeyen tuş \"a\\\"b\\\\\"")},
        {key_record("x\ny\t\r\x01\x7f"), refused("bilinmeyen tuş \"x\\ny\\t\\r\\u{1}\\u{7f}\"")},
        {key_record(std::string("a\0b", 3)), refused("bilinmeyen tuş \"a\\0b\"")},
        // An invisible character shows in the text.
        {key_record("a\u200bb"), refused("bilinmeyen tuş \"a\\u{200b}b\"")},
        // Bytes that are not UTF-8 never reach the text as they are.
        {key_record("ab\xff"), refused("bilinmeyen tuş \"ab\uFFFD\"")},
        {key_record("\xc3"), refused("bilinmeyen tuş \"\uFFFD\"")},
    };
    for (const Case& c : cases) {
        // Every row is built by key_record, so the Key alternative is present; std::get would
        // throw for another kind of record.
        const auto& name = std::get<UiInput::Key>(c.input).key;
        EXPECT_EQ(try_from(c.input), c.want) << name;
    }
}

}  // namespace
}  // namespace velto_remote::keys
