// Waiting for a Wayland compositor without trusting it to answer: the event loops of the
// connections that capture/desktop.cpp and the wlroots input sink keep, each bounded in time.
// Stateless helpers on a display the caller owns.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <functional>

namespace capture::wayland {

enum class Waited {
    Done,
    // The connection failed (wl_display_get_error says why).
    Failed,
    TimedOut,
};

// Dispatches the events of `display` until `done` holds, the connection fails or `limit` passes.
Waited dispatch_until(wl_display* display, const std::function<bool()>& done,
                      std::chrono::milliseconds limit);

// Sends what is queued and waits until the compositor has handled it, within `limit`.
Waited roundtrip(wl_display* display, std::chrono::milliseconds limit);

// Reads and dispatches the events that have arrived, without waiting; false when the connection
// failed.
bool dispatch_arrived(wl_display* display);

}  // namespace capture::wayland
