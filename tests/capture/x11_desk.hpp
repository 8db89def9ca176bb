// Test helpers for the X server that scripts/with-desktop starts: RandR monitors made and removed
// by a test, a known picture drawn onto the root window, and a private X server when a test needs
// one with other extensions.
//
// `TestMonitors` owns its own connection and removes every monitor it added when it is dropped,
// so a failing test leaves the shared display as it found it. Monitor names should be unique per
// test (add the process id) because the display outlives the test.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "capture/x11.hpp"

namespace capture::testing {

class TestMonitors {
  public:
    static std::expected<TestMonitors, std::string> open();

    TestMonitors(TestMonitors&&) = default;
    TestMonitors& operator=(TestMonitors&&) = default;
    ~TestMonitors();

    // Adds a monitor without outputs covering the given part of the root window. The server
    // refuses to replace a monitor of the same name.
    std::expected<void, std::string> add(const std::string& name, bool primary, std::int16_t x,
                                         std::int16_t y, std::uint16_t width, std::uint16_t height);
    std::expected<void, std::string> remove(const std::string& name);

    xcb_connection_t* connection() const { return display_.connection.get(); }
    xcb_window_t root() const { return display_.screen->root; }

  private:
    explicit TestMonitors(x11::Display display) : display_(std::move(display)) {}
    std::expected<xcb_atom_t, std::string> atom(const std::string& name) const;

    x11::Display display_;
    std::vector<std::string> added_;
};

// The colour of the test picture at desktop pixel (x, y), as R, G, B, A. Each channel follows its
// own rule, so swapped channels, wrong offsets and wrong row strides all show.
std::array<std::uint8_t, 4> pattern_pixel(std::int32_t x, std::int32_t y);

// Draws the test picture onto the root window over the given rectangle.
std::expected<void, std::string> draw_pattern(xcb_connection_t* connection, xcb_window_t root,
                                              std::int16_t x, std::int16_t y, std::uint16_t width,
                                              std::uint16_t height);

// A private Xvfb on a free display number, stopped by its process id when dropped.
class PrivateXServer {
  public:
    // Starts Xvfb with the given extra arguments and one screen of width × height.
    static std::expected<PrivateXServer, std::string> start(std::vector<std::string> arguments,
                                                            int width, int height);
    PrivateXServer(PrivateXServer&& other) noexcept;
    PrivateXServer& operator=(PrivateXServer&&) = delete;
    ~PrivateXServer();

    // ":N"
    const std::string& display() const { return display_; }

  private:
    PrivateXServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace capture::testing
