// The stage on which two instances of the program meet in the acceptance test and in the
// measured run (bench/acceptance_bench.cpp): the relay program, X screens of
// the test's own, instances of the program each on its own screen with its own home and data
// directories, and the X-side probes a test looks through on the sharing computer's screen.
//
// Everything here is a test fixture owned by one test body: each piece starts what it needs when
// it is built and ends it when destroyed (destroy the programs before the screens they run on).
// Every wait is on a condition with velto_test::kPatience; nothing sleeps to let time pass.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"
#include "tests/shell/desktop.hpp"
#include "tests/support/process_lookup.hpp"

namespace velto_test::stage {

inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;

// A directory removed with everything in it when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Waits until `done` holds or patience runs out; whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// An Xvfb screen of the test's own, 1920x1080, on a display number Xvfb picks.
class Screen {
  public:
    Screen();
    // Ends the server; whether it ended by itself on TERM.
    bool stop();
    // ":N", empty when the server did not start.
    const std::string& display() const { return display_; }

  private:
    ChildProcess xvfb_;
    std::string display_;
};

// The relay program on a free loopback port with a registry of its own, as a user would start it.
class Relay {
  public:
    Relay();
    // Ends the relay the way its user does (TERM); its exit status.
    int stop();
    // "127.0.0.1:PORT", empty when it did not start.
    const std::string& address() const { return address_; }

  private:
    TempDir state_;
    ChildProcess relay_;
    std::string address_;
};

// One instance of the program (its own start-up stages, set-up step, commands and page, with the
// page driver's script hook) on `screen`, with a home and data directories of its own, on the
// session bus `bus` (the test's keyring), named `name` as a computer (HOSTNAME); `desktop` adds
// what puts it on another desktop (WAYLAND_DISPLAY, XDG_RUNTIME_DIR) while its window stays on
// `screen`.
class Instance {
  public:
    Instance(std::string name, const Screen& screen, const std::string& bus,
             const std::vector<std::string>& desktop = {});

    const std::string& name() const { return name_; }
    const std::filesystem::path& home() const { return home_.path(); }
    PageDriver& page() { return *page_; }
    // "HOME=<home>": every process of this instance carries it.
    std::string home_entry() const { return "HOME=" + home().string(); }

    // Keeps a screenshot of the window as acceptance-<step>-<name>.png in `dir`.
    void screenshot(const std::string& dir, const std::string& step);

  private:
    std::string name_;
    TempDir home_;
    std::unique_ptr<PageDriver> page_;
};

// ---- the page, as a person reads and works it (with tests/app/page_text.hpp) ----

// Waits until the dialog is open.
bool dialog_open(PageDriver& page, const std::string& id);
// The page's relay setting (the page keeps it in its local storage and offers no control for it).
void use_relay(PageDriver& page, const std::string& address);
// The ID and code the sharing page shows once the relay has answered.
std::pair<std::string, std::string> credentials(PageDriver& page);
// Shows the viewer's bar (the pointer near the window's top) and keeps it (the pointer on it).
bool reveal_bar(PageDriver& page);

// Processes that carry `entry` in their environment (the program's web processes inherit its
// HOME, so an instance's home finds everything it started).
using velto_test::processes_with;

// Where the page's canvas (`#screen`) shows the remote screen: the element's box in window
// coordinates and the canvas's own size. The canvas keeps its aspect ratio inside the box.
struct CanvasView {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    int canvas_width = 0;
    int canvas_height = 0;

    // The window point that shows remote pixel (x, y).
    std::pair<int, int> window_point(double x, double y) const;
};
std::optional<CanvasView> canvas_view(PageDriver& page);

// Pixels at a grid of points (every `step` pixels from step/2 in both directions), as 0xRRGGBB:
// of the page's canvas, and of a screen's root window.
std::vector<std::uint32_t> canvas_samples(PageDriver& page, int step);
std::vector<std::uint32_t> root_samples(X& x, int step);
// The pixel the page's canvas holds at (x, y), 0xRRGGBB; ~0 without a picture.
std::uint32_t canvas_pixel(PageDriver& page, int x, int y);

// The colour of one window pixel, 0xRRGGBB.
std::uint32_t pixel(X& x, xcb_window_t window, int at_x, int at_y);

// A window on a screen, with a connection of its own: it shows one colour, takes the keyboard
// focus when asked, and records the key presses (as text) and primary-button presses (screen
// positions) it receives. Placed by the test (no window manager moves it); unmapped when
// destroyed.
class ProbeWindow {
  public:
    ProbeWindow(const std::string& display, X::Geometry at, std::uint32_t colour);
    ~ProbeWindow();
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    bool ok() const;
    // Shows `colour` over the whole window.
    void fill(std::uint32_t colour);
    void focus();
    // Printable characters of the key presses so far (Shift taken into account).
    std::string typed();
    // Screen positions of the primary-button presses so far.
    std::vector<std::pair<int, int>> clicks();

  private:
    void drain();

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
    std::vector<std::uint32_t> keysyms_;  // keyboard map, `per_` columns per key code
    int per_ = 0;
    int first_code_ = 0;
    std::string typed_;
    std::vector<std::pair<int, int>> clicks_;
};

}  // namespace velto_test::stage
