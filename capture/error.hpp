// The one error type of the screen source.
//
// A plain value: which monitor was missing, or the text of the platform failure. Every operation
// of a screen source reports its failures this way; the host session wraps it into its own error
// and shows it by its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace capture {

struct CaptureError {
    enum class Kind : std::uint8_t {
        // No monitor at all (index 0), an index past the last listed monitor, or a listed
        // monitor that has gone since.
        NoMonitor,
        // The display server or the capture library failed; `text` says how.
        System,
    };

    Kind kind = Kind::System;
    // NoMonitor: the index asked for.
    std::size_t index = 0;
    // System: the platform's own text.
    std::string text;

    static CaptureError no_monitor(std::size_t index);
    static CaptureError system(std::string text);

    // "no monitor {index}" or "screen capture failed: {text}".
    std::string message() const;

    bool operator==(const CaptureError&) const = default;
};

}  // namespace capture
