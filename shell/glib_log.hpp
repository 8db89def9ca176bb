// Routes GLib's log messages (GLib, GTK, GDK, WebKit's UI side) into the
// application's structured log under the target "glib::<domain>", so they pass
// the same filter as the application's own events. Installed once by the shell
// before GTK starts; later calls do nothing.
#pragma once

namespace shell {

void route_glib_log();

}  // namespace shell
