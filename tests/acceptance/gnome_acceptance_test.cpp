// Sharing a GNOME Wayland desktop, the way Debian's default desktop is shared: A's program runs
// on a headless mutter (its window on an X screen of its own, its screen and input through the
// desktop portals on the GNOME desktop's session bus), B's program on an X screen as usual, the
// loopback relay between them. A native Wayland window (the input observer) covers A's desktop
// with a known picture and reports what reaches it; the portal's dialogs are answered through
// the accessibility tree, as the person at A answers them. Screenshots of both windows stay in
// the build directory (acceptance-gnome-<step>-<instance>.png).
//
// Each case runs in a GNOME desktop of its own (on-gnome-desktop).
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/acceptance/stage.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/input_observer.hpp"
#include "tests/support/observer_picture.hpp"
#include "tests/support/portal_dialog.hpp"

namespace {

using nlohmann::json;
using velto_test::ChildProcess;
using velto_test::GnomeDesktop;
using velto_test::InputObserver;
using velto_test::ObserverEvent;
using velto_test::PageDriver;
using velto_test::PortalDialog;
using velto_test::quoted;
using namespace velto_test::stage;
using namespace std::chrono_literals;

const std::string kOutput = VELTO_TEST_OUTPUT_DIR;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
// Sampled every 7 pixels: not a multiple of the 64-pixel tiles, so every tile row and column is
// looked at.
constexpr int kGrid = 7;
// A dialog waits for a person; a loaded machine makes the program slow to ask.
constexpr int kDialogPatience = 90;

// What A's program needs to live on the GNOME desktop while its window stays on its X screen.
std::vector<std::string> on_gnome(const GnomeDesktop& desktop) {
    return {"WAYLAND_DISPLAY=" + desktop.wayland_display, "XDG_RUNTIME_DIR=" + desktop.runtime_dir};
}

void screenshots(Instance& a, Instance& b, const std::string& step) {
    a.screenshot(kOutput, "gnome-" + step);
    b.screenshot(kOutput, "gnome-" + step);
}

// The observer's picture at the grid canvas_samples reads.
std::vector<std::uint32_t> picture_samples() {
    std::vector<std::uint32_t> samples;
    for (int y = kGrid / 2; y < kHeight; y += kGrid) {
        for (int x = kGrid / 2; x < kWidth; x += kGrid) {
            samples.push_back(velto_test::observer_pixel(x, y));
        }
    }
    return samples;
}

// Where `shown` differs from `want`, in A's pixels: the box around every differing sample, empty
// when none does.
struct Box {
    int left = kWidth, top = kHeight, right = -1, bottom = -1;
    bool empty() const { return right < left; }
    int width() const { return empty() ? 0 : right - left + 1; }
    int height() const { return empty() ? 0 : bottom - top + 1; }
};

Box differences(const std::vector<std::uint32_t>& shown, const std::vector<std::uint32_t>& want) {
    Box box;
    if (shown.size() != want.size()) return Box{0, 0, kWidth - 1, kHeight - 1};
    const int columns = (kWidth - kGrid / 2 + kGrid - 1) / kGrid;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (shown[i] == want[i]) continue;
        const int x = kGrid / 2 + static_cast<int>(i) % columns * kGrid;
        const int y = kGrid / 2 + static_cast<int>(i) / columns * kGrid;
        box = Box{std::min(box.left, x), std::min(box.top, y), std::max(box.right, x),
                  std::max(box.bottom, y)};
    }
    return box;
}

// The desktop draws its pointer into the screen it shares, as the person at A sees it: at most
// one pointer-sized patch may differ.
constexpr int kPointerSize = 48;

// Whether B's canvas shows A's desktop: the observer's picture, pixel for pixel, but for the
// desktop's pointer.
bool shows_the_picture(PageDriver& viewer) {
    const auto want = picture_samples();
    Box box;
    const bool same = eventually(
        [&] {
            box = differences(canvas_samples(viewer, kGrid), want);
            return box.width() <= kPointerSize && box.height() <= kPointerSize;
        },
        100ms);
    EXPECT_TRUE(same) << "the canvas differs from the picture in " << box.width() << "x"
                      << box.height() << " at " << box.left << "," << box.top;
    return same;
}

// The output of a command run on the GNOME desktop, empty when it failed.
std::string run_on(const GnomeDesktop& desktop, const std::string& program,
                   std::vector<std::string> args) {
    ChildProcess command(program, std::move(args), desktop.environment());
    command.wait_exit();
    std::string out;
    for (const auto& line : command.lines()) out += line + "\n";
    return out;
}

