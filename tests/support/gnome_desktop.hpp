// The headless GNOME Wayland desktop that scripts/with-desktop starts when VELTO_DESKTOP_GNOME=1
// asks for it (tests get one through velto_on_gnome_desktop): where its compositor, session bus
// and runtime directory are, the environment a program needs to live on it, and input from the
// person at that computer (mutter's own remote-desktop API, no portal, no dialog). Holds only
// names; the desktop belongs to the script.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto_test {

struct GnomeDesktop {
    // mutter's Wayland socket (an absolute path), the desktop's session bus address and its
    // XDG_RUNTIME_DIR (where pipewire's socket is).
    std::string wayland_display;
    std::string bus;
    std::string runtime_dir;

    // WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR entries for a child process
    // (ChildProcess's extra_env), so that it lives on this desktop and nowhere else; GTK
    // programs also get GDK_BACKEND=wayland.
    std::vector<std::string> environment() const;

    // Sends the actions of tests/support/mutter_input.py ("move:X,Y", "click:1", "scroll:0,1",
    // "key:Tab", ...) as the person at the desktop; true once all were sent.
    bool local_input(const std::vector<std::string>& actions) const;
};

// The desktop named by VELTO_TEST_GNOME_*, or nothing when this test runs without one.
std::optional<GnomeDesktop> gnome_desktop();

}  // namespace velto_test
