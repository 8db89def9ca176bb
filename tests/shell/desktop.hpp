// Test helpers for programs that open a window on the test desktop: a child
// process whose output lines are collected, and a connection to the X server
// to find a process's window, read its properties and pixels, move the
// pointer and close the window the way a window manager does.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velto_test {

// How long to wait for something a window program should do. Generous: WebKit's
// first start on a loaded machine is slow; only a failing test waits this long.
inline constexpr std::chrono::seconds kPatience{60};

// A program started with its own temporary XDG data and cache homes (unless
// `extra_env` names them; its entries replace inherited ones of the same name).
// Its standard input is a pipe that write_line() feeds.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, std::vector<std::string> args,
                 std::vector<std::string> extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }

    // The first standard-output line that `match` accepts, waiting for it
    // until the process has closed its output or patience runs out.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match);
    // Writes one line (a newline is added) to the program's standard input;
    // false once that is closed or the program stopped reading.
    bool write_line(const std::string& line);
    // Closes the program's standard input (end of file for it).
    void close_input();

    // Every standard-output line so far.
    std::vector<std::string> lines();
    // The standard-output lines from index `first` on, waiting until there is one, both output
    // streams are closed or `until` has passed (then possibly none).
    std::vector<std::string> lines_from(std::size_t first,
                                        std::chrono::steady_clock::time_point until);
    // True while the program has not ended and its output is open.
    bool running();
    // Standard error so far.
    std::string errors();

    // Waits for the process to end and for what it wrote to be read; its exit status, or -1
    // when a signal ended it.
    int wait_exit();

  private:
    void read_lines(int fd, bool is_error);

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::mutex input_mutex_;
    std::optional<int> status_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string errors_;
    int closed_streams_ = 0;
};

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
