// Test helpers for programs that open a window on the test desktop: a connection to the X
// server to find a process's window, read its properties and pixels, move the pointer and
// close the window the way a window manager does. The program itself is a ChildProcess.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/child_process.hpp"

namespace velto_test {

// A connection to the test desktop's X server, or to the one `display` names
// (a test with a second screen of its own).
class X {
  public:
    X();
    explicit X(const std::string& display);
    ~X();
    X(const X&) = delete;
    X& operator=(const X&) = delete;

    bool ok() const;
    // The screen's root window (its pixels are the whole screen's).
    xcb_window_t root() const { return root_; }
    xcb_atom_t atom(const char* name);
    std::vector<std::uint32_t> cardinals(xcb_window_t w, const char* name, xcb_atom_t type);
    std::string text(xcb_window_t w, const char* name, const char* type);

    // The window's title (_NET_WM_NAME).
    std::string title(xcb_window_t w);
    // The minimum size from WM_NORMAL_HINTS, when the window sets one.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> min_size(xcb_window_t w);

    // The viewable top-level window of process `pid`, waiting for it to appear.
    xcb_window_t window_of(pid_t pid);

    struct Geometry {
        int x = 0;  // position on the screen
        int y = 0;
        int width = 0;
        int height = 0;
    };
    Geometry geometry(xcb_window_t w);

    // The window's pixels as packed RGB bytes: from its corner, or of the area at (x, y).
    std::vector<std::uint8_t> rgb(xcb_window_t w, int width, int height);
    std::vector<std::uint8_t> rgb(xcb_window_t w, int x, int y, int width, int height);
    // Polls the window's pixels until `done` accepts them or patience runs out.
    std::vector<std::uint8_t> rgb_when(
        xcb_window_t w, int width, int height,
        const std::function<bool(const std::vector<std::uint8_t>&)>& done);

    // What a window manager sends when the user clicks the close button.
    void close_window(xcb_window_t w);

    // Pointer moves and primary-button presses through XTEST.
    void pointer(int x, int y);
    // Where the pointer is on the screen.
    std::pair<int, int> pointer_position();
    void button(bool down);

    // Gives `w` the keyboard focus.
    void focus(xcb_window_t w);
    // Presses and releases the key of `keysym` (with Shift where the keyboard
    // map needs it); false when no key produces it.
    bool key(std::uint32_t keysym);
    // Presses or releases the unshifted key of `keysym` alone, so that a test
    // can hold it; false when no unshifted key produces it.
    bool key_state(std::uint32_t keysym, bool down);
    // Types printable ASCII text key by key; false at the first character no key produces.
    bool type(std::string_view text);

  private:
    struct KeyCodes {
        int code = 0;
        int shift = 0;  // the Shift key's code
        bool shifted = false;
    };
    std::optional<KeyCodes> codes_of(std::uint32_t keysym);
    void fake_key(std::uint8_t type, int keycode);

    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
};

// Pixels of exactly this colour in packed RGB bytes.
std::size_t count_colour(const std::vector<std::uint8_t>& rgb, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b);

// Writes packed RGB bytes as a PNG file.
bool save_png(const std::vector<std::uint8_t>& rgb, int width, int height,
              const std::filesystem::path& path);

}  // namespace velto_test
