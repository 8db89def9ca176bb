// The Wayland platform of the system screen source: outputs described by xdg-output, captured
// through wlr-screencopy into shared-memory buffers.

#include <fmt/format.h>
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "capture/pixels.hpp"
#include "capture/platform.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace capture::system {

namespace {

// How long a listing or a copy may wait for the compositor before it counts as failed; a
// compositor that never answers must not hold the capture forever.
constexpr std::chrono::milliseconds answer_limit{5000};

std::unexpected<PlatformError> failure(std::string text) {
    return std::unexpected(PlatformError{std::move(text)});
}

template <auto destroy>
struct Destroy {
    template <class T>
    void operator()(T* proxy) const {
        destroy(proxy);
    }
};
template <class T, auto destroy>
using Proxy = std::unique_ptr<T, Destroy<destroy>>;

struct ReleaseOutput {
    void operator()(wl_output* output) const {
        if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
            wl_output_release(output);
        } else {
            wl_output_destroy(output);
        }
    }
};

// What the compositor told about one output.
struct Output {
    std::uint32_t global = 0;
    std::unique_ptr<wl_output, ReleaseOutput> output;
    Proxy<zxdg_output_v1, zxdg_output_v1_destroy> xdg;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> mode;
};

template <class T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface& kind, std::uint32_t offered,
        std::uint32_t highest) {
    return static_cast<T*>(wl_registry_bind(registry, name, &kind, std::min(offered, highest)));
}

const wl_output_listener output_listener = {
    .geometry =
        [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
           std::int32_t, const char*, const char*, std::int32_t) {
            // xdg-output's logical position, when it comes, overrides this one.
            auto* out = static_cast<Output*>(data);
            if (!out->xdg) {
                out->x = x;
                out->y = y;
            }
        },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t) {
            if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
                static_cast<Output*>(data)->mode = std::pair(width, height);
            }
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
    .name =
        [](void* data, wl_output*, const char* name) {
            auto* out = static_cast<Output*>(data);
            if (!out->name) out->name = name;
        },
    .description =
        [](void* data, wl_output*, const char* description) {
            auto* out = static_cast<Output*>(data);
            if (!out->description) out->description = description;
        },
};

const zxdg_output_v1_listener xdg_output_listener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
            auto* out = static_cast<Output*>(data);
            out->x = x;
            out->y = y;
        },
    .logical_size = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*,
               const char* name) { static_cast<Output*>(data)->name = name; },
    .description =
        [](void* data, zxdg_output_v1*, const char* description) {
            static_cast<Output*>(data)->description = description;
        },
};

// One connection to the compositor with the globals a capture needs. Shared by the monitors of
// one listing and closed with the last of them. Members are declared so that every proxy goes
// before the display.
class Session {
  public:
    static Answer<std::shared_ptr<Session>> connect();

    const std::vector<std::unique_ptr<Output>>& outputs() const { return outputs_; }
    // Writes the output's picture into `image`, reusing its buffer.
    Answer<void> capture(const Output& output, Image& image);

    // The registry's announcement of a global; binds the ones a capture needs.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);

  private:
    Session() = default;

    // Dispatches events until `done` holds, the connection fails or the compositor stays silent
    // for too long.
    template <class Done>
    Answer<void> dispatch_until(Done done);
    Answer<void> roundtrip();
    std::string connection_error() const;

    std::unique_ptr<wl_display, Destroy<wl_display_disconnect>> display_;
    Proxy<wl_registry, wl_registry_destroy> registry_;
    Proxy<wl_shm, wl_shm_destroy> shm_;
    Proxy<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> xdg_manager_;
    Proxy<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy> screencopy_;
    std::vector<std::unique_ptr<Output>> outputs_;
};

void Session::global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* session = static_cast<Session*>(data);
    const std::string_view offered = interface;
    if (offered == wl_output_interface.name) {
        auto out = std::make_unique<Output>();
        out->global = name;
        out->output.reset(bind<wl_output>(registry, name, wl_output_interface, version, 4));
        wl_output_add_listener(out->output.get(), &output_listener, out.get());
        session->outputs_.push_back(std::move(out));
    } else if (offered == wl_shm_interface.name) {
        session->shm_.reset(bind<wl_shm>(registry, name, wl_shm_interface, version, 1));
    } else if (offered == zxdg_output_manager_v1_interface.name) {
        session->xdg_manager_.reset(bind<zxdg_output_manager_v1>(
            registry, name, zxdg_output_manager_v1_interface, version, 3));
    } else if (offered == zwlr_screencopy_manager_v1_interface.name) {
        session->screencopy_.reset(bind<zwlr_screencopy_manager_v1>(
            registry, name, zwlr_screencopy_manager_v1_interface, version, 3));
    }
}

