#include "capture/system.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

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

std::unique_ptr<Platform> session_platform() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') return wayland_platform();
    return x11_platform();
}

std::expected<SystemScreen, CaptureError> SystemScreen::create() {
    return create(session_platform());
}

std::expected<SystemScreen, CaptureError> SystemScreen::create(std::unique_ptr<Platform> platform) {
    SystemScreen screen(std::move(platform));
    if (auto listed = screen.refresh(); !listed) return std::unexpected(std::move(listed.error()));
    return screen;
}

std::expected<MonitorList, CaptureError> SystemScreen::refresh() {
    auto listed = all_monitors(*platform_);
    if (!listed) return listed;
    ids_.clear();
    for (const auto& monitor : *listed) ids_.push_back(monitor->id());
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

std::expected<SystemScreen::Found, CaptureError> SystemScreen::find(std::size_t index) const {
    if (index >= ids_.size()) return std::unexpected(CaptureError::no_monitor(index));
    const std::uint32_t id = ids_[index];
    auto listed = all_monitors(*platform_);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [id](const auto& monitor) { return monitor->id() == id; });
    if (it == listed->end()) return std::unexpected(CaptureError::no_monitor(index));
    const PlatformMonitor* monitor = it->get();
    return Found{std::move(*listed), monitor};
}

std::expected<proto::messages::Geometry, CaptureError> SystemScreen::geometry(std::size_t index) {
    const auto found = find(index);
    if (!found) return std::unexpected(found.error());
    const PlatformMonitor& monitor = *found->monitor;
    const auto x = monitor.x();
    if (!x) return std::unexpected(CaptureError::system(fail(x.error())));
    const auto y = monitor.y();
    if (!y) return std::unexpected(CaptureError::system(fail(y.error())));
    const auto width = monitor.width();
    if (!width) return std::unexpected(CaptureError::system(fail(width.error())));
    const auto height = monitor.height();
    if (!height) return std::unexpected(CaptureError::system(fail(height.error())));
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
    const auto found = find(index);
    if (!found) return std::unexpected(found.error());
    auto captured = found->monitor->capture_into(image);
    if (!captured) return std::unexpected(CaptureError::system(fail(captured.error())));
    return {};
}

}  // namespace capture::system
