// PageDriver: the application's real page in the real window layer on the
// test desktop, driven the way a person drives it, against a scripted back end.
//
// It starts the page test program (tests/app/page_app.cpp: the application's
// own context, page files, policy and permission table; a dispatcher that a
// test scripts), finds its window and waits until the page has run its
// scripts. A test then
//   - acts as a person: click(selector) moves the real pointer to the element's
//     centre and presses the primary button; type() and key() send real key
//     presses (XTEST) to the focused window;
//   - scripts the back end: answer() says how calls of a command are answered
//     (resolve, reject, or hold for resolve()); calls() lists what the page
//     called, with its arguments; emit() sends an event to the page;
//   - looks at the page: eval() runs an async function body in the page (it
//     must `return` its value; it sees the page's globals and bypasses the
//     content-security policy), wait_until() polls one; violations() lists the
//     policy violations the page caused since it loaded;
//   - looks at the pixels: screenshot() and save() (PNG in the test's output
//     directory).
// One driver owns one program and its window; the destructor ends the
// program. Windows share the X screen and pointer, so tests using a driver
// on the test desktop's display run serially (ctest SERIAL); a test that
// gives each driver an X server of its own (PageOptions::display) need not. Failures are reported
// as GoogleTest failures at the call and the driver returns empty values instead of throwing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/shell/desktop.hpp"

namespace velto_test {

struct PageOptions {
    // Asks the web view for the dark colour scheme (the GTK theme's dark variant).
    bool dark = false;
    // Further environment entries ("NAME=value") for the program: HOME, XDG
    // directories, VELTO_* settings. XDG_DATA_HOME and XDG_CACHE_HOME default to
    // fresh directories of the program's own.
    std::vector<std::string> env{};
    // The program's own back end (set-up step and route table) instead of the
    // scripted one: every call is still listed by calls(), but answer(),
    // resolve(), send_frame() and emit() have no effect.
    bool real = false;
    // The X display (":N") for the window and for the driver's pointer, keys
    // and screenshots; empty for the test desktop's.
    std::string display{};
};

// One command call the page made.
struct PageCall {
    int id = 0;
    std::string name;
    nlohmann::json args;
};

class PageDriver {
  public:
    explicit PageDriver(PageOptions options = {});
    ~PageDriver();
    PageDriver(const PageDriver&) = delete;
    PageDriver& operator=(const PageDriver&) = delete;

    // False when the program, its window or its page did not come up.
    bool ready() const { return ready_; }

    // ---- the page ----
    // Runs `body` as an async function in the page; its awaited value as JSON.
    // A script error is a test failure and gives null.
    nlohmann::json eval(const std::string& body);
    // Polls `body` until it returns true; false (and a failure) when patience runs out.
    bool wait_until(const std::string& body);
    // Policy violations since the page loaded: [{directive, blocked, sample}].
    nlohmann::json violations();
    // Waits until the page has painted what the scripts changed.
    void settle();

    // ---- a person ----
    // Clicks the centre of the first element matching the CSS selector with
    // the real pointer, once it is visible; false (and a failure) when it
    // does not become visible.
    bool click(const std::string& selector);
    // The centre of the first visible element matching the selector, in
    // window coordinates, once it shows.
    std::optional<std::pair<int, int>> centre(const std::string& selector);
    // The real pointer to a point of the window; the primary button pressed or
    // released where the pointer is; one unshifted key pressed or released
    // (held keys and buttons stay down until released).
    void pointer(int x, int y);
    void button(bool down);
    bool key_state(std::uint32_t keysym, bool down);
    // Takes the keyboard focus away from every window, as a switch to another
    // application does; focus_back() gives it to the page's window again.
    void focus_away();
    void focus_back();
    // Real key presses into the focused window: printable ASCII text, or one key.
    bool type(const std::string& text);
    bool key(std::uint32_t keysym);
    // Clicks the field, waits until the page has the click and the field the
    // focus, types `text` and waits until the field's value ends with it: the
    // web view handles key presses apart from pointer clicks, so keys could
    // otherwise overtake the click, and the next click the last keys.
    bool type_into(const std::string& selector, const std::string& text);

    // ---- the back end ----
    // How later calls of `command` are answered: {"ok": v}, {"err": v} or {"hold": true}.
    void answer(const std::string& command, const nlohmann::json& with);
    void answer_ok(const std::string& command, const nlohmann::json& value = nullptr) {
        answer(command, {{"ok", value}});
    }
    void answer_err(const std::string& command, const nlohmann::json& error) {
        answer(command, {{"err", error}});
    }
    void hold(const std::string& command) { answer(command, {{"hold", true}}); }
    // Answers the held call `id`.
    void resolve(int id, const nlohmann::json& with);
    // Every call so far, or those of one command, in order.
    std::vector<PageCall> calls(const std::string& name = "");
    // Waits until the page has made at least `count` calls of `name`; the last of them.
    std::optional<PageCall> wait_call(const std::string& name, std::size_t count = 1);
    // Sends `bytes` on the page channel that the last call passed under "frames".
    void send_frame(const std::vector<std::uint8_t>& bytes);
    // Sends `event` with `payload` to the page.
    void emit(const std::string& event, const nlohmann::json& payload);

    // ---- pixels ----
    X::Geometry geometry();
    std::vector<std::uint8_t> screenshot();
    // Once the page has painted, saves a screenshot as NAME.png in `dir`; the pixels saved.
    std::vector<std::uint8_t> save(const std::string& dir, const std::string& name);

    ChildProcess& program() { return *program_; }
    // The X connection the driver acts through (the window's display).
    X& x() { return x_; }
    xcb_window_t window() const { return window_; }

  private:
    void send(const nlohmann::json& request);

    std::unique_ptr<ChildProcess> program_;
    X x_;
    xcb_window_t window_ = XCB_NONE;
    int next_eval_ = 0;
    bool ready_ = false;
};

// An X server of a test's own (Xvfb with RandR, no window manager) on a free
// display number, for a driver or a host service that must not share the
// test desktop's screen and pointer. Ended when destroyed; destroy the
// programs on it first.
class OwnDisplay {
  public:
    explicit OwnDisplay(int width = 1280, int height = 800);
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Splits the screen into RandR monitors of these widths, side by side and
    // each as high as the screen (what a two-monitor desktop reports); false
    // when xrandr refuses.
    bool set_monitors(const std::vector<int>& widths);

  private:
    ChildProcess xvfb_;
    std::string display_;
    int width_;
    int height_;
};

// The relay address the page uses while its storage names none: the build's VELTO_RELAY.
inline constexpr const char* kDefaultRelay = VELTO_PAGE_DEFAULT_RELAY;

// Keysyms of the keys tests press by name.
namespace keys {
inline constexpr std::uint32_t kReturn = 0xff0d;
inline constexpr std::uint32_t kEscape = 0xff1b;
inline constexpr std::uint32_t kTab = 0xff09;
inline constexpr std::uint32_t kBackSpace = 0xff08;
}  // namespace keys

// Pixels of one colour given as 0xRRGGBB.
std::size_t count_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t colour);

}  // namespace velto_test
