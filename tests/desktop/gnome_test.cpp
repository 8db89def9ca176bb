// The GNOME test desktop and the helpers that tests use on it: the observer window sees what the
// person at the desktop does and paints its picture pixel for pixel, and the portal's sharing
// dialog is answered as a person answers it (share, share with control, cancel), with a
// remembered screen-cast choice asking nothing the second time. Each case runs in a desktop of
// its own (on-gnome-desktop).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/input_observer.hpp"
#include "tests/support/observer_picture.hpp"
#include "tests/support/portal_dialog.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace velto_test {
namespace {

using namespace std::chrono_literals;

// A missing desktop fails the test rather than skipping it. The failure is not fatal, since a
// function that returns a value cannot use ASSERT; the caller goes on with an empty desktop and
// stops at its own assertions.
GnomeDesktop desktop_or_fail() {
    auto desktop = gnome_desktop();
    if (!desktop) {
        ADD_FAILURE() << "no GNOME desktop: run under tests/support/on-gnome-desktop";
        return {};
    }
    return *desktop;
}

TEST(GnomeDesktop, ObserverSeesThePersonsPointerButtonsWheelAndKeys) {
    const GnomeDesktop desktop = desktop_or_fail();
    InputObserver observer(desktop);
    const auto size = observer.wait_mapped();
    ASSERT_TRUE(size) << observer.errors();
    // The window has to fill the monitor from its origin for the motion check below, which expects
    // the same numbers as window and as root coordinates.
    EXPECT_EQ(*size, std::pair(1280, 800)) << "the observer does not cover the monitor";

    // Taken before the input is sent, so that the waits below start behind older events but cannot
    // miss one that arrives early.
    const std::size_t from = observer.mark();
    ASSERT_TRUE(desktop.local_input(
        {"move:200,150", "click:1", "click:3", "scroll:0,1", "key:a", "key:Return"}));
    struct Expected {
        const char* what;
        std::function<bool(const ObserverEvent&)> match;
    };
    const Expected expected[] = {
        {"motion to (200,150)",
         [](const ObserverEvent& e) {
             return e.kind == "motion" && e.x == 200 && e.y == 150 && e.root_x == 200 &&
                    e.root_y == 150;
         }},
        {"left press there",
         [](const ObserverEvent& e) {
             return e.kind == "button" && e.action == "press" && e.button == 1 && e.x == 200 &&
                    e.y == 150;
         }},
        {"left release",
         [](const ObserverEvent& e) {
             return e.kind == "button" && e.action == "release" && e.button == 1;
         }},
        {"right press",
         [](const ObserverEvent& e) {
             return e.kind == "button" && e.action == "press" && e.button == 3;
         }},
        {"wheel down",
         [](const ObserverEvent& e) { return e.kind == "scroll" && e.action == "down"; }},
        {"key a",
         [](const ObserverEvent& e) {
             return e.kind == "key" && e.action == "press" && e.key == "a" && e.text == "a";
         }},
        {"key Return",
         [](const ObserverEvent& e) {
             return e.kind == "key" && e.action == "press" && e.key == "Return" && e.text == "-";
         }},
    };
    // Each wait searches from the same mark, so the events must all arrive but their order among
    // each other is not checked. A missing one does not end the loop, and one run names every gap.
    for (const auto& want : expected) {
        EXPECT_TRUE(observer.wait_event(want.match, from, 10s)) << "missing: " << want.what;
    }
}

TEST(GnomeDesktop, ObserverPaintsItsPictureAndSeesXTestInputOnX11) {
    // The Xvfb of the same test desktop, which has no window manager: the observer is placed.
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr),
                                                                     &XCloseDisplay);
    ASSERT_NE(display, nullptr);
    // The window's origin at (10,20) on the root differs from (0,0), so the checks below can tell
    // window coordinates from root coordinates.
    InputObserver observer({"GDK_BACKEND=x11"}, {"--geometry", "300x200+10+20"});
    ASSERT_EQ(observer.wait_mapped(), std::pair(300, 200)) << observer.errors();

    // The picture, pixel for pixel, once the X server shows it.
    const Window root = DefaultRootWindow(display.get());
    // -1 stands for "not compared yet"; a start at 0 would end the loop before its first pass and
    // let the check succeed without looking.
    int wrong = -1;
    // The window may be mapped before its picture is drawn, so the comparison is repeated up to 50
    // times with 100 ms between, about five seconds of waiting.
    for (int attempt = 0; attempt < 50 && wrong != 0; ++attempt) {
        // Reads the root window at the observer's place, so pixel (0,0) of the image is the
        // window's own first pixel and x and y can go to observer_pixel unshifted.
        XImage* image = XGetImage(display.get(), root, 10, 20, 300, 200, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        wrong = 0;
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 300; ++x) {
                // Only the low 24 bits carry colour here; a 32-bit pixel may hold anything in the
                // byte above them.
                if ((XGetPixel(image, x, y) & 0xffffff) != observer_pixel(x, y)) ++wrong;
            }
        }
        // Each attempt fetches a new image, which belongs to the caller. Mismatches are counted
        // rather than asserted inside the loops, so this line is reached on every pass.
        XDestroyImage(image);
        if (wrong != 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(wrong, 0) << "pixels differ from the observer's picture";

    const std::size_t from = observer.mark();
    // XTEST takes root coordinates: (60,80) on the root is (50,60) in the window, and the motion
    // check below wants both pairs. Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display.get(), -1, 10 + 50, 20 + 60, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
    // XTEST sends keycodes, whose meaning depends on the server's keyboard map, so the code for
    // "a" is looked up instead of fixed.
    const KeyCode a = XKeysymToKeycode(display.get(), XK_a);
    XTestFakeKeyEvent(display.get(), a, True, CurrentTime);
    XTestFakeKeyEvent(display.get(), a, False, CurrentTime);
    // Xlib only buffers the requests above. Without this flush they could stay in the client while
    // the waits below run out, as those do not touch this connection.
    XSync(display.get(), False);
    EXPECT_TRUE(observer.wait_event(
        [](const ObserverEvent& e) {
            return e.kind == "motion" && e.x == 50 && e.y == 60 && e.root_x == 60 && e.root_y == 80;
        },
        from, 10s));
    EXPECT_TRUE(observer.wait_event(
        [](const ObserverEvent& e) {
            return e.kind == "button" && e.action == "release" && e.button == 1 && e.x == 50;
        },
        from, 10s));
    EXPECT_TRUE(observer.wait_event(
        [](const ObserverEvent& e) { return e.kind == "key" && e.text == "a"; }, from, 10s));
}

