// The Wayland platform of the system screen source: outputs described by xdg-output, captured
// through wlr-screencopy into shared-memory buffers.
//
// The platform keeps one connection to the compositor from one listing to the next, and on it the
// shared-memory buffer the compositor copies into, as long as the output keeps its size and
// format: a fresh connection and buffer for every capture cost the compositor and us a setup and
// a page fault per 4 KiB each time. A connection that broke is replaced on the next listing. The
// compositor's announcements of outputs that come, go or change are counted (`changes`), so that
// callers list the outputs again only after one. Where the compositor can wait for damage
// (screencopy version 2), a capture into a kept image asks it to copy only once something has
// changed since its previous such copy, converts only the rectangles it reports and says that
// those are all that changed; a capture that gives up waiting leaves the copy with the compositor
// for the next one. The first capture, another output or size, captures that do not wait, and
// compositors without damage copy the whole output and say that everything may have changed.

#include <fmt/format.h>
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/pixels.hpp"
#include "capture/platform.hpp"
#include "capture/wayland_proxy.hpp"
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

using wayland::Destroy;
using wayland::Proxy;

struct ReleaseOutput {
    void operator()(wl_output* output) const {
        if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
            wl_output_release(output);
        } else {
            wl_output_destroy(output);
        }
    }
};

// What the compositor told about one output. Shared by the session and the monitors listed from
// it, so that a monitor outlives the output's removal and then reports it gone.
struct Output {
    std::uint32_t global = 0;
    std::unique_ptr<wl_output, ReleaseOutput> output;
    Proxy<zxdg_output_v1, zxdg_output_v1_destroy> xdg;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> mode;
    // The compositor removed the output.
    bool gone = false;
    // Moved by every completed change of the output's details; the session counts them.
    std::uint64_t* changes = nullptr;
};

template <class T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface& kind, std::uint32_t offered,
        std::uint32_t highest) {
    return static_cast<T*>(wl_registry_bind(registry, name, &kind, std::min(offered, highest)));
}

void count_change(void* data) {
    auto* out = static_cast<Output*>(data);
    if (out->changes != nullptr) ++*out->changes;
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
    .done = [](void* data, wl_output*) { count_change(data); },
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
    .done = [](void* data, zxdg_output_v1*) { count_change(data); },
    .name = [](void* data, zxdg_output_v1*,
               const char* name) { static_cast<Output*>(data)->name = name; },
    .description =
        [](void* data, zxdg_output_v1*, const char* description) {
            static_cast<Output*>(data)->description = description;
        },
};

// The buffer the compositor copies an output into, with the layout it was made for.
struct Target {
    pixels::SharedBuffer memory;
    Proxy<wl_buffer, wl_buffer_destroy> buffer;
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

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
    // The rectangles the compositor reported as changed, in the buffer's rows.
    std::vector<Area> damage;
};

// A screen-copy frame with the state its events fill (kept in place, as the events point at it).
struct Frame {
    Proxy<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy> proxy;
    std::unique_ptr<Copy> copy;
    std::uint32_t output = 0;
};

// One connection to the compositor with the globals a capture needs, kept by the platform and
// shared with the monitors listed from it; the last of them closes it. Members are declared so
// that every proxy goes before the display. Its calls are serialised by its mutex.
class Session {
  public:
    static Answer<std::shared_ptr<Session>> connect();

    // Whether the connection has failed; a session that has is of no further use.
    bool broken() const { return wl_display_get_error(display_.get()) != 0; }
    // The outputs as the compositor describes them now (one round trip).
    Answer<std::vector<std::shared_ptr<Output>>> outputs();
    // How many outputs came, went or changed since the connection was made, counting the events
    // that have arrived by now.
    std::uint64_t changes();
    // The whole picture of the output into `image`, which is not the kept one.
    Answer<void> capture(const Output& output, Image& image);
    // Brings `kept` up to date with the output and says where it changed; see
    // PlatformMonitor::capture_changes.
    Answer<Damage> capture_changes(const Output& output, Image& kept,
                                   std::chrono::milliseconds wait);

    // The registry's announcement of a global; binds the ones a capture needs.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
    static void global_remove(void* data, wl_registry* registry, std::uint32_t name);