const wl_registry_listener registry_listener = {
    .global = &Session::global,
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

Answer<std::shared_ptr<Session>> Session::connect() {
    std::shared_ptr<Session> session(new Session());
    session->display_.reset(wl_display_connect(nullptr));
    if (!session->display_) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        return failure(fmt::format("cannot connect to the Wayland display \"{}\": {}",
                                   name == nullptr ? "" : name, std::strerror(errno)));
    }
    session->registry_.reset(wl_display_get_registry(session->display_.get()));
    wl_registry_add_listener(session->registry_.get(), &registry_listener, session.get());
    if (auto synced = session->roundtrip(); !synced) return std::unexpected(synced.error());
    if (!session->screencopy_) return failure("the compositor offers no wlr-screencopy");
    if (!session->shm_) return failure("the compositor offers no shared memory");
    if (session->xdg_manager_) {
        for (auto& out : session->outputs_) {
            out->xdg.reset(zxdg_output_manager_v1_get_xdg_output(session->xdg_manager_.get(),
                                                                 out->output.get()));
            zxdg_output_v1_add_listener(out->xdg.get(), &xdg_output_listener, out.get());
        }
    }
    // The outputs' own events and their xdg-output details.
    if (auto synced = session->roundtrip(); !synced) return std::unexpected(synced.error());
    return session;
}

std::string Session::connection_error() const {
    wl_display* display = display_.get();
    const int error = wl_display_get_error(display);
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        return fmt::format("Wayland protocol error {} on {}", code,
                           interface == nullptr ? "an unknown object" : interface->name);
    }
    return fmt::format("the Wayland connection failed: {}",
                       std::strerror(error != 0 ? error : EIO));
}

template <class Done>
Answer<void> Session::dispatch_until(Done done) {
    wl_display* display = display_.get();
    const auto deadline = std::chrono::steady_clock::now() + answer_limit;
    while (!done()) {
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return failure(connection_error());
            continue;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return failure(connection_error());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
        const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled <= 0) {
            wl_display_cancel_read(display);
            if (polled == 0) return failure("the Wayland compositor did not answer");
            if (errno == EINTR) continue;
            return failure(
                fmt::format("waiting for the compositor failed: {}", std::strerror(errno)));
        }
        if (wl_display_read_events(display) < 0) return failure(connection_error());
        if (wl_display_dispatch_pending(display) < 0) return failure(connection_error());
    }
    return {};
}

Answer<void> Session::roundtrip() {
    bool synced = false;
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    const Proxy<wl_callback, wl_callback_destroy> callback(wl_display_sync(display_.get()));
    wl_callback_add_listener(callback.get(), &listener, &synced);
    return dispatch_until([&] { return synced; });
}

// The state of one screen-copy frame, filled by its events.
struct Copy {
    std::optional<std::uint32_t> format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool described = false;
    bool ready = false;
    bool failed = false;
    bool y_invert = false;
};

bool known_format(std::uint32_t format) {
    return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 ||
           format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
}

const zwlr_screencopy_frame_v1_listener copy_listener = {
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t width,
           std::uint32_t height, std::uint32_t stride) {
            auto* copy = static_cast<Copy*>(data);
            if (!copy->format && known_format(format)) {
                copy->format = format;
                copy->width = width;
                copy->height = height;
                copy->stride = stride;
            }
            // Before version 3 this one event is the whole description.
            if (zwlr_screencopy_frame_v1_get_version(frame) < 3) copy->described = true;
        },
    .flags =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
            static_cast<Copy*>(data)->y_invert =
                (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
        },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                std::uint32_t) { static_cast<Copy*>(data)->ready = true; },
    .failed = [](void* data,
                 zwlr_screencopy_frame_v1*) { static_cast<Copy*>(data)->failed = true; },
    .damage = [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {},
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {},
    .buffer_done = [](void* data,
                      zwlr_screencopy_frame_v1*) { static_cast<Copy*>(data)->described = true; },
};