// What the portal answered a plain client (tests/desktop/portal_client.py).
struct Started {
    // The cases expect 0 or more in each number, so a field that was never reached, still at -1,
    // cannot pass for an answer.
    int code = -1;
    int devices = -1;
    int streams = -1;
    std::string token;
};

// Runs the client to its end and returns what its "start " line says. It blocks meanwhile, so
// whoever answers the dialog must already be set up when it is called. An empty result has already
// been reported as a failure.
std::optional<Started> start_portal_session(const GnomeDesktop& desktop,
                                            std::vector<std::string> args) {
    ChildProcess client(VELTO_PORTAL_CLIENT, std::move(args), desktop.environment());
    const auto line =
        client.wait_line([](const std::string& l) { return l.starts_with("start "); });
    // The exit is awaited before the line is checked, so that the client has finished writing when
    // its errors are quoted.
    client.wait_exit();
    if (!line) {
        ADD_FAILURE() << "the portal client ended without an answer: " << client.errors();
        return std::nullopt;
    }
    Started started;
    std::istringstream in(*line);
    // Takes the label in front of each value, "start" being the first. Labels are not compared, so
    // the values count by position alone: code, devices, streams, token.
    std::string word;
    in >> word >> started.code >> word >> started.devices >> word >> started.streams >> word >>
        started.token;
    return started;
}