  private:
    Session() = default;

    // Dispatches events until `done` holds, the connection fails or `limit` passes; nothing when
    // the limit passed.
    template <class Done>
    Answer<bool> dispatch_until(Done done, std::chrono::milliseconds limit = answer_limit);
    Answer<void> roundtrip();
    std::string connection_error() const;
    void watch(Output& out);
    // Makes `target` a buffer of the layout `copy` describes, reusing the one there is.
    Answer<void> prepare_target(std::optional<Target>& target, const Copy& copy);
    // A new frame of the output, described.
    Answer<Frame> describe(const Output& output);
    // A whole copy of the output (frame described, not yet copied) into `image`.
    Answer<void> copy_whole(Frame& frame, Image& image);
    // Lets go of the pending copy; one still waiting spoils copies with damage for good.
    void drop_pending() {
        if (pending_ && !pending_->copy->ready && !pending_->copy->failed) damage_spoilt_ = true;
        pending_.reset();
    }
    // Converts the rectangles a copy with damage reported into `kept`; the areas written.
    std::vector<Area> apply_damage(const Frame& frame, Image& kept) const;

    std::mutex mutex_;
    std::unique_ptr<wl_display, Destroy<wl_display_disconnect>> display_;
    Proxy<wl_registry, wl_registry_destroy> registry_;
    Proxy<wl_shm, wl_shm_destroy> shm_;
    Proxy<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> xdg_manager_;
    Proxy<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy> screencopy_;
    std::vector<std::shared_ptr<Output>> outputs_;
    // The buffers of whole copies and of copies with damage, kept from one copy to the next.
    std::optional<Target> whole_target_;
    std::optional<Target> damage_target_;
    // A copy with damage asked for and not finished yet: the compositor is waiting for a change.
    // It is left waiting when a capture gives up, and taken by the next one, because this
    // compositor answers no later copy with damage on the connection once such a copy has been
    // abandoned.
    std::optional<Frame> pending_;
    // A copy with damage was abandoned (another output was captured meanwhile): from then on,
    // only whole copies.
    bool damage_spoilt_ = false;
    // The output (by global) and size of the picture the kept image holds. The compositor's
    // damage is relative to its last copy with damage, which the kept image holds or predates.
    std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> kept_;
    // Outputs added, removed or changed after the first description.
    std::uint64_t changes_ = 0;
    bool described_ = false;
};

void Session::watch(Output& out) {
    wl_output_add_listener(out.output.get(), &output_listener, &out);
    if (xdg_manager_) {
        out.xdg.reset(zxdg_output_manager_v1_get_xdg_output(xdg_manager_.get(), out.output.get()));
        zxdg_output_v1_add_listener(out.xdg.get(), &xdg_output_listener, &out);
    }
}

void Session::global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* session = static_cast<Session*>(data);
    const std::string_view offered = interface;
    if (offered == wl_output_interface.name) {
        auto out = std::make_shared<Output>();
        out->global = name;
        out->output.reset(bind<wl_output>(registry, name, wl_output_interface, version, 4));
        if (session->described_) {
            // An output plugged in later: described by its own events, counted as a change.
            out->changes = &session->changes_;
            session->watch(*out);
            ++session->changes_;
        }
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

void Session::global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* session = static_cast<Session*>(data);
    const auto it = std::find_if(session->outputs_.begin(), session->outputs_.end(),
                                 [name](const auto& out) { return out->global == name; });
    if (it == session->outputs_.end()) return;
    (*it)->gone = true;
    (*it)->changes = nullptr;
    session->outputs_.erase(it);
    ++session->changes_;
}

const wl_registry_listener registry_listener = {
    .global = &Session::global,
    .global_remove = &Session::global_remove,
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
    for (auto& out : session->outputs_) session->watch(*out);
    // The outputs' own events and their xdg-output details; changes count from then on.
    if (auto synced = session->roundtrip(); !synced) return std::unexpected(synced.error());
    for (auto& out : session->outputs_) out->changes = &session->changes_;
    session->described_ = true;
    return session;
}

Answer<std::vector<std::shared_ptr<Output>>> Session::outputs() {
    const std::lock_guard lock(mutex_);
    if (auto synced = roundtrip(); !synced) return std::unexpected(synced.error());
    return outputs_;
}

