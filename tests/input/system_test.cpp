// The system input sink on the X server of the test desktop, checked from the server's side: the
// pointer's position and buttons, the keys held, the layout, and the events a focused window
// receives.

#include "input/system.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/validate.hpp"
#include "tests/input/x11_probe.hpp"

namespace input::system {
namespace {

using proto::messages::Geometry;
using proto::messages::InputEvent;
using proto::messages::Key;
using proto::messages::MouseButton;
using proto::messages::NamedKey;
using testing::Probe;
using testing::SeenEvent;

constexpr Geometry whole_screen{.x = 0, .y = 0, .width = 3840, .height = 2160};
// A monitor away from the origin, where the probe window lies.
constexpr Geometry monitor{.x = 1200, .y = 300, .width = 1280, .height = 720};

// UTF-8 of a character, through its key symbol.
std::string utf8(char32_t c) {
    char buffer[8] = {};
    const int length = xkb_keysym_to_utf8(xkb_utf32_to_keysym(c), buffer, sizeof buffer);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length - 1) : 0);
}

InputEvent press(char32_t c, bool down) {
    return InputEvent::Key{.key = Key::Char{c}, .down = down};
}
InputEvent press(NamedKey::Kind kind, bool down) {
    return InputEvent::Key{.key = Key::Named{NamedKey{kind, 0}}, .down = down};
}

class SystemInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
        auto opened = Probe::open(1200, 300, 1280, 720);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        probe.emplace(std::move(*opened));
        auto made = SystemInput::create();
        ASSERT_TRUE(made.has_value()) << made.error().message();
        sink.emplace(std::move(*made));
        // The pointer over the probe window, so that it receives the button events.
        apply(InputEvent::Move{.x = 32768, .y = 32768});
        probe->events();
    }
    void TearDown() override { sink.reset(); }

    // The key presses that typed something, leaving out the Shift that capitals come with.
    std::vector<SeenEvent> typing_presses() {
        std::vector<SeenEvent> out;
        for (const SeenEvent& e : probe->presses()) {
            const xcb_keysym_t keysym = probe->typed(e);
            if (keysym != XKB_KEY_Shift_L && keysym != XKB_KEY_Shift_R) out.push_back(e);
        }
        return out;
    }

    void apply(const InputEvent& event, const Geometry& where = monitor) {
        auto applied = sink->apply(event, where);
        ASSERT_TRUE(applied.has_value()) << applied.error().message();
    }

    std::optional<Probe> probe;
    std::optional<SystemInput> sink;
};

TEST_F(SystemInputTest, PointerLandsWhereTheMonitorPositionPoints) {
    struct Case {
        std::uint16_t x;
        std::uint16_t y;
        Geometry where;
        std::int16_t want_x;
        std::int16_t want_y;
    };
    const std::vector<Case> cases = {
        {0, 0, monitor, 1200, 300},
        {65535, 65535, monitor, 2479, 1019},
        {32768, 16384, monitor, 1200 + 639, 300 + 179},
        {65535, 65535, whole_screen, 3839, 2159},
        {0, 65535, whole_screen, 0, 2159},
    };
    for (const Case& c : cases) {
        apply(InputEvent::Move{.x = c.x, .y = c.y}, c.where);
        const auto pointer = probe->pointer();
        EXPECT_EQ(pointer.x, c.want_x) << c.x << "," << c.y;
        EXPECT_EQ(pointer.y, c.want_y) << c.x << "," << c.y;
    }
}

TEST_F(SystemInputTest, EachButtonPressesAndReleasesItsOwnButton) {
    struct Case {
        MouseButton button;
        std::uint16_t mask;
    };
    for (const Case c :
         {Case{MouseButton::Left, XCB_BUTTON_MASK_1}, Case{MouseButton::Middle, XCB_BUTTON_MASK_2},
          Case{MouseButton::Right, XCB_BUTTON_MASK_3}}) {
        apply(InputEvent::Button{.button = c.button, .down = true});
        EXPECT_EQ(probe->pointer().mask & 0x1F00, c.mask);
        apply(InputEvent::Button{.button = c.button, .down = false});
        EXPECT_EQ(probe->pointer().mask & 0x1F00, 0);
    }
}

