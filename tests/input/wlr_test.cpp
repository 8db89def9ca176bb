// The wlroots input sink on the headless sway of the test desktop, checked from the receiving
// side: a native Wayland GTK window (the input observer) covering the output reports every pointer
// move, button, wheel step and key it gets.

#include "input/wlr.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop.hpp"
#include "capture/system.hpp"
#include "input/validate.hpp"
#include "tests/support/input_observer.hpp"

namespace input::wlr {
namespace {

using proto::messages::Geometry;
using proto::messages::InputEvent;
using proto::messages::Key;
using proto::messages::MouseButton;
using proto::messages::NamedKey;
using velto_test::InputObserver;
using velto_test::ObserverEvent;

InputEvent press(char32_t c, bool down) {
    return InputEvent::Key{.key = Key::Char{c}, .down = down};
}
InputEvent press(NamedKey key, bool down) {
    return InputEvent::Key{.key = Key::Named{key}, .down = down};
}

// The observer on the compositor WAYLAND_DISPLAY names, as a native Wayland client.
std::vector<std::string> wayland_client_env() {
    return {std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY"),
            "GDK_BACKEND=wayland"};
}

class WlrInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* socket = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
        ASSERT_NE(socket, nullptr) << "run under scripts/with-desktop";
        setenv("WAYLAND_DISPLAY", socket, 1);
        observer.emplace(wayland_client_env(), std::vector<std::string>{});
        const auto mapped = observer->wait_mapped();
        ASSERT_TRUE(mapped) << observer->errors();
        auto screen = capture::system::SystemScreen::create();
        ASSERT_TRUE(screen) << screen.error().message();
        auto geometry = screen->geometry(0);
        ASSERT_TRUE(geometry) << geometry.error().message();
        monitor = *geometry;
        auto made = WlrInput::create();
        ASSERT_TRUE(made) << made.error().message();
        sink.emplace(std::move(*made));
        // The observer has the keyboard focus once the pointer is over it. A move of a new
        // pointer enters the window, which reports only the moves after that.
        bool moved = false;
        for (std::uint16_t step = 0; step < 20 && !moved; ++step) {
            const std::size_t mark = observer->mark();
            apply(InputEvent::Move{static_cast<std::uint16_t>(30000 + step * 100), 30000});
            moved = observer
                        ->wait_event([](const ObserverEvent& e) { return e.kind == "motion"; },
                                     mark, std::chrono::seconds(1))
                        .has_value();
        }
        ASSERT_TRUE(moved);
    }
    void TearDown() override {
        sink.reset();
        observer.reset();
        unsetenv("WAYLAND_DISPLAY");
    }

    void apply(const InputEvent& event) {
        const auto applied = sink->apply(event, monitor);
        ASSERT_TRUE(applied) << applied.error().message();
    }

    // The first event from the mark on of `kind` (and `action`, when given).
    std::optional<ObserverEvent> wait_for(const std::string& kind, const std::string& action = "",
                                          std::size_t from = 0) {
        return observer->wait_event(
            [&](const ObserverEvent& e) {
                return e.kind == kind && (action.empty() || e.action == action);
            },
            from, std::chrono::seconds(10));
    }

    std::optional<InputObserver> observer;
    std::optional<WlrInput> sink;
    Geometry monitor;
};

struct MoveCase {
    const char* name;
    std::uint16_t x;
    std::uint16_t y;
};

class Moves : public WlrInputTest, public testing::WithParamInterface<MoveCase> {};

TEST_P(Moves, ReachTheWindowWhereTheMonitorHasThem) {
    const std::size_t mark = observer->mark();
    apply(InputEvent::Move{GetParam().x, GetParam().y});
    const DesktopPoint expected = pointer_position(GetParam().x, GetParam().y, monitor);
    const auto seen = observer->wait_event(
        [&](const ObserverEvent& e) {
            return e.kind == "motion" && e.x == expected.x && e.y == expected.y;
        },
        mark, std::chrono::seconds(10));
    EXPECT_TRUE(seen) << "no motion to " << expected.x << "," << expected.y;
}

