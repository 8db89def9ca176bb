// A scripted screen source for host-session tests, and the images it shows.
//
// The test keeps a FakeScreenScript and hands make_fake_screen(script) to the code under test,
// which owns the source from then on; both sides share the script, so the test can change the
// monitors and images, inject failures and hold captures while the source is in use on another
// thread. The script also records what the source was asked: how many captures started and
// whether the source is still alive.
//
// Default: one primary monitor "Fake" of 128x96 at (0, 0) showing a solid grey image.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/source.hpp"

namespace velto_test {

// One monitor of the fake: what `monitors` lists and where it lies.
struct FakeMonitor {
    proto::messages::MonitorInfo info;
    proto::messages::Geometry geometry;
};

// A monitor description of the given size at (x, 0).
FakeMonitor fake_monitor(std::string name, std::uint32_t width, std::uint32_t height,
                         std::int32_t x = 0, bool primary = false);

// An image of one colour.
capture::Image solid_image(std::uint32_t width, std::uint32_t height, std::uint32_t rgba);

// An image of random bytes from `seed`: no tile compresses and every tile differs from any other
// seed's.
capture::Image noise_image(std::uint32_t width, std::uint32_t height, std::uint64_t seed);

// A solid image with a 16x16 square whose position moves with `step`, so consecutive steps differ.
capture::Image moving_image(std::uint32_t width, std::uint32_t height, std::uint64_t step);

class FakeScreenScript {
  public:
    // Makes the image of the monitor at `index` for the capture numbered `number` (from 1).
    using Painter = std::function<capture::Image(std::size_t index, std::uint64_t number)>;

    FakeScreenScript();

    // Replaces the monitor list; monitors without an image of their own show a solid image of
    // their size.
    void set_monitors(std::vector<FakeMonitor> monitors);
    // Fixes the image that captures of monitor `index` return.
    void set_image(std::size_t index, capture::Image image);
    // Paints every capture instead of returning fixed images (none: back to fixed images).
    void set_painter(Painter painter);
    // Makes `monitors` fail with `error` from now on (none: succeed again).
    void fail_monitors(std::optional<capture::CaptureError> error);
    // Makes `capture` fail with `error` from now on (none: succeed again).
    void fail_captures(std::optional<capture::CaptureError> error);
    // Makes `capture` throw, as a source that fails abnormally would.
    void throw_on_capture(bool on);

    // Captures that start from now on wait at a gate until release(); they read their image
    // only after passing it.
    void hold();
    void release();
    // Waits until a capture waits at the gate; false when none did within `limit`.
    bool wait_held_capture(std::chrono::milliseconds limit);
    // Waits until at least `count` captures have started; false when fewer did within `limit`.
    bool wait_captures_started(std::uint64_t count, std::chrono::milliseconds limit);

    std::uint64_t captures_started() const;
    // False once the source made from this script has been destroyed.
    bool source_alive() const;

  private:
    friend class FakeScreen;

    std::expected<std::vector<proto::messages::MonitorInfo>, capture::CaptureError> monitors();
    std::expected<proto::messages::Geometry, capture::CaptureError> geometry(std::size_t index);
    std::expected<capture::Image, capture::CaptureError> capture(std::size_t index);
    // The same into `image`, whose buffer is reused for fixed images.
    std::expected<void, capture::CaptureError> capture_into(std::size_t index,
                                                            capture::Image& image);
    void set_alive(bool alive);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FakeMonitor> monitors_;
    std::vector<std::optional<capture::Image>> images_;
    Painter painter_;
    std::optional<capture::CaptureError> monitors_error_;
    std::optional<capture::CaptureError> capture_error_;
    bool throw_on_capture_ = false;
    bool held_ = false;
    std::size_t waiting_at_gate_ = 0;
    std::uint64_t started_ = 0;
    bool alive_ = false;
};

// A screen source that follows `script`.
std::unique_ptr<capture::ScreenSource> make_fake_screen(std::shared_ptr<FakeScreenScript> script);

}  // namespace velto_test
