// A window on the X server of the test desktop that holds the keyboard focus and records the key
// and button events it receives, with queries of the server's pointer, key and layout state. Owns
// its own connection; the window goes with it.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "capture/x11.hpp"

namespace input::testing {

// One key or button event as the window saw it.
struct SeenEvent {
    std::uint8_t type = 0;    // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, ...
    std::uint8_t detail = 0;  // key code or button number
    std::uint16_t state = 0;  // modifier and button mask before the event
    bool operator==(const SeenEvent&) const = default;
};

struct PointerState {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t mask = 0;
};

class Probe {
  public:
    // A window over the given part of the screen, focused.
    static std::expected<Probe, std::string> open(std::int16_t x, std::int16_t y,
                                                  std::uint16_t width, std::uint16_t height);

    // The key and button events received since the last call; waits until the server has sent
    // everything that happened before this call.
    std::vector<SeenEvent> events();
    // Only the presses among `events()`.
    std::vector<SeenEvent> presses();
    // The server's notices of keyboard mapping changes (which every client receives) that came
    // with `events()` since the last call, up to everything that happened before this call.
    std::size_t take_mapping_notices();
    PointerState pointer();
    std::set<xcb_keycode_t> keys_down();
    // The symbols on a key code now.
    std::vector<xcb_keysym_t> symbols(xcb_keycode_t code);
    // The symbol a key press typed, read from the current layout with the press's Shift state.
    xcb_keysym_t typed(const SeenEvent& press);
    // The first key code with `keysym` on its first level.
    xcb_keycode_t code_of(xcb_keysym_t keysym);
    // Puts `keysym` on both levels of a key code, as loading another layout would.
    void remap(xcb_keycode_t code, xcb_keysym_t keysym);

  private:
    explicit Probe(capture::x11::Display display) : display_(std::move(display)) {}
    xcb_connection_t* connection() const { return display_.connection.get(); }
    void sync();

    capture::x11::Display display_;
    xcb_window_t window_ = 0;
    std::size_t mapping_notices_ = 0;
};

}  // namespace input::testing
