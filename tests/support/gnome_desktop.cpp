/*
 * Turns the three VELTO_TEST_GNOME_* variables into a GnomeDesktop and runs an input-sending child
 * process in that desktop's environment.
 */
#include "tests/support/gnome_desktop.hpp"

#include <cstdlib>

#include "tests/support/child_process.hpp"

namespace velto_test {

std::vector<std::string> GnomeDesktop::environment() const {
    return {"WAYLAND_DISPLAY=" + wayland_display, "DBUS_SESSION_BUS_ADDRESS=" + bus,
            "XDG_RUNTIME_DIR=" + runtime_dir, "GDK_BACKEND=wayland"};
}

bool GnomeDesktop::local_input(const std::vector<std::string>& actions) const {
    ChildProcess sender(VELTO_MUTTER_INPUT, actions, environment());
    // Success needs both the "done" line and exit status 0; wait_exit() stands first below so that
    // it runs even when the line never came.
    const bool sent =
        sender.wait_line([](const std::string& line) { return line == "done"; }).has_value();
    return sender.wait_exit() == 0 && sent;
}

std::optional<GnomeDesktop> gnome_desktop() {
    const char* display = std::getenv("VELTO_TEST_GNOME_WAYLAND_DISPLAY");
    const char* bus = std::getenv("VELTO_TEST_GNOME_BUS");
    const char* runtime_dir = std::getenv("VELTO_TEST_GNOME_RUNTIME_DIR");
    // One missing variable is enough for nullopt; an empty one counts as set.
    if (display == nullptr || bus == nullptr || runtime_dir == nullptr) return std::nullopt;
    return GnomeDesktop{display, bus, runtime_dir};
}

}  // namespace velto_test