TEST_F(SystemInputTest, WheelTurnsVerticallyFirstOneClickPerStep) {
    struct Case {
        std::int32_t dx;
        std::int32_t dy;
        std::vector<std::uint8_t> buttons;
    };
    const std::vector<Case> cases = {
        {2, -3, {4, 4, 4, 7, 7}}, {-1, 1, {5, 6}}, {0, 0, {}}, {0, 2, {5, 5}}, {-2, 0, {6, 6}},
    };
    for (const Case& c : cases) {
        apply(InputEvent::Scroll{.dx = c.dx, .dy = c.dy});
        const auto seen = probe->events();
        std::vector<SeenEvent> want;
        for (std::uint8_t b : c.buttons) {
            want.push_back(SeenEvent{XCB_BUTTON_PRESS, b, 0});
            // The state has bits for buttons 1 to 5 only.
            const auto held = static_cast<std::uint16_t>(b <= 5 ? XCB_BUTTON_MASK_1 << (b - 1) : 0);
            want.push_back(SeenEvent{XCB_BUTTON_RELEASE, b, held});
        }
        EXPECT_EQ(seen, want) << c.dx << "," << c.dy;
    }

    const auto at_limit = sink->apply(InputEvent::Scroll{.dx = 50, .dy = -50}, monitor);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(probe->presses().size(), 100U);
}

TEST_F(SystemInputTest, RefusedEventsInjectNothing) {
    for (const InputEvent& event :
         {InputEvent{InputEvent::Scroll{.dx = 51, .dy = -1}},
          InputEvent{InputEvent::Key{.key = Key::Named{NamedKey::function(0)}, .down = true}},
          InputEvent{InputEvent::Key{.key = Key::Named{NamedKey::function(13)}, .down = true}},
          InputEvent{InputEvent::Text{"ab\rc"}}}) {
        const auto result = sink->apply(event, monitor);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, InputError::Kind::Invalid);
        EXPECT_TRUE(probe->events().empty());
    }
}

TEST_F(SystemInputTest, NamedKeysAreHeldUntilReleased) {
    struct Case {
        NamedKey key;
        xcb_keysym_t keysym;
    };
    for (const Case c : {Case{NamedKey{NamedKey::Kind::Enter, 0}, XKB_KEY_Return},
                         Case{NamedKey{NamedKey::Kind::PageDown, 0}, XKB_KEY_Next},
                         Case{NamedKey{NamedKey::Kind::Meta, 0}, XKB_KEY_Super_L},
                         Case{NamedKey::function(5), XKB_KEY_F5}}) {
        const xcb_keycode_t code = probe->code_of(c.keysym);
        ASSERT_NE(code, 0) << c.keysym;
        apply(InputEvent::Key{.key = Key::Named{c.key}, .down = true});
        EXPECT_TRUE(probe->keys_down().contains(code)) << c.keysym;
        apply(InputEvent::Key{.key = Key::Named{c.key}, .down = false});
        EXPECT_FALSE(probe->keys_down().contains(code)) << c.keysym;
        const auto seen = probe->presses();
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(probe->typed(seen[0]), c.keysym);
    }
}

TEST_F(SystemInputTest, CharactersTypeTheirSymbolWhetherTheLayoutHasThemOrNot) {
    // Plain, shifted, missing from the US layout, and a control character.
    for (const char32_t c : {U'a', U'A', U'ğ', U'€', U'\x01'}) {
        apply(press(c, true));
        const auto seen = typing_presses();
        ASSERT_EQ(seen.size(), 1U) << std::hex << std::uint32_t{c};
        EXPECT_EQ(probe->typed(seen[0]), xkb_utf32_to_keysym(c) != 0
                                             ? xkb_utf32_to_keysym(c)
                                             : 0x01000000U | std::uint32_t{c});
        EXPECT_TRUE(probe->keys_down().contains(seen[0].detail));
        apply(press(c, false));
        EXPECT_FALSE(probe->keys_down().contains(seen[0].detail));
    }
    // No Shift is left behind by the shifted character.
    EXPECT_FALSE(probe->keys_down().contains(probe->code_of(XKB_KEY_Shift_L)));
}

