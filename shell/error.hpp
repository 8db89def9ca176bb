// Errors of the window layer: the few ways in which starting the window, a
// page channel or the per-user data directory can fail. Plain values with
// fixed English texts; callers show message() unchanged or wrap it.
#pragma once

#include <string_view>

namespace shell {

enum class ShellError {
    // The page that owned a channel is gone or was reloaded, so nothing it sent can arrive.
    ChannelClosed,
    // Neither XDG_DATA_HOME, HOME nor the user database names a usable home directory.
    NoDataHome,
    // GTK could not open the display, so no window can exist.
    DisplayUnavailable,
    // The web-process extension is missing or others could change it: without it the page
    // cannot call a command, so the window does not open.
    ExtensionRefused,
};

// The fixed text of an error, e.g. "the page channel is closed".
std::string_view message(ShellError error);

}  // namespace shell