std::uint64_t Session::changes() {
    const std::lock_guard lock(mutex_);
    // Whatever has arrived is taken, without waiting for more.
    wl_display* display = display_.get();
    if (wl_display_prepare_read(display) == 0) {
        pollfd ready{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, 0) > 0) {
            (void)wl_display_read_events(display);
        } else {
            wl_display_cancel_read(display);
        }
    }
    (void)wl_display_dispatch_pending(display);
    return changes_;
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
Answer<bool> Session::dispatch_until(Done done, std::chrono::milliseconds limit) {
    wl_display* display = display_.get();
    const auto deadline = std::chrono::steady_clock::now() + limit;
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
            if (polled == 0) return false;
            if (errno == EINTR) continue;
            return failure(
                fmt::format("waiting for the compositor failed: {}", std::strerror(errno)));
        }
        if (wl_display_read_events(display) < 0) return failure(connection_error());
        if (wl_display_dispatch_pending(display) < 0) return failure(connection_error());
    }
    return true;
}

Answer<void> Session::roundtrip() {
    bool synced = false;
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    const Proxy<wl_callback, wl_callback_destroy> callback(wl_display_sync(display_.get()));
    wl_callback_add_listener(callback.get(), &listener, &synced);
    auto answered = dispatch_until([&] { return synced; });
    if (!answered) return std::unexpected(answered.error());
    if (!*answered) return failure("the Wayland compositor did not answer");
    return {};
}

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
    .damage =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
           std::uint32_t width, std::uint32_t height) {
            static_cast<Copy*>(data)->damage.push_back(Area{x, y, width, height});
        },
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {},
    .buffer_done = [](void* data,
                      zwlr_screencopy_frame_v1*) { static_cast<Copy*>(data)->described = true; },
};

Answer<void> Session::prepare_target(std::optional<Target>& target, const Copy& copy) {
    if (target && target->format == *copy.format && target->width == copy.width &&
        target->height == copy.height && target->stride == copy.stride) {
        return {};
    }
    target.reset();
    const auto fits = pixels::shared_picture_size(copy.width, copy.height, copy.stride);
    if (!fits) return failure("the compositor described an unusable buffer");
    auto memory = pixels::SharedBuffer::create(*fits);
    if (!memory) return failure(std::move(memory.error()));
    const Proxy<wl_shm_pool, wl_shm_pool_destroy> pool(
        wl_shm_create_pool(shm_.get(), memory->fd(), static_cast<std::int32_t>(*fits)));
    Proxy<wl_buffer, wl_buffer_destroy> buffer(
        wl_shm_pool_create_buffer(pool.get(), 0, static_cast<std::int32_t>(copy.width),
                                  static_cast<std::int32_t>(copy.height),
                                  static_cast<std::int32_t>(copy.stride), *copy.format));
    target = Target{.memory = std::move(*memory),
                    .buffer = std::move(buffer),
                    .format = *copy.format,
                    .width = copy.width,
                    .height = copy.height,
                    .stride = copy.stride};
    return {};
}

Answer<Frame> Session::describe(const Output& output) {
    Frame frame{.proxy = {}, .copy = std::make_unique<Copy>(), .output = output.global};
    frame.proxy.reset(
        zwlr_screencopy_manager_v1_capture_output(screencopy_.get(), 0, output.output.get()));
    zwlr_screencopy_frame_v1_add_listener(frame.proxy.get(), &copy_listener, frame.copy.get());
    const Copy& copy = *frame.copy;
    auto described = dispatch_until([&] { return copy.described || copy.failed; });
    if (!described) return std::unexpected(described.error());
    if (!*described) return failure("the Wayland compositor did not answer");
    if (copy.failed) return failure("the compositor could not copy the output");
    if (!copy.format) return failure("the compositor offers no shared-memory format we can read");
    return frame;
}

pixels::Order order_of(std::uint32_t format) {
    return format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888
               ? pixels::Order::Rgbx
               : pixels::Order::Bgrx;
}

