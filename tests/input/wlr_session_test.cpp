// A viewer's input through a whole host session into the test desktop's sway: the host service
// with the wlroots input sink, a viewer signed in through the loopback relay, and the input
// observer as the window that gets it. A key the viewer holds when it goes is released.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/wlr.hpp"
#include "tests/peer/host_harness.hpp"
#include "tests/support/fake_screen.hpp"
#include "tests/support/input_observer.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using proto::messages::InputEvent;
using proto::messages::Key;
using proto::messages::SessionMsg;
using velto_test::ObserverEvent;
using Words = std::vector<std::string>;

TEST(WlrSession, AKeyHeldWhenTheViewerGoesIsReleasedAtTheCompositor) {
    const char* socket = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
    ASSERT_NE(socket, nullptr) << "run under scripts/with-desktop";
    setenv("WAYLAND_DISPLAY", socket, 1);
    velto_test::InputObserver observer(
        {std::string("WAYLAND_DISPLAY=") + socket, "GDK_BACKEND=wayland"}, {});
    const auto mapped = observer.wait_mapped();
    ASSERT_TRUE(mapped) << observer.errors();

    runtime::set_time_scale(1);
    velto_test::TestRelay relay(runtime::executor());
    peer_test::HostOptions options;
    options.relay = relay.address();
    options.ask_approval = false;
    options.make_input = []() -> std::unique_ptr<input::InputSink> {
        auto made = input::wlr::WlrInput::create();
        if (!made) return nullptr;
        return std::make_unique<input::wlr::WlrInput>(std::move(*made));
    };
    peer_test::TestHost host(std::move(options));
    host.screen->set_monitors(
        {velto_test::fake_monitor("Screen", static_cast<std::uint32_t>(mapped->first),
                                  static_cast<std::uint32_t>(mapped->second), 0, true)});
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(viewer) << viewer.error().message();
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
    std::optional<SessionMsg::Permissions> granted;
    while (auto message = peer_test::next_message(*viewer)) {
        if (auto* permissions = std::get_if<SessionMsg::Permissions>(&*message)) {
            granted = *permissions;
            break;
        }
    }
    ASSERT_TRUE(granted && granted->control);

    // Onto the window (a new pointer's first move only enters it), then a key held down.
    bool moved = false;
    for (std::uint16_t step = 0; step < 20 && !moved; ++step) {
        const std::size_t mark = observer.mark();
        ASSERT_TRUE(peer_test::send_message(
            *viewer, SessionMsg::Input{
                         InputEvent::Move{static_cast<std::uint16_t>(30000 + step * 100), 30000}}));
        moved = observer
                    .wait_event([](const ObserverEvent& e) { return e.kind == "motion"; }, mark,
                                std::chrono::seconds(1))
                    .has_value();
    }
    ASSERT_TRUE(moved);
    const std::size_t mark = observer.mark();
    ASSERT_TRUE(peer_test::send_message(
        *viewer, SessionMsg::Input{InputEvent::Key{.key = Key::Char{U'q'}, .down = true}}));
    ASSERT_TRUE(observer.wait_event(
        [](const ObserverEvent& e) { return e.kind == "key" && e.action == "press"; }, mark,
        std::chrono::seconds(10)));

    // The viewer goes without letting go of it.
    viewer = std::unexpected(peer::PeerError(peer::PeerError::Worker{}));
    EXPECT_EQ(host.take_words(1), (Words{R"(Ended(ViewerLeft("connection closed")))"}));
    const auto released = observer.wait_event(
        [](const ObserverEvent& e) { return e.kind == "key" && e.action == "release"; }, mark,
        std::chrono::seconds(10));
    ASSERT_TRUE(released);
    EXPECT_EQ(released->key, "q");
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
