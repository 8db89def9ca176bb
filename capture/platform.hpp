// The display-server side of the system screen source: what a windowing system answers about its
// monitors.
//
// A `Platform` lists the monitors of the current session; each listed `PlatformMonitor` answers
// its own questions (names, place, size, primary flag, image), every answer on its own so that one
// unreadable detail does not spoil the others. Listed monitors keep the connection they were
// listed on alive for as long as they exist. Both platforms keep one connection for their own
// lifetime and reopen it when it broke. The X11 and Wayland implementations are made by the
// factories below; tests supply their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/damage.hpp"
#include "capture/image.hpp"
#include "capture/kept_image.hpp"

namespace capture::portal {
class Session;
}  // namespace capture::portal

namespace capture::system {

// A failure of the display server or of a library on the way to it, by its own text.
struct PlatformError {
    std::string text;
};

template <class T>
using Answer = std::expected<T, PlatformError>;

class PlatformMonitor {
  public:
    virtual ~PlatformMonitor() = default;

    // The windowing system's number for this monitor, stable while the monitor stays connected.
    virtual std::uint32_t id() const = 0;
    // A name for people, such as the model the monitor reports.
    virtual Answer<std::string> friendly_name() const = 0;
    // The windowing system's own name, such as "DP-1".
    virtual Answer<std::string> name() const = 0;
    // Position and size on the desktop, in pixels.
    virtual Answer<std::int32_t> x() const = 0;
    virtual Answer<std::int32_t> y() const = 0;
    virtual Answer<std::uint32_t> width() const = 0;
    virtual Answer<std::uint32_t> height() const = 0;
    virtual Answer<bool> is_primary() const = 0;
    // The monitor's current picture as packed RGBA.
    virtual Answer<Image> capture_image() const = 0;
    // The same picture written into `image`, reusing its pixel buffer where the platform can.
    virtual Answer<void> capture_into(Image& image) const {
        auto captured = capture_image();
        if (!captured) return std::unexpected(std::move(captured.error()));
        image = std::move(*captured);
        return {};
    }
    // Brings `kept`, which holds what the previous call left in it, up to date and says where it
    // changed, waiting up to `wait` for a change when there is none (see
    // ScreenSource::capture_changes); by default a full capture at once that says everything.
    virtual Answer<Damage> capture_changes(KeptImage& kept, std::chrono::milliseconds wait) const {
        (void)wait;
        if (auto captured = capture_into(kept.own()); !captured) {
            return std::unexpected(std::move(captured.error()));
        }
        return Damage{};
    }
};

using MonitorList = std::vector<std::unique_ptr<PlatformMonitor>>;

class Platform {
  public:
    virtual ~Platform() = default;

    // Every monitor in the windowing system's own order.
    virtual Answer<MonitorList> monitors() const = 0;
    // How many changes of the monitor layout the platform has noticed so far, or nothing when it
    // cannot notice them. A listing taken before this number last moved is still accurate, so a
    // caller may keep using its monitors instead of listing them again on every call.
    virtual std::optional<std::uint64_t> changes() const { return std::nullopt; }
};

// The X server named by DISPLAY: RandR monitors, images through MIT-SHM or GetImage.
std::unique_ptr<Platform> x11_platform();
// The Wayland compositor named by WAYLAND_DISPLAY: outputs described by xdg-output, images
// through wlr-screencopy.
std::unique_ptr<Platform> wayland_platform();
// The picture streams of a desktop portal session (GNOME, KDE), read through PipeWire; one monitor
// per stream.
std::unique_ptr<Platform> portal_platform(std::shared_ptr<portal::Session> session);
// Which of them the running session uses is decided in capture/desktop.hpp.

}  // namespace capture::system