Answer<void> Session::copy_whole(Frame& frame, Image& image) {
    const Copy& copy = *frame.copy;
    if (auto prepared = prepare_target(whole_target_, copy); !prepared) {
        return std::unexpected(prepared.error());
    }
    zwlr_screencopy_frame_v1_copy(frame.proxy.get(), whole_target_->buffer.get());
    auto copied = dispatch_until([&] { return copy.ready || copy.failed; });
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) return failure("the Wayland compositor did not answer");
    if (copy.failed) return failure("the compositor could not copy the output");
    image.width = copy.width;
    image.height = copy.height;
    image.layout = Layout::Rgba;
    image.pixels.resize(std::size_t{copy.width} * copy.height * 4);
    pixels::rows_to_rgba(whole_target_->memory.data(), copy.stride, copy.width, copy.height,
                         order_of(*copy.format), copy.y_invert, image.pixels.data());
    return {};
}

std::vector<Area> Session::apply_damage(const Frame& frame, Image& kept) const {
    const Copy& copy = *frame.copy;
    const pixels::Order order = order_of(*copy.format);
    std::vector<Area> areas;
    for (const Area& reported : copy.damage) {
        // Clipped to the picture; a bottom-up buffer's rows count from the picture's bottom.
        if (reported.x >= copy.width || reported.y >= copy.height) continue;
        const std::uint32_t w = std::min(reported.w, copy.width - reported.x);
        const std::uint32_t h = std::min(reported.h, copy.height - reported.y);
        if (w == 0 || h == 0) continue;
        const std::uint32_t top = copy.y_invert ? copy.height - reported.y - h : reported.y;
        pixels::rows_to_rgba(damage_target_->memory.data() + std::size_t{reported.y} * copy.stride +
                                 std::size_t{reported.x} * 4,
                             copy.stride, w, h, order, copy.y_invert,
                             kept.pixels.data() + (std::size_t{top} * copy.width + reported.x) * 4,
                             std::size_t{copy.width} * 4);
        areas.push_back(Area{reported.x, top, w, h});
    }
    return areas;
}

Answer<void> Session::capture(const Output& output, Image& image) {
    const std::lock_guard lock(mutex_);
    if (output.gone) return failure("the output is gone");
    auto frame = describe(output);
    if (!frame) return std::unexpected(frame.error());
    return copy_whole(*frame, image);
}

Answer<Damage> Session::capture_changes(const Output& output, Image& kept,
                                        std::chrono::milliseconds wait) {
    const std::lock_guard lock(mutex_);
    if (output.gone) return failure("the output is gone");
    const auto holds = [&](std::uint32_t width, std::uint32_t height) {
        return kept_ == std::tuple(output.global, width, height) && kept.width == width &&
               kept.height == height && kept.pixels.size() == std::size_t{width} * height * 4;
    };
    if (pending_ && (pending_->output != output.global ||
                     !holds(pending_->copy->width, pending_->copy->height))) {
        // A copy that cannot continue this picture (another output, the kept image replaced).
        drop_pending();
    }
    const bool may_wait = wait.count() > 0 && !damage_spoilt_ &&
                          zwlr_screencopy_manager_v1_get_version(screencopy_.get()) >=
                              ZWLR_SCREENCOPY_FRAME_V1_COPY_WITH_DAMAGE_SINCE_VERSION;
    if (may_wait && !pending_) {
        auto frame = describe(output);
        if (!frame) return std::unexpected(frame.error());
        const Copy& copy = *frame->copy;
        if (holds(copy.width, copy.height)) {
            if (auto prepared = prepare_target(damage_target_, copy); !prepared) {
                return std::unexpected(prepared.error());
            }
            zwlr_screencopy_frame_v1_copy_with_damage(frame->proxy.get(),
                                                      damage_target_->buffer.get());
            pending_ = std::move(*frame);
        } else {
            // Another size: a whole copy on this frame, which has copied nothing yet.
            kept_.reset();
            if (auto copied = copy_whole(*frame, kept); !copied) {
                return std::unexpected(copied.error());
            }
            kept_ = std::tuple(output.global, kept.width, kept.height);
            return Damage{};
        }
    }
    if (may_wait) {
        const Copy& copy = *pending_->copy;
        auto copied = dispatch_until([&] { return copy.ready || copy.failed; }, wait);
        if (!copied) return std::unexpected(copied.error());
        if (!*copied) return Damage{.everything = false, .areas = {}};  // nothing changed yet
        if (!copy.failed) {
            Damage damage{.everything = false, .areas = apply_damage(*pending_, kept)};
            pending_.reset();
            return damage;
        }
        pending_.reset();  // the output changed meanwhile: a whole copy follows
    }
    auto frame = describe(output);
    if (!frame) return std::unexpected(frame.error());
    kept_.reset();
    if (auto copied = copy_whole(*frame, kept); !copied) return std::unexpected(copied.error());
    kept_ = std::tuple(output.global, kept.width, kept.height);
    // A copy with damage that finished before this one only reported what this one holds too.
    if (pending_ && (pending_->copy->ready || pending_->copy->failed)) pending_.reset();
    return Damage{};
}

