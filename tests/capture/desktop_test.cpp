// The choice of screen and input platform: the rule as a table, and the probe of the test
// desktop's X server and headless sway.

#include "capture/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "capture/portal_session.hpp"

namespace capture::desktop {
namespace {

// An empty wayland means there is no Wayland session at all, which is different from a session
// that offers nothing: std::nullopt expects X11 with XTest, while a default Offers{} expects the
// portals.
struct Case {
    const char* name;
    std::optional<Offers> wayland;
    Choice expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Choose : public testing::TestWithParam<Case> {};

TEST_P(Choose, FollowsTheRule) {
    EXPECT_EQ(choose(GetParam().wayland), GetParam().expected);
}

// The last argument turns each case's name into the test's suffix. GoogleTest accepts only
// letters, digits and underscores there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Desktop, Choose,
    testing::Values(Case{"x11", std::nullopt, {Screen::X11, Input::XTest}},
                    Case{"wlroots_with_both_input_protocols",
                         Offers{
                             .screencopy = true, .virtual_pointer = true, .virtual_keyboard = true},
                         {Screen::Wlroots, Input::Wlroots}},
                    Case{"wlroots_without_input_protocols",
                         Offers{.screencopy = true},
                         {Screen::Wlroots, Input::None}},
                    Case{"wlroots_with_a_pointer_only",
                         Offers{.screencopy = true, .virtual_pointer = true},
                         {Screen::Wlroots, Input::None}},
                    Case{"wlroots_with_a_keyboard_only",
                         Offers{.screencopy = true, .virtual_keyboard = true},
                         {Screen::Wlroots, Input::None}},
                    // Input protocols without screencopy do not make a wlroots session of it: the
                    // portals serve both.
                    Case{"wayland_without_screencopy",
                         Offers{.virtual_pointer = true, .virtual_keyboard = true},
                         {Screen::Portal, Input::Portal}},
                    Case{"wayland_offering_nothing", Offers{}, {Screen::Portal, Input::Portal}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Desktop, ThePortalScreenWithoutAPortalSaysSo) {
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The text is copied before the first setenv, since changing the variable may invalidate the
    // pointer that getenv returned. Afterwards the pointer is only compared with null.
    const std::string kept = before != nullptr ? before : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-no-bus", 1);
    const auto platform = screen_platform({Screen::Portal, Input::Portal});
    // The pointer decides, not the text: kept is empty both for an unset variable and for one set
    // to nothing, and only the unset one may be removed again.
    if (before != nullptr) {
        setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The checks wait until the environment is restored. A failing ASSERT leaves the test at once,
    // and later tests in the process would inherit the dead bus address.
    ASSERT_FALSE(platform);
    EXPECT_EQ(platform.error().message(),
              std::string("screen capture failed: ") + std::string(portal::no_portal));
}

// The probe against the test desktop (scripts/with-desktop).
class Probe : public testing::Test {
  protected:
    // Runs after a failed ASSERT too, so no socket name leaks into the next test. The variable is
    // removed, not put back to its earlier value.
    void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }
};

TEST_F(Probe, WithoutWaylandDisplayTheSessionIsX11) {
    unsetenv("WAYLAND_DISPLAY");
    const auto choice = probe();
    ASSERT_TRUE(choice) << choice.error().message();
    EXPECT_EQ(*choice, (Choice{Screen::X11, Input::XTest}));
}

TEST_F(Probe, HeadlessSwayIsAWlrootsSessionWithInput) {
    const char* socket = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
    // Stops here when the variable is missing, because setenv below must not be given a null
    // value.
    ASSERT_NE(socket, nullptr) << "run under scripts/with-desktop";
    setenv("WAYLAND_DISPLAY", socket, 1);
    const auto choice = probe();
    ASSERT_TRUE(choice) << choice.error().message();
    EXPECT_EQ(*choice, (Choice{Screen::Wlroots, Input::Wlroots}));
}

TEST_F(Probe, ACompositorThatIsNotThereIsAnError) {
    // The Wayland client library takes an absolute path as it is, without XDG_RUNTIME_DIR. A
    // display that is named but unreachable has to give an error, not a fallback to X11.
    setenv("WAYLAND_DISPLAY", "/nonexistent/velto-wayland-0", 1);
    const auto choice = probe();
    ASSERT_FALSE(choice);
    EXPECT_NE(choice.error().text.find("cannot connect to the Wayland display"), std::string::npos)
        << choice.error().text;
}

}  // namespace
}  // namespace capture::desktop
