// The system screen source: the monitors of this computer's X11 or Wayland session.
//
// Made by the host's device factory for each host session with `SystemScreen::create`, which
// lists the monitors once; owned by that session behind the `ScreenSource` interface and dropped
// with it. Its only state is the ids of the monitors in the order of the last listing: an index is
// a position in that list. `monitors` lists afresh and replaces the ids; `geometry` and `capture`
// list afresh too, on every call, but only to find the monitor that the index named at the last
// `monitors` call, so an index keeps naming the same physical monitor whatever order the platform
// lists them in now, and a monitor unplugged since is reported as missing. On Wayland every call
// opens its own connection; on X11 the platform keeps one connection and one shared-memory buffer
// for the life of the source, because setting them up again made each capture several times
// slower (see capture/x11_screen.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "capture/platform.hpp"
#include "capture/source.hpp"

namespace capture::system {

class SystemScreen final : public ScreenSource {
  public:
    // The screen source of the running session, with its first listing.
    static std::expected<SystemScreen, CaptureError> create();
    // The same on the given platform.
    static std::expected<SystemScreen, CaptureError> create(std::unique_ptr<Platform> platform);

    std::expected<std::vector<proto::messages::MonitorInfo>, CaptureError> monitors() override;
    std::expected<proto::messages::Geometry, CaptureError> geometry(std::size_t index) override;
    std::expected<Image, CaptureError> capture(std::size_t index) override;
    std::expected<void, CaptureError> capture_into(std::size_t index, Image& image) override;

    // Lists the monitors and makes their ids the meaning of the indexes; on failure the ids stay
    // as they were.
    std::expected<MonitorList, CaptureError> refresh();

    // Ids of the monitors in the order of the last listing.
    const std::vector<std::uint32_t>& ids() const { return ids_; }

  private:
    explicit SystemScreen(std::unique_ptr<Platform> platform) : platform_(std::move(platform)) {}

    // The monitor that `index` named at the last listing, found in a fresh listing. Its listing
    // comes along because the monitor may need the connection the listing holds.
    struct Found {
        MonitorList listing;
        const PlatformMonitor* monitor;
    };
    std::expected<Found, CaptureError> find(std::size_t index) const;

    std::unique_ptr<Platform> platform_;
    std::vector<std::uint32_t> ids_;
};

// The text of a platform failure.
std::string fail(const PlatformError& error);

// Lists the monitors: primary ones first, the others after them, each group in the platform's
// order. A monitor whose primary flag cannot be read counts as not primary. No monitor at all is
// `NoMonitor` 0.
std::expected<MonitorList, CaptureError> all_monitors(const Platform& platform);

}  // namespace capture::system
