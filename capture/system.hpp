// The system screen source: the monitors of this computer's X11 or Wayland session.
//
// Made by the host's device factory for each host session with `SystemScreen::create`, which
// lists the monitors once; owned by that session behind the `ScreenSource` interface and dropped
// with it. Its state is the ids of the monitors in the order of the last `monitors` call (an index
// is a position in that list) and the last listing itself. `monitors` lists afresh and replaces
// the ids; `geometry` and `capture` look up the monitor that the index named at the last
// `monitors` call, so an index keeps naming the same physical monitor whatever order the platform
// lists them in now, and a monitor unplugged since is reported as missing. `geometry` lists afresh
// every time; `capture` does so only when the platform cannot tell whether the layout changed
// or says it did (X11 through RandR's notices, Wayland through the compositor's output events),
// and otherwise uses the last listing again, which saves a round trip and a list of monitors per
// captured frame. A capture during which the layout changed is taken again from a fresh listing,
// so no picture of a monitor that had moved or gone away is handed out. Both platforms keep one
// connection and their shared-memory buffers for the life of the source, because setting them up
// again made each capture several times slower (see capture/x11_screen.cpp and
// capture/wayland_screen.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform.hpp"
#include "capture/source.hpp"

namespace capture::system {

class SystemScreen final : public ScreenSource {
  public:
    // The screen source of the running session (capture/desktop.hpp decides on which platform),
    // with its first listing.
    static std::expected<SystemScreen, CaptureError> create();
    // The same on the given platform.
    static std::expected<SystemScreen, CaptureError> create(std::unique_ptr<Platform> platform);

    std::expected<std::vector<proto::messages::MonitorInfo>, CaptureError> monitors() override;
    std::expected<proto::messages::Geometry, CaptureError> geometry(std::size_t index) override;
    std::expected<Image, CaptureError> capture(std::size_t index) override;
    std::expected<void, CaptureError> capture_into(std::size_t index, Image& image) override;
    std::expected<Damage, CaptureError> capture_changes(std::size_t index, KeptImage& kept,
                                                        std::chrono::milliseconds wait) override;

    // Lists the monitors and makes their ids the meaning of the indexes; on failure the ids stay
    // as they were.
    std::expected<MonitorList, CaptureError> refresh();

    // Ids of the monitors in the order of the last listing.
    const std::vector<std::uint32_t>& ids() const { return ids_; }

  private:
    explicit SystemScreen(std::unique_ptr<Platform> platform) : platform_(std::move(platform)) {}

    // A listing and the platform's change count from just before it was taken (none when the
    // platform cannot tell).
    struct Listing {
        MonitorList monitors;
        std::optional<std::uint64_t> changes;
    };

    // Lists the monitors and keeps the listing, whose monitors may need the connection it holds.
    std::expected<const Listing*, CaptureError> list();
    // The kept listing while the platform says it is still accurate, a fresh one otherwise.
    std::expected<const Listing*, CaptureError> current();
    // Whether the platform has noticed a layout change since `listing` was taken; always true
    // when it cannot tell.
    bool outdated(const Listing& listing) const;
    // The monitor that `index` named at the last `monitors` call, in the current listing or, when
    // `fresh`, in a new one.
    std::expected<const PlatformMonitor*, CaptureError> find(std::size_t index, bool fresh = false);
    // Lets go of a listing that cannot be reused, and with it the connection it holds.
    void settle();

    std::unique_ptr<Platform> platform_;
    std::vector<std::uint32_t> ids_;
    std::optional<Listing> listing_;
};

// The text of a platform failure.
std::string fail(const PlatformError& error);

// Lists the monitors: primary ones first, the others after them, each group in the platform's
// order. A monitor whose primary flag cannot be read counts as not primary. No monitor at all is
// `NoMonitor` 0.
std::expected<MonitorList, CaptureError> all_monitors(const Platform& platform);

}  // namespace capture::system
