// A Wayland test window on the compositor of the test desktop that shows the test picture
// (`testing::pattern_pixel` from its own top-left corner), so a capture has something to show.
//
// Owns its connection; the window stays on screen until the object is dropped.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace capture::testing {

class PatternWindow {
  public:
    // Connects to WAYLAND_DISPLAY, opens the window and returns once the compositor has shown it.
    static std::expected<std::unique_ptr<PatternWindow>, std::string> open();
    ~PatternWindow();

    struct State;

  private:
    explicit PatternWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace capture::testing
