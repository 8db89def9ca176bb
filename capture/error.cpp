/*
 * Builds the two kinds of capture error and words them for display; each factory leaves the field
 * its kind does not use at zero or empty.
 */
#include "capture/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace capture {

CaptureError CaptureError::no_monitor(std::size_t index) {
    return CaptureError{.kind = Kind::NoMonitor, .index = index, .text = {}};
}

CaptureError CaptureError::system(std::string text) {
    return CaptureError{.kind = Kind::System, .index = 0, .text = std::move(text)};
}

std::string CaptureError::message() const {
    switch (kind) {
        case Kind::NoMonitor:
            return fmt::format("no monitor {}", index);
        case Kind::System:
            return fmt::format("screen capture failed: {}", text);
    }
    // Reached only when kind holds a value outside the enum.
    return {};
}

}  // namespace capture
