// The portal input sink on the headless GNOME desktop of the test desktop: with control granted
// in the desktop's dialog, the pointer, buttons, wheel, keys and text reach a native Wayland
// window; what the viewer left held is let go when the sink goes; without control there is no
// sink.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/portal_session.hpp"
#include "input/portal_input.hpp"
#include "tests/capture/portal_desk.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/input_observer.hpp"
#include "tests/support/portal_dialog.hpp"

namespace input::system {
namespace {

using namespace std::chrono_literals;
using proto::messages::InputEvent;
using proto::messages::Key;
using proto::messages::MouseButton;
using proto::messages::NamedKey;

using velto_test::ObserverEvent;
using velto_test::PortalDialog;

constexpr std::chrono::seconds limit{10};

class PortalInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto desktop = velto_test::gnome_desktop();
        if (!desktop) GTEST_SKIP() << "needs the GNOME test desktop (velto_test GNOME_DESKTOP)";
        desktop_ = *desktop;
        observer_.emplace(desktop_);
        ASSERT_TRUE(observer_->wait_mapped().has_value()) << observer_->errors();
        // The pointer starts inside the window, so that every move is a motion there.
        ASSERT_TRUE(desktop_.local_input({"move:5,5"}));
    }

    // A RemoteDesktop session as the person answers it, with or without control.
    std::shared_ptr<capture::portal::Session> session(bool control) {
        PortalDialog answer(desktop_, control ? PortalDialog::Answer::ShareWithControl
                                              : PortalDialog::Answer::Share);
        auto opened = capture::portal::Session::open(
            capture::testing::portal_options(desktop_, capture::portal::Kind::RemoteDesktop));
        EXPECT_TRUE(answer.done()) << answer.errors();
        EXPECT_TRUE(opened.has_value()) << opened.error().text;
        // Events sent while the dialog is still going away would reach the dialog.
        PortalDialog gone(desktop_, PortalDialog::Answer::ExpectNone, 2);
        EXPECT_TRUE(gone.done()) << "the dialog stayed: " << gone.title();
        return opened ? *opened : nullptr;
    }

    // The monitor the window fills: the stream at the desktop's origin.
    static proto::messages::Geometry first_monitor(const capture::portal::Session& session) {
        for (const auto& stream : session.streams()) {
            if (stream.x == 0 && stream.y == 0) {
                return {.x = 0, .y = 0, .width = stream.width, .height = stream.height};
            }
        }
        return {};
    }

    void apply(PortalInput& sink, const InputEvent& event,
               const proto::messages::Geometry& monitor) {
        auto applied = sink.apply(event, monitor);
        ASSERT_TRUE(applied.has_value()) << applied.error().message();
    }

    // The first event from `from` on that `match` accepts.
    void expect(std::size_t from, const std::string& what,
                const std::function<bool(const ObserverEvent&)>& match) {
        EXPECT_TRUE(observer_->wait_event(match, from, limit).has_value())
            << what << " never reached the window, which saw: " << seen();
    }
    void expect_key(std::size_t from, const std::string& action, const std::string& name) {
        expect(from, "key " + action + " " + name, [&](const ObserverEvent& e) {
            return e.kind == "key" && e.action == action && e.key == name;
        });
    }
    void expect_button(std::size_t from, const std::string& action, int number) {
        expect(from, "button " + action, [&](const ObserverEvent& e) {
            return e.kind == "button" && e.action == action && e.button == number;
        });
    }

    std::string seen() {
        std::string all;
        for (const auto& e : observer_->events()) {
            all += e.kind + " " + e.action + " " + e.key + " " + std::to_string(e.button) + " " +
                   std::to_string(e.x) + "," + std::to_string(e.y) + "; ";
        }
        return all;
    }

    velto_test::GnomeDesktop desktop_;
    std::optional<velto_test::InputObserver> observer_;
};

