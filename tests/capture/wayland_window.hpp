// A Wayland test window on the compositor of the test desktop that shows the test picture
// (`testing::pattern_pixel` from its own top-left corner), so a capture has something to show.
//
// Owns its connection; the window stays on screen until the object is dropped. `paint` draws on it
// afterwards, so a capture has a change to find.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace capture::testing {

class PatternWindow {
  public:
    // Connects to WAYLAND_DISPLAY, opens the window and returns once the compositor has shown it.
    static std::expected<std::unique_ptr<PatternWindow>, std::string> open();
    ~PatternWindow();

    // Fills a rectangle of the window (in its own pixels) with one colour, keeping what was
    // painted before, and returns once the compositor has shown it.
    std::expected<void, std::string> paint(std::int32_t x, std::int32_t y, std::int32_t width,
                                           std::int32_t height, std::array<std::uint8_t, 4> rgba);

    struct State;

  private:
    explicit PatternWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace capture::testing