Answer<void> Session::capture(const Output& output, Image& image) {
    Copy copy;
    const Proxy<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy> frame(
        zwlr_screencopy_manager_v1_capture_output(screencopy_.get(), 0, output.output.get()));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &copy_listener, &copy);
    if (auto described = dispatch_until([&] { return copy.described || copy.failed; });
        !described) {
        return std::unexpected(described.error());
    }
    if (copy.failed) return failure("the compositor could not copy the output");
    if (!copy.format) return failure("the compositor offers no shared-memory format we can read");
    const auto fits = pixels::shared_picture_size(copy.width, copy.height, copy.stride);
    if (!fits) return failure("the compositor described an unusable buffer");

    const std::size_t size = *fits;
    auto memory = pixels::SharedBuffer::create(size);
    if (!memory) return failure(std::move(memory.error()));
    Proxy<wl_shm_pool, wl_shm_pool_destroy> pool(
        wl_shm_create_pool(shm_.get(), memory->fd(), static_cast<std::int32_t>(size)));
    const Proxy<wl_buffer, wl_buffer_destroy> buffer(
        wl_shm_pool_create_buffer(pool.get(), 0, static_cast<std::int32_t>(copy.width),
                                  static_cast<std::int32_t>(copy.height),
                                  static_cast<std::int32_t>(copy.stride), *copy.format));
    pool.reset();
    zwlr_screencopy_frame_v1_copy(frame.get(), buffer.get());
    if (auto copied = dispatch_until([&] { return copy.ready || copy.failed; }); !copied) {
        return std::unexpected(copied.error());
    }
    if (copy.failed) return failure("the compositor could not copy the output");

    const bool red_first =
        *copy.format == WL_SHM_FORMAT_XBGR8888 || *copy.format == WL_SHM_FORMAT_ABGR8888;
    image.width = copy.width;
    image.height = copy.height;
    image.pixels.resize(std::size_t{copy.width} * copy.height * 4);
    pixels::rows_to_rgba(memory->data(), copy.stride, copy.width, copy.height,
                         red_first ? pixels::Order::Rgbx : pixels::Order::Bgrx, copy.y_invert,
                         image.pixels.data());
    return {};
}

class WaylandMonitor final : public PlatformMonitor {
  public:
    WaylandMonitor(std::shared_ptr<Session> session, const Output& output)
        : session_(std::move(session)), output_(output) {}

    // The output's global name, which the compositor keeps for as long as the output exists.
    std::uint32_t id() const override { return output_.global; }
    Answer<std::string> friendly_name() const override {
        if (!output_.description) return failure("the output has no description");
        return *output_.description;
    }
    Answer<std::string> name() const override {
        if (!output_.name) return failure("the output has no name");
        return *output_.name;
    }
    Answer<std::int32_t> x() const override { return output_.x; }
    Answer<std::int32_t> y() const override { return output_.y; }
    Answer<std::uint32_t> width() const override {
        if (!output_.mode) return failure("the output has no current mode");
        return static_cast<std::uint32_t>(output_.mode->first);
    }
    Answer<std::uint32_t> height() const override {
        if (!output_.mode) return failure("the output has no current mode");
        return static_cast<std::uint32_t>(output_.mode->second);
    }
    // Wayland has no primary output.
    Answer<bool> is_primary() const override { return false; }
    Answer<Image> capture_image() const override {
        Image image;
        if (auto captured = session_->capture(output_, image); !captured) {
            return std::unexpected(std::move(captured.error()));
        }
        return image;
    }
    Answer<void> capture_into(Image& image) const override {
        return session_->capture(output_, image);
    }

  private:
    std::shared_ptr<Session> session_;
    const Output& output_;
};

class WaylandPlatform final : public Platform {
  public:
    Answer<MonitorList> monitors() const override {
        auto session = Session::connect();
        if (!session) return std::unexpected(std::move(session.error()));
        MonitorList monitors;
        for (const auto& output : (*session)->outputs()) {
            monitors.push_back(std::make_unique<WaylandMonitor>(*session, *output));
        }
        return monitors;
    }
};

}  // namespace

std::unique_ptr<Platform> wayland_platform() {
    return std::make_unique<WaylandPlatform>();
}

}  // namespace capture::system