// One answer and what the client must then see: `remote` chooses the kind of session and thereby
// the dialog's title. A cancel gives code 1 with no devices or streams; a share gives code 0 and
// one stream.
struct DialogCase {
    const char* name;
    PortalDialog::Answer answer;
    bool remote;
    const char* title;
    int code;
    int devices;
    int streams;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DialogCase; otherwise a failing case would be printed as raw bytes.
void PrintTo(const DialogCase& c, std::ostream* out) {
    *out << c.name;
}

class PortalDialogAnswer : public ::testing::TestWithParam<DialogCase> {};

TEST_P(PortalDialogAnswer, GivesTheClientWhatThePersonChose) {
    const DialogCase& c = GetParam();
    const GnomeDesktop desktop = desktop_or_fail();
    // Created before the client starts, because the call below returns only after the client has
    // its answer.
    PortalDialog person(desktop, c.answer);
    const auto started = start_portal_session(
        desktop, c.remote ? std::vector<std::string>{"--remote"} : std::vector<std::string>{});
    // Checked ahead of the client's result, so that a dialog nobody managed to answer is reported
    // as such and not as a wrong code.
    ASSERT_TRUE(person.done()) << person.errors();
    EXPECT_EQ(person.title(), c.title);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->code, c.code);
    EXPECT_EQ(started->devices, c.devices);
    EXPECT_EQ(started->streams, c.streams);
}

// Remote desktop devices: 1 keyboard + 2 pointer; a shared screen without control has none.
INSTANTIATE_TEST_SUITE_P(
    Answers, PortalDialogAnswer,
    ::testing::Values(
        DialogCase{"ShareWithControl", PortalDialog::Answer::ShareWithControl, true,
                   "Remote desktop", 0, 3, 1},
        DialogCase{"ShareWithoutControl", PortalDialog::Answer::Share, true, "Remote desktop", 0, 0,
                   1},
        DialogCase{"CancelRemoteDesktop", PortalDialog::Answer::Cancel, true, "Remote desktop", 1,
                   0, 0},
        DialogCase{"ShareScreen", PortalDialog::Answer::Share, false, "Screen Share", 0, 0, 1},
        DialogCase{"CancelScreen", PortalDialog::Answer::Cancel, false, "Screen Share", 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GnomeDesktop, AnAnswerForOneDialogLeavesTheOtherAlone) {
    const GnomeDesktop desktop = desktop_or_fail();
    // Both watchers are alive during the one session. This one expects no dialog of the screen
    // kind, so it fails if it mistakes the control dialog for its own.
    PortalDialog screen_watcher(desktop, PortalDialog::Answer::ExpectNone, 10,
                                PortalDialog::kScreenDialog);
    PortalDialog person(desktop, PortalDialog::Answer::ShareWithControl, 60,
                        PortalDialog::kControlDialog);
    const auto started = start_portal_session(desktop, {"--remote"});
    ASSERT_TRUE(person.done()) << person.errors();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->devices, 3);
    EXPECT_TRUE(screen_watcher.done()) << "took the control dialog for the screen's";
}

TEST(GnomeDesktop, RememberedScreenCastAsksNothingTheSecondTime) {
    const GnomeDesktop desktop = desktop_or_fail();
    std::string token;
    {
        // The dialog that offers to remember picks no monitor: the person picks one.
        PortalDialog person(desktop, PortalDialog::Answer::Share);
        // The first run has to yield a token, which the second hands back through --restore; the
        // block ends this dialog's helper before the next one is made.
        const auto first = start_portal_session(desktop, {"--persist"});
        ASSERT_TRUE(person.done()) << person.errors();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->code, 0);
        ASSERT_NE(first->token, "-");
        token = first->token;
    }
    // Watching begins before the second session, so a dialog that opens at once is noticed too.
    // Code 0 and one stream then come without any answer being given.
    PortalDialog nobody(desktop, PortalDialog::Answer::ExpectNone, 5);
    const auto second = start_portal_session(desktop, {"--persist", "--restore", token});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 0);
    EXPECT_EQ(second->streams, 1);
    EXPECT_TRUE(nobody.done()) << "a dialog appeared: " << nobody.title();
}

}  // namespace
}  // namespace velto_test