INSTANTIATE_TEST_SUITE_P(WlrInput, Moves,
                         testing::Values(MoveCase{"first_pixel", 0, 0},
                                         MoveCase{"last_pixel", 65535, 65535},
                                         MoveCase{"a_quarter_in", 16384, 49152},
                                         MoveCase{"top_right", 65535, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WlrInputTest, ButtonsArePressedAndReleasedWhereThePointerIs) {
    apply(InputEvent::Move{16384, 16384});
    const DesktopPoint at = pointer_position(16384, 16384, monitor);
    for (const auto& [button, number] :
         {std::pair{MouseButton::Left, 1}, {MouseButton::Middle, 2}, {MouseButton::Right, 3}}) {
        const std::size_t mark = observer->mark();
        apply(InputEvent::Button{.button = button, .down = true});
        apply(InputEvent::Button{.button = button, .down = false});
        const auto pressed = wait_for("button", "press", mark);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->button, number);
        EXPECT_EQ(pressed->x, at.x);
        EXPECT_EQ(pressed->y, at.y);
        const auto released = wait_for("button", "release", mark);
        ASSERT_TRUE(released);
        EXPECT_EQ(released->button, number);
    }
}

TEST_F(WlrInputTest, TheWheelTurnsOneStepPerClickVerticalFirst) {
    const std::size_t mark = observer->mark();
    apply(InputEvent::Scroll{.dx = -1, .dy = 2});
    apply(InputEvent::Scroll{.dx = 1, .dy = -1});
    // GTK reports each step twice, as a step and as a smooth scroll. Its steps name the
    // horizontal directions the wrong way round (GTK 3 reads a positive horizontal step as
    // left); the smooth scroll keeps the protocol's sign, so the directions are read from it.
    std::vector<std::string> directions;
    observer->wait_event(
        [&](const ObserverEvent& e) {
            if (e.kind != "scroll" || e.action != "smooth") return false;
            if (e.delta_y != 0) directions.push_back(e.delta_y > 0 ? "down" : "up");
            if (e.delta_x != 0) directions.push_back(e.delta_x > 0 ? "right" : "left");
            return directions.size() >= 5;
        },
        mark, std::chrono::seconds(10));
    EXPECT_EQ(directions, (std::vector<std::string>{"down", "down", "left", "up", "right"}));
}

TEST_F(WlrInputTest, NamedKeysArriveByTheirNames) {
    using Kind = NamedKey::Kind;
    const std::vector<std::pair<NamedKey, std::string>> keys{
        {NamedKey{Kind::Escape}, "Escape"},       {NamedKey{Kind::Enter}, "Return"},
        {NamedKey{Kind::Backspace}, "BackSpace"}, {NamedKey{Kind::ArrowLeft}, "Left"},
        {NamedKey{Kind::PageDown}, "Page_Down"},  {NamedKey::function(5), "F5"}};
    for (const auto& [key, name] : keys) {
        const std::size_t mark = observer->mark();
        apply(press(key, true));
        apply(press(key, false));
        const auto pressed = wait_for("key", "press", mark);
        ASSERT_TRUE(pressed) << name;
        EXPECT_EQ(pressed->key, name);
        const auto released = wait_for("key", "release", mark);
        ASSERT_TRUE(released) << name;
        EXPECT_EQ(released->key, name);
    }
}

TEST_F(WlrInputTest, TextIsTypedWithCharactersTheKeymapLacked) {
    // Turkish letters, a sign and a character beyond the Basic Multilingual Plane's letters, none
    // of them in the keymap the sink starts with.
    const std::string text = "Merhaba,ğüşıİçĞÜŞÇ€ℕ";
    const std::size_t mark = observer->mark();
    apply(InputEvent::Text{text});
    const auto last = observer->wait_event(
        [&](const ObserverEvent& e) { return e.kind == "key" && e.text == "ℕ"; }, mark,
        std::chrono::seconds(10));
    ASSERT_TRUE(last);
    EXPECT_EQ(observer->typed_text().substr(observer->typed_text().size() - text.size()), text);
}

TEST_F(WlrInputTest, KeysAndButtonsHeldWhenTheSinkGoesAreReleased) {
    const std::size_t mark = observer->mark();
    apply(press(U'x', true));
    apply(InputEvent::Button{.button = MouseButton::Left, .down = true});
    ASSERT_TRUE(wait_for("key", "press", mark));
    ASSERT_TRUE(wait_for("button", "press", mark));
    sink.reset();
    const auto key = wait_for("key", "release", mark);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key, "x");
    const auto button = wait_for("button", "release", mark);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->button, 1);
}

TEST_F(WlrInputTest, EventsTheCheckRefusesInjectNothing) {
    const auto refused = sink->apply(InputEvent::Scroll{.dx = 0, .dy = 51}, monitor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), InputError::invalid(scroll_too_large));
    const auto control = sink->apply(InputEvent::Text{"a\rb"}, monitor);
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error(), InputError::invalid(control_characters));
}

}  // namespace
}  // namespace input::wlr
