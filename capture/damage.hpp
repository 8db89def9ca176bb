// Where a capture into a kept image changed it: what the screen source tells the tile encoder so
// that only those parts are compared.
//
// A plain value returned by each capture into a kept image (`ScreenSource::capture_changes`).
// Either everything may have changed (the first capture, another monitor or size, a layout
// change, or a source that cannot tell), or every pixel that differs from the previous capture
// lies inside one of the listed areas; no areas means nothing changed.
#pragma once

#include <cstdint>
#include <vector>

namespace capture {

// A rectangle of an image, in its pixels.
struct Area {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const Area&) const = default;
};

struct Damage {
    // Every pixel may differ from the previous capture.
    bool everything = true;
    // When not everything: the only places where pixels may differ.
    std::vector<Area> areas;

    bool operator==(const Damage&) const = default;
};

}  // namespace capture
