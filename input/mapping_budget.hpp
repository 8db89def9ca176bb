// How often an input sink may change the keyboard layout it types through: a token bucket of
// MAPPING_BURST changes that refills at MAPPING_PER_SECOND.
//
// Every layout change is a notice to each client of the display server, which then reads the
// layout again; a viewer that sends text of ever new characters must not keep every application
// on the desktop busy. One budget belongs to one sink; its state is the tokens left and the time
// they were last counted.
#pragma once

#include <algorithm>
#include <chrono>

namespace input {

// Keyboard layout changes a sink may make at once, and how many more per second after that.
inline constexpr double MAPPING_BURST = 32;
inline constexpr double MAPPING_PER_SECOND = 8;

class MappingBudget {
  public:
    // True (and one change spent) when a change may be made now.
    bool take() {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::duration<double> passed = now - last_;
        tokens_ = std::min(MAPPING_BURST, tokens_ + passed.count() * MAPPING_PER_SECOND);
        last_ = now;
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

  private:
    double tokens_ = MAPPING_BURST;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The error text of a change the budget did not allow.
inline constexpr const char* TOO_MANY_LAYOUT_CHANGES =
    "too many keyboard layout changes; text dropped";

}  // namespace input
