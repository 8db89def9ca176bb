// The test desktop's Wayland compositor is really up: a client connects to
// the socket in VELTO_TEST_WAYLAND_DISPLAY and sees an output with its mode.
#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// What the listener learns about one output. Its address is handed to libwayland as listener data,
// so it must not move while events can arrive.
struct Output {
    wl_output* proxy = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool current = false;
};

// Holds the outputs through pointers, so that a growing vector moves the pointers and not the
// Output objects that listeners refer to.
struct Globals {
    std::vector<std::unique_ptr<Output>> outputs;
};

void on_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {}

// A compositor may announce several modes for an output; only the one flagged as current is kept,
// and `current` stays false if none is.
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t) {
    auto* output = static_cast<Output*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        output->width = width;
        output->height = height;
        output->current = true;
    }
}

// Empty handlers are still needed: libwayland aborts when an event arrives whose listener entry is
// null.
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, std::int32_t) {}
void on_name(void*, wl_output*, const char*) {}
void on_description(void*, wl_output*, const char*) {}

// The entries are positional and follow the order of the events in the wl_output protocol.
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done,
                                            on_scale,    on_name, on_description};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    if (std::strcmp(interface, wl_output_interface.name) != 0) {
        return;
    }
    auto* globals = static_cast<Globals*>(data);
    auto output = std::make_unique<Output>();
    // Binding above the announced version is a protocol error, hence the minimum: an offer of 4
    // binds 2, an offer of 1 binds 1.
    output->proxy = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    // Added before control returns to the dispatcher, so the mode events that answer the bind find
    // their handler.
    wl_output_add_listener(output->proxy, &kOutputListener, output.get());
    globals->outputs.push_back(std::move(output));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

TEST(WaylandDisplay, ListsAnOutputWithItsMode) {
    const char* socket = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
    ASSERT_NE(socket, nullptr) << "no Wayland compositor: run under scripts/with-desktop";
    const std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> display(
        wl_display_connect(socket), &wl_display_disconnect);
    ASSERT_NE(display, nullptr) << "cannot connect to " << socket;

    Globals globals;
    wl_registry* registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    // The first round trip announces the globals, the second their output modes.
    ASSERT_NE(wl_display_roundtrip(display.get()), -1);
    ASSERT_NE(wl_display_roundtrip(display.get()), -1);

    EXPECT_FALSE(globals.outputs.empty()) << "the compositor announces no wl_output";
    for (const auto& output : globals.outputs) {
        EXPECT_TRUE(output->current);
        EXPECT_GT(output->width, 0);
        EXPECT_GT(output->height, 0);
        // Proxies must go before the connection they belong to, which closes when `display` leaves
        // the scope.
        wl_output_destroy(output->proxy);
    }
    wl_registry_destroy(registry);
}

}  // namespace
