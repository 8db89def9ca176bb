/*
 * Plays a screen whose monitors, pictures, failures and timing a test sets while other code
 * captures from it. The capturing side gets a thin source that forwards to a shared script, and
 * the test keeps the same script to steer it. One mutex guards the script's state, and one
 * condition variable serves both the gate that holds captures and the test's waits for their
 * progress. A capture is counted first, then passes the gate, then meets the scripted failures,
 * and only then gets a picture: from the painter, else the fixed image, else plain grey.
 */
#include "tests/support/fake_screen.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velto_test {

namespace {

constexpr std::uint32_t DEFAULT_WIDTH = 128;
constexpr std::uint32_t DEFAULT_HEIGHT = 96;
constexpr std::uint32_t GREY = 0x808080FF;
constexpr std::uint32_t SQUARE = 16;

// Fills a rectangle, cut off at the image's right and bottom edges. The colour's highest byte goes
// first in memory, so 0xFF2020FF is stored as FF 20 20 FF whatever the machine's byte order. Rows
// follow each other without padding.
void paint(capture::Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
           std::uint32_t h, std::uint32_t rgba) {
    const std::uint8_t pixel[4] = {
        static_cast<std::uint8_t>(rgba >> 24), static_cast<std::uint8_t>(rgba >> 16),
        static_cast<std::uint8_t>(rgba >> 8), static_cast<std::uint8_t>(rgba)};
    for (std::uint32_t y = y0; y < std::min(y0 + h, image.height); ++y) {
        for (std::uint32_t x = x0; x < std::min(x0 + w, image.width); ++x) {
            std::memcpy(&image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4], pixel,
                        4);
        }
    }
}

// splitmix64: fast, and good enough that LZ4 finds nothing to shorten.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

FakeMonitor fake_monitor(std::string name, std::uint32_t width, std::uint32_t height,
                         std::int32_t x, bool primary) {
    return FakeMonitor{
        .info = {.name = std::move(name), .width = width, .height = height, .primary = primary},
        .geometry = {.x = x, .y = 0, .width = width, .height = height}};
}

capture::Image solid_image(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
    capture::Image image{.width = width,
                         .height = height,
                         .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    paint(image, 0, 0, width, height, rgba);
    return image;
}

// The same size and seed give the same pixels again, alpha bytes included. Each word fills two
// pixels; an odd pixel count leaves four bytes for the second loop, as in a 3x1 image: 12 bytes,
// one word and four single bytes.
capture::Image noise_image(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    capture::Image image{.width = width,
                         .height = height,
                         .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::uint64_t state = seed;
    std::size_t at = 0;
    for (; at + 8 <= image.pixels.size(); at += 8) {
        const std::uint64_t word = next_random(state);
        std::memcpy(&image.pixels[at], &word, 8);
    }
    for (; at < image.pixels.size(); ++at) {
        image.pixels[at] = static_cast<std::uint8_t>(next_random(state));
    }
    return image;
}

capture::Image moving_image(std::uint32_t width, std::uint32_t height, std::uint64_t step) {
    capture::Image image = solid_image(width, height, GREY);
    // At least one column and row, so that an image smaller than the square does not lead to a
    // division by zero below; paint() cuts the square to fit.
    const std::uint32_t columns = std::max<std::uint32_t>(1, width / SQUARE);
    const std::uint32_t rows = std::max<std::uint32_t>(1, height / SQUARE);
    // The square walks row by row and starts over after the last cell. At 128x96 there are 8
    // columns and 6 rows: step 10 is column 2 of row 1, at (32, 16), and step 48 is back at (0,
    // 0).
    const std::uint64_t cell = step % (std::uint64_t{columns} * rows);
    paint(image, static_cast<std::uint32_t>(cell % columns) * SQUARE,
          static_cast<std::uint32_t>(cell / columns) * SQUARE, SQUARE, SQUARE, 0xFF2020FF);
    return image;
}

FakeScreenScript::FakeScreenScript()
    : monitors_{fake_monitor("Fake", DEFAULT_WIDTH, DEFAULT_HEIGHT, 0, true)}, images_(1) {}

void FakeScreenScript::set_monitors(std::vector<FakeMonitor> monitors) {
    const std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    // The image list only grows, so set_image() may come before set_monitors(), and an image
    // outlasts a change of monitors. Slots without an image stay empty and fall back to grey.
    images_.resize(std::max(images_.size(), monitors_.size()));
}

void FakeScreenScript::set_image(std::size_t index, capture::Image image) {
    const std::lock_guard lock(mutex_);
    images_.resize(std::max(images_.size(), index + 1));
    images_[index] = std::move(image);
}

void FakeScreenScript::set_painter(Painter painter) {
    const std::lock_guard lock(mutex_);
    painter_ = std::move(painter);
}

void FakeScreenScript::fail_monitors(std::optional<capture::CaptureError> error) {
    const std::lock_guard lock(mutex_);
    monitors_error_ = std::move(error);
}

void FakeScreenScript::fail_captures(std::optional<capture::CaptureError> error) {
    const std::lock_guard lock(mutex_);
    capture_error_ = std::move(error);
}

void FakeScreenScript::throw_on_capture(bool on) {
    const std::lock_guard lock(mutex_);
    throw_on_capture_ = on;
}

void FakeScreenScript::hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeScreenScript::release() {
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Wakes everyone, since captures at the gate and waiting tests share this condition variable,
    // each with its own predicate.
    changed_.notify_all();
}

bool FakeScreenScript::wait_held_capture(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return waiting_at_gate_ > 0; });
}

