// Which kind of desktop session this computer runs, and so how a host session captures its screen
// and injects the viewer's input: the one place that decides both.
//
// The rule:
//   - No WAYLAND_DISPLAY: an X11 session. X11 capture, XTest input.
//   - A Wayland compositor that offers wlr-screencopy (sway and other wlroots compositors):
//     wlr-screencopy capture; input through the compositor's virtual pointer and virtual keyboard
//     when it offers both, and no input otherwise (the session runs view-only).
//   - Any other Wayland session (GNOME, KDE): the desktop portals, for the screen and the input.
// A Wayland session never falls back to capturing Xwayland or to XTest: both see only the
// windows of Xwayland, so the picture would be black and the input would reach nothing else.
//
// `choose` is the rule itself, on what the session offers; `probe` looks at the running session
// once (WAYLAND_DISPLAY, then the compositor's globals over a connection of its own that it closes
// again) and applies the rule. The device factory probes once per host session and opens the
// screen and the input the choice names. No state.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "capture/error.hpp"
#include "capture/platform.hpp"

namespace capture::desktop {

enum class Screen {
    X11,
    Wlroots,
    Portal,
};

enum class Input {
    XTest,
    Wlroots,
    Portal,
    // The session cannot inject input: it runs view-only.
    None,
};

struct Choice {
    Screen screen = Screen::X11;
    Input input = Input::XTest;
    bool operator==(const Choice&) const = default;
};

// What a Wayland compositor offers of the globals the choice depends on.
struct Offers {
    bool screencopy = false;
    bool virtual_pointer = false;
    bool virtual_keyboard = false;
};

// The rule above: `wayland` is what the compositor offers, nothing for an X11 session.
Choice choose(const std::optional<Offers>& wayland);

// The choice for the running session. Fails when WAYLAND_DISPLAY names a compositor that cannot be
// reached or does not answer in time.
std::expected<Choice, CaptureError> probe();

// The screen platform the choice names. The portal screen is a portal session of its own, which
// asks the person at the computer (the device factory opens the portals itself, to keep the
// person's grant); without a portal it fails with the portal's text.
std::expected<std::unique_ptr<system::Platform>, CaptureError> screen_platform(
    const Choice& choice);

}  // namespace capture::desktop
