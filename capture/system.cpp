#include "capture/system.hpp"

#include <algorithm>
#include <utility>

#include "capture/desktop.hpp"

namespace capture::system {

namespace {

bool counts_as_primary(const PlatformMonitor& monitor) {
    const Answer<bool> primary = monitor.is_primary();
    return primary.has_value() && *primary;
}

}  // namespace

std::string fail(const PlatformError& error) {
    return error.text;
}

std::expected<MonitorList, CaptureError> all_monitors(const Platform& platform) {
    Answer<MonitorList> listed = platform.monitors();
    if (!listed) return std::unexpected(CaptureError::system(fail(listed.error())));
    if (listed->empty()) return std::unexpected(CaptureError::no_monitor(0));
    std::stable_partition(listed->begin(), listed->end(),
                          [](const auto& monitor) { return counts_as_primary(*monitor); });
    return std::move(*listed);
}

std::expected<SystemScreen, CaptureError> SystemScreen::create() {
    auto choice = desktop::probe();
    if (!choice) return std::unexpected(std::move(choice.error()));
    auto platform = desktop::screen_platform(*choice);
    if (!platform) return std::unexpected(std::move(platform.error()));
    return create(std::move(*platform));
}

std::expected<SystemScreen, CaptureError> SystemScreen::create(std::unique_ptr<Platform> platform) {
    SystemScreen screen(std::move(platform));
    if (auto listed = screen.refresh(); !listed) return std::unexpected(std::move(listed.error()));
    return screen;
}

std::expected<const SystemScreen::Listing*, CaptureError> SystemScreen::list() {
    // Counted before the listing: a change that lands while it is taken makes the next call list
    // again rather than trust a listing that may predate it.
    const std::optional<std::uint64_t> changes = platform_->changes();
    listing_.reset();
    auto listed = all_monitors(*platform_);
    if (!listed) return std::unexpected(std::move(listed.error()));
    listing_ = Listing{std::move(*listed), changes};
    return &*listing_;
}

bool SystemScreen::outdated(const Listing& listing) const {
    if (!listing.changes) return true;
    return platform_->changes() != listing.changes;
}

std::expected<const SystemScreen::Listing*, CaptureError> SystemScreen::current() {
    if (listing_ && !outdated(*listing_)) return &*listing_;
    return list();
}

void SystemScreen::settle() {
    if (listing_ && !listing_->changes) listing_.reset();
}

std::expected<MonitorList, CaptureError> SystemScreen::refresh() {
    // The caller gets a listing of its own; the kept one is for geometry and capture.
    auto listed = all_monitors(*platform_);
    if (!listed) return listed;
    ids_.clear();
    for (const auto& monitor : *listed) ids_.push_back(monitor->id());
    listing_.reset();
    return listed;
}

std::expected<std::vector<proto::messages::MonitorInfo>, CaptureError> SystemScreen::monitors() {
    auto listed = refresh();
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<proto::messages::MonitorInfo> infos;
    infos.reserve(listed->size());
    for (const auto& monitor : *listed) {
        proto::messages::MonitorInfo info;
        if (auto friendly = monitor->friendly_name()) {
            info.name = std::move(*friendly);
        } else if (auto name = monitor->name()) {
            info.name = std::move(*name);
        }
        const auto width = monitor->width();
        if (!width) return std::unexpected(CaptureError::system(fail(width.error())));
        const auto height = monitor->height();
        if (!height) return std::unexpected(CaptureError::system(fail(height.error())));
        info.width = *width;
        info.height = *height;
        info.primary = counts_as_primary(*monitor);
        infos.push_back(std::move(info));
    }
    return infos;
}

std::expected<const PlatformMonitor*, CaptureError> SystemScreen::find(std::size_t index,
                                                                       bool fresh) {
    if (index >= ids_.size()) return std::unexpected(CaptureError::no_monitor(index));
    const std::uint32_t id = ids_[index];
    auto listing = fresh ? list() : current();
    if (!listing) return std::unexpected(std::move(listing.error()));
    const MonitorList& monitors = (*listing)->monitors;
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [id](const auto& monitor) { return monitor->id() == id; });
    if (it == monitors.end()) return std::unexpected(CaptureError::no_monitor(index));
    return it->get();
}

std::expected<proto::messages::Geometry, CaptureError> SystemScreen::geometry(std::size_t index) {
    // Asked for rarely (when the host describes itself), so always from a fresh listing: no
    // notice of a layout change can still be on its way.
    const auto found = find(index, true);
    if (!found) return std::unexpected(found.error());
    const PlatformMonitor& monitor = **found;
    const auto x = monitor.x();
    if (!x) return std::unexpected(CaptureError::system(fail(x.error())));
    const auto y = monitor.y();
    if (!y) return std::unexpected(CaptureError::system(fail(y.error())));
    const auto width = monitor.width();
    if (!width) return std::unexpected(CaptureError::system(fail(width.error())));
    const auto height = monitor.height();
    if (!height) return std::unexpected(CaptureError::system(fail(height.error())));
    settle();
    return proto::messages::Geometry{.x = *x, .y = *y, .width = *width, .height = *height};
}

std::expected<Image, CaptureError> SystemScreen::capture(std::size_t index) {
    Image image;
    if (auto captured = capture_into(index, image); !captured) {
        return std::unexpected(std::move(captured.error()));
    }
    return image;
}

std::expected<void, CaptureError> SystemScreen::capture_into(std::size_t index, Image& image) {
    auto found = find(index);
    if (!found) return std::unexpected(found.error());
    auto captured = (*found)->capture_into(image);
    if (listing_ && listing_->changes && outdated(*listing_)) {
        // The layout changed before the server took the picture (its notice came in ahead of the
        // picture): the monitor may have moved or gone, so it is looked up and taken again.
        found = find(index);
        if (!found) return std::unexpected(found.error());
        captured = (*found)->capture_into(image);
    }
    settle();
    if (!captured) return std::unexpected(CaptureError::system(fail(captured.error())));
    return {};
}

std::expected<Damage, CaptureError> SystemScreen::capture_changes(std::size_t index,
                                                                  KeptImage& kept,
                                                                  std::chrono::milliseconds wait) {
    auto found = find(index);
    if (!found) return std::unexpected(found.error());
    auto captured = (*found)->capture_changes(kept, wait);
    if (listing_ && listing_->changes && outdated(*listing_)) {
        // As in capture_into. The monitor found again brings the kept image up to date in its own
        // way (it continues only a picture of its own place), and everything may have changed.
        found = find(index);
        if (!found) return std::unexpected(found.error());
        captured = (*found)->capture_changes(kept, {});
        settle();
        if (!captured) return std::unexpected(CaptureError::system(fail(captured.error())));
        return Damage{};
    }
    settle();
    if (!captured) return std::unexpected(CaptureError::system(fail(captured.error())));
    return std::move(*captured);
}

}  // namespace capture::system