class WaylandMonitor final : public PlatformMonitor {
  public:
    WaylandMonitor(std::shared_ptr<Session> session, std::shared_ptr<const Output> output)
        : session_(std::move(session)), output_(std::move(output)) {}

    // The output's global name, which the compositor keeps for as long as the output exists.
    std::uint32_t id() const override { return output_->global; }
    Answer<std::string> friendly_name() const override {
        if (!output_->description) return failure("the output has no description");
        return *output_->description;
    }
    Answer<std::string> name() const override {
        if (!output_->name) return failure("the output has no name");
        return *output_->name;
    }
    Answer<std::int32_t> x() const override { return output_->x; }
    Answer<std::int32_t> y() const override { return output_->y; }
    Answer<std::uint32_t> width() const override {
        if (!output_->mode) return failure("the output has no current mode");
        return static_cast<std::uint32_t>(output_->mode->first);
    }
    Answer<std::uint32_t> height() const override {
        if (!output_->mode) return failure("the output has no current mode");
        return static_cast<std::uint32_t>(output_->mode->second);
    }
    // Wayland has no primary output.
    Answer<bool> is_primary() const override { return false; }
    Answer<Image> capture_image() const override {
        Image image;
        if (auto captured = capture_into(image); !captured) {
            return std::unexpected(std::move(captured.error()));
        }
        return image;
    }
    Answer<void> capture_into(Image& image) const override {
        return session_->capture(*output_, image);
    }
    // The compositor's buffers are copied (and converted) into an image of the kept one's own:
    // the compositor reuses them for its next copies.
    Answer<Damage> capture_changes(KeptImage& kept, std::chrono::milliseconds wait) const override {
        return session_->capture_changes(*output_, kept.own(), wait);
    }

  private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<const Output> output_;
};

class WaylandPlatform final : public Platform {
  public:
    Answer<MonitorList> monitors() const override {
        const std::lock_guard lock(mutex_);
        // A connection found broken is replaced once: the compositor may have restarted since.
        for (int attempt = 0;; ++attempt) {
            if (!session_ || session_->broken()) {
                auto session = Session::connect();
                if (!session) return std::unexpected(std::move(session.error()));
                session_ = std::move(*session);
                // Another connection starts its own count.
                base_ = next_base_;
            }
            auto outputs = session_->outputs();
            if (!outputs) {
                if (attempt == 0 && session_->broken()) continue;
                return std::unexpected(std::move(outputs.error()));
            }
            MonitorList monitors;
            for (auto& output : *outputs) {
                monitors.push_back(std::make_unique<WaylandMonitor>(session_, output));
            }
            return monitors;
        }
    }

    std::optional<std::uint64_t> changes() const override {
        const std::lock_guard lock(mutex_);
        if (!session_ || session_->broken()) {
            // Never the same twice: a listing is needed, which opens a new connection.
            return ++next_base_;
        }
        const std::uint64_t count = base_ + session_->changes();
        next_base_ = std::max(next_base_, count + 1);
        return count;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<Session> session_;
    // Counts of earlier connections, so that a new one never repeats a count already handed out.
    mutable std::uint64_t base_ = 0;
    mutable std::uint64_t next_base_ = 0;
};

}  // namespace

std::unique_ptr<Platform> wayland_platform() {
    return std::make_unique<WaylandPlatform>();
}

}  // namespace capture::system
