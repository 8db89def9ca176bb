/*
 * Reads the environment and, under Wayland, the compositor's list of globals to settle how the
 * screen is captured and input injected. Control runs from probe through list_globals, whose
 * registry callback sets flags in a Listing on the stack, to choose, which depends on nothing but
 * those flags. screen_platform later turns the screen half of a choice into a platform and does
 * not look at the input half. Failures come back as system errors with a text.
 */
#include "capture/desktop.hpp"

#include <fmt/format.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/portal_session.hpp"
#include "capture/wayland_proxy.hpp"
#include "capture/wayland_wait.hpp"

namespace capture::desktop {

namespace {

// How long the compositor has to list its globals; one that never answers must not hold the
// host session forever.
constexpr std::chrono::milliseconds answer_limit{5000};

struct Listing {
    Offers offers;
};

const wl_registry_listener registry_listener = {
    .global =
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
            auto& offers = static_cast<Listing*>(data)->offers;
            const std::string_view name = interface;
            if (name == "zwlr_screencopy_manager_v1") offers.screencopy = true;
            if (name == "zwlr_virtual_pointer_manager_v1") offers.virtual_pointer = true;
            if (name == "zwp_virtual_keyboard_manager_v1") offers.virtual_keyboard = true;
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

using wayland::Destroy;

std::unexpected<CaptureError> failure(std::string text) {
    return std::unexpected(CaptureError::system(std::move(text)));
}

// The compositor's globals, listed over a connection of our own.
std::expected<Offers, CaptureError> list_globals(const char* name) {
    // Declared before the registry and so destroyed after it: the registry proxy has to be gone
    // before its display disconnects.
    const std::unique_ptr<wl_display, Destroy<wl_display_disconnect>> display(
        wl_display_connect(nullptr));
    if (!display) {
        return failure(fmt::format("cannot connect to the Wayland display \"{}\": {}", name,
                                   std::strerror(errno)));
    }
    Listing listing;
    wl_display* d = display.get();
    const std::unique_ptr<wl_registry, Destroy<wl_registry_destroy>> registry(
        wl_display_get_registry(d));
    wl_registry_add_listener(registry.get(), &registry_listener, &listing);
    // Asking for the registry only queues a request; the globals arrive as events, so the listing
    // is filled during this wait.
    const auto waited = wayland::roundtrip(d, answer_limit);
    if (waited == wayland::Waited::TimedOut) {
        return failure("the Wayland compositor did not list its globals in time");
    }
    // A broken connection is not a timeout and shows up here; without this check a partial listing
    // could pass for a compositor that offers little.
    if (const int error = wl_display_get_error(d); error != 0) {
        return failure(fmt::format("the Wayland connection failed: {}", std::strerror(error)));
    }
    return listing.offers;
}

}  // namespace

Choice choose(const std::optional<Offers>& wayland) {
    if (!wayland) return Choice{Screen::X11, Input::XTest};
    if (!wayland->screencopy) return Choice{Screen::Portal, Input::Portal};
    // Both devices or none: a compositor with a virtual pointer but no virtual keyboard gets
    // Input::None, not half the input.
    const bool injects = wayland->virtual_pointer && wayland->virtual_keyboard;
    return Choice{Screen::Wlroots, injects ? Input::Wlroots : Input::None};
}

std::expected<Choice, CaptureError> probe() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as unset, so it selects X11 without trying any
    // connection.
    if (wayland == nullptr || *wayland == '\0') return choose(std::nullopt);
    auto offers = list_globals(wayland);
    if (!offers) return std::unexpected(std::move(offers.error()));
    return choose(*offers);
}

std::expected<std::unique_ptr<system::Platform>, CaptureError> screen_platform(
    const Choice& choice) {
    switch (choice.screen) {
        case Screen::X11:
            return system::x11_platform();
        case Screen::Wlroots:
            return system::wayland_platform();
        case Screen::Portal:
            break;
    }
    // A session of its own, which asks the person at the computer every time.
    auto session = portal::Session::open(portal::Options{});
    if (!session) return failure(std::string(session.error().text));
    return system::portal_platform(std::move(*session));
}

}  // namespace capture::desktop