// Portal sessions that are still open, of any client.
int portal_sessions(const GnomeDesktop& desktop) {
    const std::string tree =
        run_on(desktop, "/usr/bin/gdbus",
               {"introspect", "--address", desktop.bus, "--dest", "org.freedesktop.portal.Desktop",
                "--object-path", "/org/freedesktop/portal/desktop/session", "--recurse",
                "--only-properties"});
    int sessions = 0;
    for (std::size_t at = tree.find("org.freedesktop.portal.Session"); at != std::string::npos;
         at = tree.find("org.freedesktop.portal.Session", at + 1)) {
        ++sessions;
    }
    return sessions;
}

// Screen streams the desktop's PipeWire still carries (mutter's screen-cast sources).
int screen_streams(const GnomeDesktop& desktop) {
    const std::string dump = run_on(desktop, "/usr/bin/pw-dump", {});
    const json nodes = json::parse(dump, nullptr, false);
    if (!nodes.is_array()) return -1;
    int streams = 0;
    for (const auto& node : nodes) {
        if (node.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto props = node.value("info", json::object()).value("props", json::object());
        if (props.value("media.class", "") == "Video/Source") ++streams;
    }
    return streams;
}

// A wheel step down on B's screen, where the pointer is.
void wheel_down(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
        xcb_test_fake_input(c, type, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

bool near(const ObserverEvent& e, int x, int y, int slack) {
    return std::abs(e.root_x - x) <= slack && std::abs(e.root_y - y) <= slack;
}

// B connects to A with A's current ID and code, and A lets it in.
void connect_with_code(Instance& a, Instance& b) {
    PageDriver& host = a.page();
    PageDriver& viewer = b.page();
    const auto [id, code] = credentials(host);
    // The form keeps the last connection's ID.
    viewer.eval(
        "document.getElementById('remote-id').value = '';"
        "document.getElementById('remote-secret').value = ''; return null;");
    ASSERT_TRUE(viewer.type_into("#remote-id", id));
    ASSERT_TRUE(viewer.type_into("#remote-secret", code));
    ASSERT_TRUE(viewer.click("#connect-button"));
    ASSERT_TRUE(dialog_open(host, "approve"));
    ASSERT_TRUE(host.click("#allow"));
}

TEST(GnomeAcceptance, ShareThroughThePortalsViewAndControlANativeWindowThenAgainWithoutAsking) {
    const auto desktop = velto_test::gnome_desktop();
    ASSERT_TRUE(desktop) << "no GNOME desktop: run under tests/support/on-gnome-desktop";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    Relay relay;
    ASSERT_FALSE(relay.address().empty()) << "the relay did not start";
    Screen screen_a;
    Screen screen_b;
    ASSERT_FALSE(screen_a.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(screen_b.display().empty()) << "Xvfb did not start";

    InputObserver observer(*desktop);
    ASSERT_EQ(observer.wait_mapped(), std::pair(kWidth, kHeight)) << observer.errors();

    // A lives on the GNOME desktop (its session bus, with the portals and its keyring); B on
    // the test desktop's bus.
    Instance a("a", screen_a, desktop->bus, on_gnome(*desktop));
    Instance b("b", screen_b, bus);
    ASSERT_TRUE(a.page().ready()) << a.page().program().errors();
    ASSERT_TRUE(b.page().ready()) << b.page().program().errors();
    PageDriver& host = a.page();
    PageDriver& viewer = b.page();
    use_relay(host, relay.address());
    use_relay(viewer, relay.address());
    ASSERT_TRUE(host.click(".nav-item[data-page=share]"));
    ASSERT_TRUE(host.click("#share-start"));

    // 1. The first session: the person at A is asked by the desktop itself, for the screen
    // (remembered) and for control.
    {
        PortalDialog screen_dialog(*desktop, PortalDialog::Answer::Share, kDialogPatience,
                                   PortalDialog::kScreenDialog);
        PortalDialog control_dialog(*desktop, PortalDialog::Answer::ShareWithControl,
                                    kDialogPatience, PortalDialog::kControlDialog);
        connect_with_code(a, b);
        EXPECT_TRUE(screen_dialog.done()) << screen_dialog.errors();
        EXPECT_TRUE(control_dialog.done()) << control_dialog.errors();
    }
    ASSERT_TRUE(wait_hidden(viewer, "viewer", false)) << text(viewer, "connect-error");
    EXPECT_TRUE(wait_text(host, "share-status", "Oturum açık: ekranınız paylaşılıyor."));
    ASSERT_TRUE(
        viewer.wait_until("const c = document.getElementById('screen');"
                          "return c.width === 1280 && c.height === 800;"));
    EXPECT_TRUE(shows_the_picture(viewer));
    screenshots(a, b, "1-viewing");

    // B's pointer, clicks, wheel and typed text reach the native window on A's desktop.
    const auto view = canvas_view(viewer);
    ASSERT_TRUE(view.has_value());
    constexpr int kSlack = 2;  // one pixel of B's canvas covers about 1.5 of A's
    std::size_t from = observer.mark();
    for (const auto& [x, y] : {std::pair{300, 200}, std::pair{900, 600}}) {
        const auto [px, py] = view->window_point(x, y);
        viewer.pointer(px, py);
        EXPECT_TRUE(observer.wait_event(
            [&](const ObserverEvent& e) {
                return (e.kind == "motion" || e.kind == "enter") && near(e, x, y, kSlack);
            },
            from))
            << "the observer saw no motion near " << x << "," << y;
    }
    viewer.button(true);
    viewer.button(false);
    EXPECT_TRUE(observer.wait_event(
        [&](const ObserverEvent& e) {
            return e.kind == "button" && e.action == "press" && e.button == 1 &&
                   std::abs(e.x - 900) <= kSlack && std::abs(e.y - 600) <= kSlack;
        },
        from))
        << "no click on the observer";
    wheel_down(screen_b.display());
    EXPECT_TRUE(observer.wait_event(
        [](const ObserverEvent& e) { return e.kind == "scroll" && e.action == "down"; }, from))
        << "no wheel step on the observer";
    const std::size_t before_typing = observer.typed_text().size();
    const std::string latin = "Velto 47!";
    ASSERT_TRUE(viewer.type(latin));
    // Only text of the desktop's own layout can be typed through the portal: mutter 43 drops a key
    // symbol its keymap lacks, and a mutter without the shell keeps the US layout, so the Turkish
    // letters are not tried on this desktop.
    EXPECT_TRUE(eventually([&] { return observer.typed_text().substr(before_typing) == latin; }))
        << "the observer got \"" << observer.typed_text().substr(before_typing) << "\"";
    screenshots(a, b, "1-input");

    // B disconnects: nothing of the session is left on A's desktop.
    ASSERT_TRUE(reveal_bar(viewer));
    ASSERT_TRUE(viewer.click("#disconnect"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", true));
    EXPECT_TRUE(wait_text(host, "share-status", "Oturum bitti. Kod yenilendi."));
    EXPECT_TRUE(eventually([&] { return portal_sessions(*desktop) == 0; }, 200ms))
        << portal_sessions(*desktop) << " portal sessions left open";
    EXPECT_TRUE(eventually([&] { return screen_streams(*desktop) == 0; }, 200ms))
        << screen_streams(*desktop) << " screen streams left";

    // 2. The second session: the screen is remembered, so no screen dialog; the person declines
    // control, and B is told it views only.
    {
        PortalDialog no_screen_dialog(*desktop, PortalDialog::Answer::ExpectNone, 30,
                                      PortalDialog::kScreenDialog);
        PortalDialog control_dialog(*desktop, PortalDialog::Answer::Cancel, kDialogPatience,
                                    PortalDialog::kControlDialog);
        connect_with_code(a, b);
        EXPECT_TRUE(control_dialog.done()) << control_dialog.errors();
        ASSERT_TRUE(wait_hidden(viewer, "viewer", false)) << text(viewer, "connect-error");
        EXPECT_TRUE(shows_the_picture(viewer));
        EXPECT_TRUE(no_screen_dialog.done()) << "the screen was asked for again";
    }
    EXPECT_TRUE(wait_text(viewer, "permission-control-state", "Yok"));
    EXPECT_TRUE(wait_hidden(viewer, "view-only-badge", false));
    screenshots(a, b, "2-view-only");

    // 3. A stops sharing; both windows closed: nothing is left behind.
    ASSERT_TRUE(host.click("#share-stop"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", true));
    host.x().close_window(host.window());
    viewer.x().close_window(viewer.window());
    for (Instance* instance : {&a, &b}) {
        EXPECT_EQ(instance->page().program().wait_exit(), 0) << instance->name() << "\n"
                                                             << instance->page().program().errors();
        EXPECT_TRUE(
            eventually([&] { return processes_with(instance->home_entry()).empty(); }, 50ms))
            << instance->name() << " left processes running";
    }
    EXPECT_TRUE(eventually([&] { return portal_sessions(*desktop) == 0; }, 200ms));
    EXPECT_TRUE(eventually([&] { return screen_streams(*desktop) == 0; }, 200ms));
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(screen_a.stop());
    EXPECT_TRUE(screen_b.stop());
}

}  // namespace
