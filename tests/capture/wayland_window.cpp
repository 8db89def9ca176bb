/*
 * Puts a toplevel window with a known pixel pattern on a Wayland compositor and repaints parts of
 * it on request. `open` connects, binds the globals, waits for the first configure, fills
 * `picture`, attaches it, then waits until the surface has entered an output and a later frame is
 * done. `paint` edits `picture`, copies it into a new buffer and waits for another frame. The
 * listeners run while `open` or `paint` dispatches events and record what happened in the shared
 * `State`, whose flags `dispatch_until` tests.
 */
#include "tests/capture/wayland_window.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "capture/pixels.hpp"
#include "tests/capture/x11_desk.hpp"
#include "xdg-shell-client-protocol.h"

namespace capture::testing {

// The listeners keep a raw pointer to this object, so its address must not change while the
// connection is open. Only the `unique_ptr` that owns it is moved, from `open` into the window.
struct PatternWindow::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shell_surface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    // What the window shows, as XRGB8888 rows of `picture_width` pixels. Its size is the one of
    // the first configure; later ones (the tiled size) leave it as it is.
    std::vector<std::uint8_t> picture;
    std::int32_t picture_width = 0;
    std::int32_t picture_height = 0;
    std::vector<wl_output*> outputs;
    // The size from the latest toplevel configure, which may differ from the picture's size once
    // the window is tiled.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Set by the listeners and tested by `dispatch_until`. `configured` and `entered` stay true
    // once set, while `shown` is reset by `paint` before it waits again.
    bool configured = false;
    bool entered = false;
    bool shown = false;

    // Goes from dependent objects to the ones they were made from: the shell role before its
    // surface, the surfaces before `wm_base`, and the connection last, because destroying a proxy
    // needs a live display. The null checks let `open` return early with only some of the members
    // created.
    ~State() {
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        if (toplevel != nullptr) xdg_toplevel_destroy(toplevel);
        if (shell_surface != nullptr) xdg_surface_destroy(shell_surface);
        if (surface != nullptr) wl_surface_destroy(surface);
        if (wm_base != nullptr) xdg_wm_base_destroy(wm_base);
        for (wl_output* output : outputs) wl_output_destroy(output);
        if (shm != nullptr) wl_shm_destroy(shm);
        if (compositor != nullptr) wl_compositor_destroy(compositor);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (display != nullptr) wl_display_disconnect(display);
    }
};

