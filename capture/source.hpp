// The screen source: how the host lists its monitors and captures one of them.
//
// A narrow interface so that the host session never touches the display server; the system
// implementation lives in capture/system.hpp, tests supply their own. One source belongs to one
// host session, which owns it through a std::unique_ptr and drops it when the session ends. All
// operations block, so the session calls them on its pool for blocking work, one at a time.
//
// Monitor indexes are positions in the list that the last `monitors` call returned; an index keeps
// naming the same physical monitor until the next `monitors` call.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "capture/damage.hpp"
#include "capture/error.hpp"
#include "capture/image.hpp"
#include "capture/kept_image.hpp"
#include "proto/messages.hpp"

namespace capture {

class ScreenSource {
  public:
    virtual ~ScreenSource() = default;

    // Lists the monitors, primary ones first, and fixes the meaning of every index.
    virtual std::expected<std::vector<proto::messages::MonitorInfo>, CaptureError> monitors() = 0;
    // Where the monitor at `index` lies on the desktop.
    virtual std::expected<proto::messages::Geometry, CaptureError> geometry(std::size_t index) = 0;
    // One full image of the monitor at `index`.
    virtual std::expected<Image, CaptureError> capture(std::size_t index) = 0;
    // The same image written into `image`, whose pixel buffer is kept when it is large enough: a
    // host capturing many times a second then neither allocates nor clears 8 MB per capture. On
    // failure `image` holds nothing meaningful. Sources that cannot reuse a buffer keep this.
    virtual std::expected<void, CaptureError> capture_into(std::size_t index, Image& image) {
        auto captured = capture(index);
        if (!captured) return std::unexpected(std::move(captured.error()));
        image = std::move(*captured);
        return {};
    }
    // Brings `kept` up to date with the monitor at `index` and says where it changed. `kept` must
    // hold what the previous call left in it (or be empty): a source that learns from the display
    // server what changed rewrites only those parts, and a still screen costs it next to nothing.
    // The picture may be left in the display server's own layout, and in memory the server
    // writes into, so that it is never copied or converted as a whole.
    // When nothing has changed, such a source also waits up to `wait` for the next change and
    // takes it the moment it comes, so a change need not wait for the caller's next capture.
    // The default captures everything at once and says so.
    virtual std::expected<Damage, CaptureError> capture_changes(std::size_t index, KeptImage& kept,
                                                                std::chrono::milliseconds wait) {
        (void)wait;
        if (auto captured = capture_into(index, kept.own()); !captured) {
            return std::unexpected(std::move(captured.error()));
        }
        return Damage{};
    }
};

}  // namespace capture