TEST_F(SystemInputTest, TextArrivesAsTyped) {
    const std::u32string text = U"Hi, ğüş€\tx\nZ";
    std::string typed_text;
    for (const char32_t c : text) typed_text += utf8(c);
    ASSERT_EQ(decode_utf8(typed_text).size(), text.size());

    apply(InputEvent::Text{typed_text});

    const auto seen = typing_presses();
    std::u32string typed;
    for (const SeenEvent& e : seen) {
        const xcb_keysym_t keysym = probe->typed(e);
        // Return types a line feed.
        typed +=
            keysym == XKB_KEY_Return ? U'\n' : static_cast<char32_t>(xkb_keysym_to_utf32(keysym));
    }
    EXPECT_EQ(typed, text);
    EXPECT_TRUE(probe->keys_down().empty());
}

TEST_F(SystemInputTest, DroppingTheSinkReleasesWhatTheViewerHeld) {
    apply(press(NamedKey::Kind::Shift, true));
    apply(press(NamedKey::Kind::Control, true));
    apply(press(U'ğ', true));
    apply(press(U'q', true));
    apply(InputEvent::Button{.button = MouseButton::Left, .down = true});
    apply(InputEvent::Button{.button = MouseButton::Right, .down = true});
    const auto held = probe->keys_down();
    EXPECT_EQ(held.size(), 4U);
    EXPECT_EQ(probe->pointer().mask & 0x1F00, XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3);
    const auto presses = probe->presses();
    ASSERT_EQ(presses.size(), 6U);
    const xcb_keycode_t borrowed = presses[2].detail;
    EXPECT_EQ(probe->symbols(borrowed).at(0), XKB_KEY_gbreve);

    sink.reset();

    EXPECT_TRUE(probe->keys_down().empty());
    EXPECT_EQ(probe->pointer().mask & 0x1F00, 0);
    for (const xcb_keysym_t symbol : probe->symbols(borrowed)) EXPECT_EQ(symbol, XKB_KEY_NoSymbol);
}

// Every character a layout lacks changes the server's keyboard mapping, and the server tells every
// client of each change; a sink that never takes those notices keeps them all in memory.
TEST_F(SystemInputTest, MappingChangesLeaveNothingBehindInMemory) {
    // 1024 characters the layout lacks, more than it has spare key codes, so each one changes
    // the mapping.
    const auto text = [](char32_t first) {
        std::string out;
        for (char32_t c = first; c < first + 1024; ++c) out += utf8(c);
        return InputEvent::Text{out};
    };
    // The first text borrows every spare code; the sink's own records stay that size after it.
    // The texts need more changes than the sink makes at once: typing ends with an error when
    // they are used up, which changes nothing here.
    (void)sink->apply(text(0x4E00), monitor);
    probe->events();
    const auto before = static_cast<std::int64_t>(mallinfo2().uordblks);

    for (char32_t first : {0x5200, 0x5600, 0x5A00}) (void)sink->apply(text(first), monitor);
    probe->events();

    const auto grown = static_cast<std::int64_t>(mallinfo2().uordblks) - before;
    // Kept notices would take some 80 bytes each.
    EXPECT_LT(grown, 16 * 1024);
}

// The key codes that type nothing now, by asking the server about each.
std::set<xcb_keycode_t> blank_codes(Probe& probe) {
    std::set<xcb_keycode_t> blank;
    for (unsigned code = 8; code <= 255; ++code) {
        const auto symbols = probe.symbols(static_cast<xcb_keycode_t>(code));
        if (std::all_of(symbols.begin(), symbols.end(),
                        [](xcb_keysym_t s) { return s == XKB_KEY_NoSymbol; })) {
            blank.insert(static_cast<xcb_keycode_t>(code));
        }
    }
    return blank;
}