namespace {

// Binds globals as the compositor announces them, first during the roundtrip in `open`. A global
// that is not offered leaves its field null, which is how `open` notices that one is missing.
const wl_registry_listener registry_listener = {
    .global =
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
           std::uint32_t) {
            auto* state = static_cast<PatternWindow::State*>(data);
            const std::string_view offered = interface;
            if (offered == wl_compositor_interface.name) {
                state->compositor = static_cast<wl_compositor*>(
                    wl_registry_bind(registry, name, &wl_compositor_interface, 4));
            } else if (offered == wl_shm_interface.name) {
                state->shm =
                    static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            } else if (offered == wl_output_interface.name) {
                // Surfaces only report entering outputs that the client has bound.
                state->outputs.push_back(static_cast<wl_output*>(
                    wl_registry_bind(registry, name, &wl_output_interface, 1)));
            } else if (offered == xdg_wm_base_interface.name) {
                state->wm_base = static_cast<xdg_wm_base*>(
                    wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
            }
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

// Without the pong, the compositor may treat the window as unresponsive.
const xdg_wm_base_listener wm_base_listener = {
    .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

const xdg_surface_listener shell_surface_listener = {
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) {
            auto* state = static_cast<PatternWindow::State*>(data);
            // The acknowledgement must come before the commit that answers this configure. That
            // commit is the one below or, for the first configure, the one in `open` that attaches
            // the first buffer.
            xdg_surface_ack_configure(surface, serial);
            // Later configures (the tiled size) are answered with the same picture.
            if (state->configured) wl_surface_commit(state->surface);
            // The toplevel's own configure arrives before this event, so `width` and `height` are
            // already set when `open` sees the flag.
            state->configured = true;
        },
};

const xdg_toplevel_listener toplevel_listener = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
            auto* state = static_cast<PatternWindow::State*>(data);
            state->width = width;
            state->height = height;
        },
    .close = [](void*, xdg_toplevel*) {},
    .configure_bounds = [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_surface_listener surface_listener = {
    .enter = [](void* data, wl_surface*,
                wl_output*) { static_cast<PatternWindow::State*>(data)->entered = true; },
    .leave = [](void*, wl_surface*, wl_output*) {},
};

// A frame callback fires once, so the handler destroys it after noting the frame; another wait
// needs a new callback.
const wl_callback_listener frame_listener = {
    .done =
        [](void* data, wl_callback* callback, std::uint32_t) {
            static_cast<PatternWindow::State*>(data)->shown = true;
            wl_callback_destroy(callback);
        },
};

// Runs the event loop until `done` holds, and returns false on a connection error or when the
// rounds run out. An idle round sleeps for up to 10 ms and 501 rounds are allowed, so a silent
// compositor is given up on after about 5 seconds. Busy rounds are shorter, so the limit counts
// rounds and not time.
template <class Done>
bool dispatch_until(wl_display* display, Done done) {
    for (int rounds = 0; !done(); ++rounds) {
        if (rounds > 500) return false;
        // Requests wait in a client-side buffer; unless they are sent first, the compositor has
        // nothing to answer.
        wl_display_flush(display);
        pollfd ready{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
        // Events already read from the socket do not make it readable again, so they are handled
        // before the poll, and `done` is tested again to avoid a needless sleep.
        if (wl_display_dispatch_pending(display) < 0) return false;
        if (done()) break;
        if (poll(&ready, 1, 10) < 0) return false;
        // Dispatching only when there is data to read keeps this call from blocking past the round
        // limit.
        if ((ready.revents & POLLIN) != 0 && wl_display_dispatch(display) < 0) return false;
    }
    return true;
}

// A buffer holding the window's picture.
std::expected<wl_buffer*, std::string> make_buffer(const PatternWindow::State& state) {
    // Four bytes per pixel without row padding, matching the layout of `picture`: 640 × 480 gives
    // a stride of 2560 and a size of 1228800 bytes. The casts come first so that the products are
    // computed as `size_t`.
    const std::size_t stride = std::size_t(state.picture_width) * 4;
    const std::size_t size = stride * std::size_t(state.picture_height);
    auto memory = pixels::SharedBuffer::create(size);
    if (!memory) return std::unexpected(memory.error());
    // The shared buffer is mapped read-only here; a second, writable mapping fills it.
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd(), 0);
    if (pixels == MAP_FAILED) return std::unexpected("cannot map the window's buffer");
    std::memcpy(pixels, state.picture.data(), size);
    munmap(pixels, size);
    // libwayland duplicates the descriptor when it queues the request, so `memory` may go out of
    // scope before the request is sent.
    wl_shm_pool* pool =
        wl_shm_create_pool(state.shm, memory->fd(), static_cast<std::int32_t>(size));
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, state.picture_width, state.picture_height,
                                  static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive in the compositor, so the pool object is not needed
    // any longer.
    wl_shm_pool_destroy(pool);
    return buffer;
}

}  // namespace

std::expected<void, std::string> PatternWindow::paint(std::int32_t x, std::int32_t y,
                                                      std::int32_t width, std::int32_t height,
                                                      std::array<std::uint8_t, 4> rgba) {
    State& state = *state_;
    // The loops clip the rectangle to the picture, so parts outside it are skipped: x = -10 with
    // width 30 fills columns 0 to 19.
    for (std::int32_t row = std::max(y, 0); row < std::min(y + height, state.picture_height);
         ++row) {
        for (std::int32_t column = std::max(x, 0);
             column < std::min(x + width, state.picture_width); ++column) {
            std::uint8_t* out =
                &state.picture[(std::size_t(row) * std::size_t(state.picture_width) +
                                std::size_t(column)) *
                               4];
            // XRGB8888 is a little-endian 32-bit word, so the bytes lie in memory as blue, green,
            // red and an unused one. The alpha in `rgba` is ignored.
            out[0] = rgba[2];
            out[1] = rgba[1];
            out[2] = rgba[0];
            out[3] = 0xFF;
        }
    }
    // Made before the old buffer is destroyed, so on failure the window still has a valid one. The
    // change stays in `picture` and appears with the next successful painting.
    auto buffer = make_buffer(state);
    if (!buffer) return std::unexpected(buffer.error());
    // The shown buffer may go before the compositor releases it, as its memory is never written
    // again (each painting has a buffer of its own).
    wl_buffer_destroy(state.buffer);
    state.buffer = *buffer;
    // Still true from `open` or an earlier painting; without the reset the wait below would end at
    // once.
    state.shown = false;
    wl_surface_attach(state.surface, state.buffer, 0, 0);
    wl_surface_damage(state.surface, x, y, width, height);
    // The frame request belongs to the surface state that the next commit applies, so it has to
    // come before that commit to report on this painting.
    wl_callback_add_listener(wl_surface_frame(state.surface), &frame_listener, &state);
    wl_surface_commit(state.surface);
    State* raw = &state;
    if (!dispatch_until(state.display, [raw] { return raw->shown; })) {
        return std::unexpected("the painting was never shown");
    }
    return {};
}

PatternWindow::PatternWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the header only declares `State`, and `unique_ptr` needs the complete type
// to delete it.
PatternWindow::~PatternWindow() = default;

std::expected<std::unique_ptr<PatternWindow>, std::string> PatternWindow::open() {
    auto state = std::make_unique<State>();
    state->display = wl_display_connect(nullptr);
    if (state->display == nullptr) return std::unexpected("cannot connect to the compositor");
    state->registry = wl_display_get_registry(state->display);
    wl_registry_add_listener(state->registry, &registry_listener, state.get());
    // Waits until the compositor has handled the registry request, so the globals it offers have
    // been announced and bound before the check below.
    wl_display_roundtrip(state->display);
    if (state->compositor == nullptr || state->shm == nullptr || state->wm_base == nullptr) {
        return std::unexpected("the compositor lacks a global the window needs");
    }
    xdg_wm_base_add_listener(state->wm_base, &wm_base_listener, nullptr);
    state->surface = wl_compositor_create_surface(state->compositor);
    wl_surface_add_listener(state->surface, &surface_listener, state.get());
    state->shell_surface = xdg_wm_base_get_xdg_surface(state->wm_base, state->surface);
    xdg_surface_add_listener(state->shell_surface, &shell_surface_listener, state.get());
    state->toplevel = xdg_surface_get_toplevel(state->shell_surface);
    xdg_toplevel_add_listener(state->toplevel, &toplevel_listener, state.get());
    xdg_toplevel_set_title(state->toplevel, "velto capture test");
    // This commit has no buffer on purpose: xdg-shell sends the first configure in response to it,
    // and attaching a buffer before that is a protocol error.
    wl_surface_commit(state->surface);
    State* raw = state.get();
    if (!dispatch_until(state->display, [raw] { return raw->configured; })) {
        return std::unexpected("the window was never configured");
    }
    // A size of zero means that the compositor leaves the choice to the client.
    if (state->width <= 0 || state->height <= 0) {
        state->width = 640;
        state->height = 480;
    }

    // Copied because later configures overwrite `width` and `height`, while `paint` must keep
    // indexing `picture` with the size it was allocated for.
    state->picture_width = state->width;
    state->picture_height = state->height;
    state->picture.resize(std::size_t(state->width) * std::size_t(state->height) * 4);
    for (std::int32_t y = 0; y < state->height; ++y) {
        for (std::int32_t x = 0; x < state->width; ++x) {
            const auto rgba = pattern_pixel(x, y);
            std::uint8_t* out =
                &state->picture[(std::size_t(y) * std::size_t(state->width) + std::size_t(x)) * 4];
            out[0] = rgba[2];
            out[1] = rgba[1];
            out[2] = rgba[0];
            out[3] = 0xFF;
        }
    }
    auto buffer = make_buffer(*state);
    if (!buffer) return std::unexpected(buffer.error());
    state->buffer = *buffer;
    wl_surface_attach(state->surface, state->buffer, 0, 0);
    wl_surface_damage(state->surface, 0, 0, state->width, state->height);
    wl_surface_commit(state->surface);
    // The compositor tells when the window reaches the output; the next frame done after that
    // means it has been drawn there.
    if (!dispatch_until(state->display, [raw] { return raw->entered; })) {
        return std::unexpected("the window never reached the output");
    }
    // Requested only after the surface has entered an output, so that an earlier frame cannot
    // count. The buffer stays attached, and the full damage asks for it to be drawn again.
    wl_callback_add_listener(wl_surface_frame(state->surface), &frame_listener, state.get());
    wl_surface_damage(state->surface, 0, 0, state->width, state->height);
    wl_surface_commit(state->surface);
    if (!dispatch_until(state->display, [raw] { return raw->shown; })) {
        return std::unexpected("the window was never shown");
    }
    // The constructor is private, so `make_unique` cannot call it. Moving the pointer leaves the
    // `State` where the listeners expect it.
    return std::unique_ptr<PatternWindow>(new PatternWindow(std::move(state)));
}

}  // namespace capture::testing