bool FakeScreenScript::wait_captures_started(std::uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The count runs from the script's creation, not from this call: to wait for one more capture,
    // read captures_started() first and pass that value plus one.
    return changed_.wait_for(lock, limit, [this, count] { return started_ >= count; });
}

std::uint64_t FakeScreenScript::captures_started() const {
    const std::lock_guard lock(mutex_);
    return started_;
}

bool FakeScreenScript::source_alive() const {
    const std::lock_guard lock(mutex_);
    return alive_;
}

void FakeScreenScript::set_alive(bool alive) {
    const std::lock_guard lock(mutex_);
    alive_ = alive;
}

std::expected<std::vector<proto::messages::MonitorInfo>, capture::CaptureError>
FakeScreenScript::monitors() {
    const std::lock_guard lock(mutex_);
    if (monitors_error_) return std::unexpected(*monitors_error_);
    // An empty monitor list is reported as an error, so a successful result has at least one
    // entry.
    if (monitors_.empty()) return std::unexpected(capture::CaptureError::no_monitor(0));
    std::vector<proto::messages::MonitorInfo> listed;
    for (const FakeMonitor& monitor : monitors_) listed.push_back(monitor.info);
    return listed;
}

std::expected<proto::messages::Geometry, capture::CaptureError> FakeScreenScript::geometry(
    std::size_t index) {
    const std::lock_guard lock(mutex_);
    if (index >= monitors_.size()) return std::unexpected(capture::CaptureError::no_monitor(index));
    return monitors_[index].geometry;
}

std::expected<capture::Image, capture::CaptureError> FakeScreenScript::capture(std::size_t index) {
    capture::Image image;
    if (auto captured = capture_into(index, image); !captured) {
        return std::unexpected(std::move(captured.error()));
    }
    return image;
}

std::expected<void, capture::CaptureError> FakeScreenScript::capture_into(std::size_t index,
                                                                          capture::Image& image) {
    std::unique_lock lock(mutex_);
    // Counted before the gate and the failure checks, so held and failed captures count too. The
    // first capture is number 1, and the painter receives this number.
    const std::uint64_t number = ++started_;
    changed_.notify_all();
    if (held_) {
        ++waiting_at_gate_;
        changed_.notify_all();
        // Waiting gives up the mutex, so the test can change the script while a capture is held.
        // Everything below is read after the release: hold(), fail_captures(), release() makes the
        // held capture fail.
        changed_.wait(lock, [this] { return !held_; });
        --waiting_at_gate_;
    }
    if (throw_on_capture_) throw std::runtime_error("fake screen failed abnormally");
    if (capture_error_) return std::unexpected(*capture_error_);
    if (index >= monitors_.size()) return std::unexpected(capture::CaptureError::no_monitor(index));
    if (painter_) {
        // The painter runs from a copy and without the mutex: it may take long or call the script
        // itself, and a set_painter() meanwhile does not destroy the function being run.
        Painter painter = painter_;
        lock.unlock();
        image = painter(index, number);
        return {};
    }
    if (index < images_.size() && images_[index]) {
        const capture::Image& fixed = *images_[index];
        image.width = fixed.width;
        image.height = fixed.height;
        image.layout = fixed.layout;
        // assign() reuses the caller's buffer when it is large enough, so repeated captures of one
        // size need no new allocation, and the stored image stays as it was.
        image.pixels.assign(fixed.pixels.begin(), fixed.pixels.end());
        return {};
    }
    const auto& geometry = monitors_[index].geometry;
    image = solid_image(geometry.width, geometry.height, GREY);
    return {};
}

// Holds no state but its share of the script, which therefore outlives it: the test can still ask
// source_alive() after the source is destroyed. Copying is off because a copy's destructor would
// mark the source dead while the original is in use.
class FakeScreen final : public capture::ScreenSource {
  public:
    explicit FakeScreen(std::shared_ptr<FakeScreenScript> script) : script_(std::move(script)) {
        script_->set_alive(true);
    }
    ~FakeScreen() override { script_->set_alive(false); }
    FakeScreen(const FakeScreen&) = delete;
    FakeScreen& operator=(const FakeScreen&) = delete;

    std::expected<std::vector<proto::messages::MonitorInfo>, capture::CaptureError> monitors()
        override {
        return script_->monitors();
    }
    std::expected<proto::messages::Geometry, capture::CaptureError> geometry(
        std::size_t index) override {
        return script_->geometry(index);
    }
    std::expected<capture::Image, capture::CaptureError> capture(std::size_t index) override {
        return script_->capture(index);
    }
    std::expected<void, capture::CaptureError> capture_into(std::size_t index,
                                                            capture::Image& image) override {
        return script_->capture_into(index, image);
    }

  private:
    std::shared_ptr<FakeScreenScript> script_;
};

std::unique_ptr<capture::ScreenSource> make_fake_screen(std::shared_ptr<FakeScreenScript> script) {
    return std::make_unique<FakeScreen>(std::move(script));
}

}  // namespace velto_test
