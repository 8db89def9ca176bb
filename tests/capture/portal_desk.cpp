/*
 * Turns a test desktop's bus address into session options, kills whichever process owns the
 * portal's bus name, and runs a separate dbus-daemon in a temporary directory. Both waits, for the
 * killed process to vanish and for the daemon's socket to appear, poll for about five seconds
 * before giving up. The directory holds the daemon's configuration and socket, so it is filled
 * before the daemon starts and removed after the daemon object is destroyed.
 */
#include "tests/capture/portal_desk.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace capture::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

capture::portal::Options portal_options(const velto_test::GnomeDesktop& desktop,
                                        capture::portal::Kind kind) {
    capture::portal::Options options;
    options.kind = kind;
    options.bus_address = desktop.bus;
    return options;
}

bool stop_portal(const velto_test::GnomeDesktop& desktop) {
    GError* error = nullptr;
    // Message bus mode performs the Hello handshake, without which the daemon would not answer the
    // call below.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        desktop.bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (answer == nullptr) {
        g_error_free(error);
        return false;
    }
    std::uint32_t pid = 0;
    g_variant_get(answer, "(u)", &pid);
    g_variant_unref(answer);
    // A pid of 0 would make kill signal the test's own process group.
    if (pid == 0 || kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
    for (int i = 0; i < 50; ++i) {
        // Signal 0 delivers nothing and only checks whether the pid still exists; 50 rounds of 100
        // ms make 5 s.
        if (kill(static_cast<pid_t>(pid), 0) != 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::expected<PrivateBus, std::string> PrivateBus::start() {
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "velto-bus-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the real path is known only after this call.
    if (mkdtemp(dir_template.data()) == nullptr) return std::unexpected("no temporary directory");
    const std::filesystem::path dir = dir_template;
    // No service directories: nothing is started on demand, so no portal can appear.
    std::ofstream(dir / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
           "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
           "own=\"*\"/></policy></busconfig>\n";
    PrivateBus bus(std::make_unique<velto_test::ChildProcess>(
                       "/usr/bin/dbus-daemon",
                       std::vector<std::string>{"--nofork", "--nopidfile",
                                                "--config-file=" + (dir / "bus.conf").string()}),
                   dir);
    for (int i = 0; i < 100 && !std::filesystem::exists(dir / "bus"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // Returning here destroys bus, which also drops the daemon and removes the directory.
    if (!std::filesystem::exists(dir / "bus")) return std::unexpected("dbus-daemon did not listen");
    return bus;
}

PrivateBus::~PrivateBus() {
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace capture::testing
