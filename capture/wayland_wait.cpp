/*
 * Each wait runs one cycle: dispatch what is queued, flush requests, poll the socket, then read
 * and dispatch. dispatch_until repeats that cycle against a fixed deadline, roundtrip builds on it
 * with a sync callback, and dispatch_arrived runs it once without blocking.
 */
#include "capture/wayland_wait.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace capture::wayland {

namespace {

// Reads what the socket holds within `timeout_ms` (0: only what is there) and dispatches it.
// Nothing when nothing came; false when the connection failed.
std::optional<bool> read_once(wl_display* display, int timeout_ms) {
    // Preparing fails while events are still queued, so they are dispatched first. Once it
    // succeeds, each path must either read or cancel, or other reading threads would stay blocked.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
    }
    // EAGAIN means the socket is full; the unsent requests stay queued for a later flush.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
    }
    pollfd watched{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
    const int ready = poll(&watched, 1, timeout_ms);
    if (ready <= 0) {
        wl_display_cancel_read(display);
        if (ready < 0 && errno != EINTR) return false;
        return std::nullopt;
    }
    if (wl_display_read_events(display) < 0) return false;
    return wl_display_dispatch_pending(display) >= 0;
}

}  // namespace

Waited dispatch_until(wl_display* display, const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    if (wl_display_dispatch_pending(display) < 0) return Waited::Failed;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        // The cast drops fractions, so 0.9 ms left counts as 0 and times out. Stopping here also
        // keeps negative values from poll, which would wait without end.
        if (left.count() <= 0) return Waited::TimedOut;
        const auto read = read_once(display, static_cast<int>(left.count()));
        if (read && !*read) return Waited::Failed;
    }
    // A handler may have made `done` true just as the connection failed, so the error decides.
    return wl_display_get_error(display) == 0 ? Waited::Done : Waited::Failed;
}

Waited roundtrip(wl_display* display, std::chrono::milliseconds limit) {
    bool synced = false;
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback* callback = wl_display_sync(display);
    if (callback == nullptr) return Waited::Failed;
    wl_callback_add_listener(callback, &listener, &synced);
    const Waited waited = dispatch_until(
        display, [&synced] { return synced; }, limit);
    // Destroyed on timeout too: the listener holds the address of `synced`, which dies with this
    // call.
    wl_callback_destroy(callback);
    return waited;
}

bool dispatch_arrived(wl_display* display) {
    const auto read = read_once(display, 0);
    return (!read || *read) && wl_display_get_error(display) == 0;
}

}  // namespace capture::wayland