// Every mapping change is a notice to every client of the server. Characters the layout lacks
// keep the codes they were given, so a text that repeats them changes the mapping once per
// character at most, and again not at all; text of ever new characters makes at most a burst of
// changes and a few a second after it, the rest of it dropped; the layout is as before once the
// sink is gone.
TEST_F(SystemInputTest, TextBurstsChangeTheKeymapBoundedlyAndReuseWhatItGaveOut) {
    const auto blank_before = blank_codes(*probe);
    const std::u32string letters = U"ğüşıöçĞÜŞİÖÇ";
    std::string repeated;
    for (std::size_t i = 0; i < 1024; ++i) repeated += utf8(letters[i % letters.size()]);
    for (const std::size_t most : {letters.size(), std::size_t{0}}) {
        SCOPED_TRACE(most);
        apply(InputEvent::Text{repeated});
        EXPECT_EQ(typing_presses().size(), 1024U);
        EXPECT_LE(probe->take_mapping_notices(), most);
    }

    const auto text = [](char32_t first) {
        std::string out;
        for (char32_t c = first; c < first + 1024; ++c) out += utf8(c);
        return InputEvent::Text{out};
    };
    const auto start = std::chrono::steady_clock::now();
    for (const char32_t first : {0x4E00, 0x5200, 0x5600, 0x5A00}) {
        (void)sink->apply(text(first), monitor);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto notices = static_cast<double>(probe->take_mapping_notices());
    EXPECT_LE(notices, MAPPING_BURST + MAPPING_PER_SECOND * took.count() + 1);

    sink.reset();
    EXPECT_EQ(blank_codes(*probe), blank_before);
}

// The server's layout may change during a session (another layout loaded); a key code that the
// sink once borrowed and that now types something else belongs to the new layout.
TEST_F(SystemInputTest, CodesRemappedByOthersAreNeitherTakenBackNorCleared) {
    apply(press(U'ğ', true));
    apply(press(U'ğ', false));
    const auto seen = typing_presses();
    ASSERT_EQ(seen.size(), 1U);
    const xcb_keycode_t borrowed = seen[0].detail;
    probe->remap(borrowed, XKB_KEY_Cyrillic_ya);

    // More new characters than there are spare codes: codes the sink borrowed are used again
    // (until the changes the sink makes at once are used up, which ends the text with an error).
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1024; ++c) text += utf8(c);
    (void)sink->apply(InputEvent::Text{text}, monitor);
    EXPECT_EQ(probe->symbols(borrowed).at(0), XKB_KEY_Cyrillic_ya);

    sink.reset();
    EXPECT_EQ(probe->symbols(borrowed).at(0), XKB_KEY_Cyrillic_ya);
    probe->remap(borrowed, XCB_NO_SYMBOL);
}

// The viewer's key and button events need not pair up: a held key repeats its press, a release
// may come twice or for a key that shares its code with another. Whatever the order, nothing stays
// down once the viewer has let go of everything, and nothing at all once the sink is dropped.
TEST_F(SystemInputTest, UnpairedPressesAndReleasesLeaveNothingDown) {
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        bool down_before_drop;  // whether something is still held before the sink goes
    };
    const InputEvent left_down = InputEvent::Button{.button = MouseButton::Left, .down = true};
    const InputEvent left_up = InputEvent::Button{.button = MouseButton::Left, .down = false};
    const std::vector<Case> cases = {
        {"repeated press", {press(U'q', true), press(U'q', true), press(U'q', false)}, false},
        {"release twice", {press(U'q', true), press(U'q', false), press(U'q', false)}, false},
        {"release never pressed", {press(U'ş', false), press(NamedKey::Kind::Alt, false)}, false},
        {"borrowed, released twice",
         {press(U'ş', true), press(U'ş', false), press(U'ş', false)},
         false},
        {"two symbols on one code",
         {press(U'a', true), press(U'A', true), press(U'A', false)},
         false},
        {"one of two on one code left", {press(U'a', true), press(U'A', true)}, true},
        {"button pressed twice", {left_down, left_down, left_up}, false},
        {"button released twice", {left_down, left_up, left_up}, false},
        {"held key and button", {press(U'ş', true), left_down}, true},
    };
    for (const Case& c : cases) {
        auto made = SystemInput::create();
        ASSERT_TRUE(made.has_value()) << made.error().message();
        sink.emplace(std::move(*made));
        for (const InputEvent& event : c.events) apply(event);
        const bool down = !probe->keys_down().empty() || (probe->pointer().mask & 0x1F00) != 0;
        EXPECT_EQ(down, c.down_before_drop) << c.what;
        sink.reset();
        EXPECT_TRUE(probe->keys_down().empty()) << c.what;
        EXPECT_EQ(probe->pointer().mask & 0x1F00, 0) << c.what;
        probe->events();
    }
}

}  // namespace
}  // namespace input::system