TEST_F(PortalInputTest, PointerButtonsWheelKeysAndTextReachTheWindow) {
    auto shared = session(true);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->controls());
    auto sink = PortalInput::create(shared);
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    const auto monitor = first_monitor(*shared);
    ASSERT_EQ(monitor.width, 1280U);
    ASSERT_EQ(monitor.height, 800U);

    // A loaded compositor may still be making the session's pointer when the first move comes;
    // the viewer's next move then gets through, so the warm-up move is repeated until it lands.
    bool warm = false;
    for (int attempt = 0; attempt < 5 && !warm; ++attempt) {
        const std::size_t from = observer_->mark();
        apply(*sink, InputEvent::Move{.x = 1000, .y = 1000}, monitor);
        warm =
            observer_
                ->wait_event([](const ObserverEvent& e) { return e.kind == "motion" && e.x == 19; },
                             from, std::chrono::seconds(2))
                .has_value();
    }
    ASSERT_TRUE(warm) << "no move reached the window, which saw: " << seen();

    // Scaled over the monitor: 0 is its first pixel and 65535 its last.
    const struct {
        std::uint16_t x, y;
        int seen_x, seen_y;
    } moves[] = {{32767, 32767, 639, 399},
                 {0, 0, 0, 0},
                 {65535, 65535, 1279, 799},
                 {16384, 49152, 319, 599}};
    for (const auto& move : moves) {
        const std::size_t from = observer_->mark();
        apply(*sink, InputEvent::Move{.x = move.x, .y = move.y}, monitor);
        expect(from, "motion to " + std::to_string(move.seen_x) + "," + std::to_string(move.seen_y),
               [&](const ObserverEvent& e) {
                   return e.kind == "motion" && e.x == move.seen_x && e.y == move.seen_y;
               });
    }

    const struct {
        MouseButton button;
        int number;
    } buttons[] = {{MouseButton::Left, 1}, {MouseButton::Middle, 2}, {MouseButton::Right, 3}};
    for (const auto& button : buttons) {
        const std::size_t from = observer_->mark();
        apply(*sink, InputEvent::Button{.button = button.button, .down = true}, monitor);
        apply(*sink, InputEvent::Button{.button = button.button, .down = false}, monitor);
        expect_button(from, "press", button.number);
        expect_button(from, "release", button.number);
    }

    const struct {
        std::int32_t dx, dy;
        const char* direction;
    } wheels[] = {{0, 1, "down"}, {0, -1, "up"}, {1, 0, "right"}, {-1, 0, "left"}};
    for (const auto& wheel : wheels) {
        const std::size_t from = observer_->mark();
        apply(*sink, InputEvent::Scroll{.dx = wheel.dx, .dy = wheel.dy}, monitor);
        expect(from, std::string("scroll ") + wheel.direction, [&](const ObserverEvent& e) {
            return e.kind == "scroll" && e.action == wheel.direction;
        });
    }

    // The first key after the start is not lost: the sink's modifier tap took the loss.
    std::size_t from = observer_->mark();
    apply(*sink, InputEvent::Key{.key = Key::Char{U'a'}, .down = true}, monitor);
    apply(*sink, InputEvent::Key{.key = Key::Char{U'a'}, .down = false}, monitor);
    apply(*sink, InputEvent::Key{.key = Key::Named{NamedKey{NamedKey::Kind::Enter}}, .down = true},
          monitor);
    apply(*sink, InputEvent::Key{.key = Key::Named{NamedKey{NamedKey::Kind::Enter}}, .down = false},
          monitor);
    expect_key(from, "press", "a");
    expect_key(from, "release", "a");
    expect_key(from, "press", "Return");
    expect_key(from, "release", "Return");

    from = observer_->mark();
    apply(*sink, InputEvent::Text{.text = "Az 1"}, monitor);
    for (const char* name : {"A", "z", "space", "1"}) expect_key(from, "press", name);
}

TEST_F(PortalInputTest, WhatTheViewerHeldIsLetGoWhenTheSinkGoes) {
    auto shared = session(true);
    ASSERT_NE(shared, nullptr);
    const auto monitor = first_monitor(*shared);
    const std::size_t from = observer_->mark();
    {
        auto sink = PortalInput::create(shared);
        ASSERT_TRUE(sink.has_value()) << sink.error().message();
        apply(*sink, InputEvent::Button{.button = MouseButton::Left, .down = true}, monitor);
        apply(*sink, InputEvent::Key{.key = Key::Char{U'q'}, .down = true}, monitor);
        expect_button(from, "press", 1);
        expect_key(from, "press", "q");
    }
    expect_button(from, "release", 1);
    expect_key(from, "release", "q");
}

TEST_F(PortalInputTest, NoControlGrantedGivesNoSink) {
    auto shared = session(false);
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->controls());
    auto sink = PortalInput::create(shared);
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message(),
              std::string("input injection failed: ") + std::string(capture::portal::not_allowed));
}

}  // namespace
}  // namespace input::system
