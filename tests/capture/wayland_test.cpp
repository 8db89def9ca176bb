// The system screen source on the headless compositor of the test desktop: its output and mode,
// and a capture compared with grim's capture of the same output while a test window shows the
// test picture.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/system.hpp"
#include "tests/capture/wayland_window.hpp"
#include "tests/capture/x11_desk.hpp"

extern char** environ;

namespace capture::system {
namespace {

using namespace std::chrono_literals;

// The output that scripts/with-desktop configures.
constexpr const char* output_name = "HEADLESS-1";

class WaylandScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* socket = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
        ASSERT_NE(socket, nullptr) << "run under scripts/with-desktop";
        setenv("WAYLAND_DISPLAY", socket, 1);
    }
    void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }
};

// Runs a program and waits for it; its exit status, or -1 when it could not start.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A binary PPM with maximum value 255: width, height and RGB bytes.
struct Ppm {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Ppm> read_ppm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    Ppm ppm;
    in >> magic >> ppm.width >> ppm.height >> maximum;
    if (!in || magic != "P6" || maximum != 255) return std::nullopt;
    in.get();
    ppm.rgb.resize(std::size_t{ppm.width} * ppm.height * 3);
    in.read(reinterpret_cast<char*>(ppm.rgb.data()), static_cast<std::streamsize>(ppm.rgb.size()));
    if (!in) return std::nullopt;
    return ppm;
}

// Where the test picture's top-left corner lies in the image, found by its first row.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_pattern(const Image& image) {
    constexpr std::uint32_t probe = 16;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x + probe <= image.width; ++x) {
            bool match = true;
            for (std::uint32_t i = 0; i < probe && match; ++i) {
                const auto want = testing::pattern_pixel(static_cast<std::int32_t>(i), 0);
                const std::uint8_t* got = &image.pixels[(std::size_t{y} * image.width + x + i) * 4];
                match = std::equal(want.begin(), want.end(), got);
            }
            if (match) return std::pair(x, y);
        }
    }
    return std::nullopt;
}

TEST_F(WaylandScreenTest, ListsTheOutputWithItsMode) {
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();

    auto infos = screen->monitors();

    ASSERT_TRUE(infos.has_value()) << infos.error().message();
    ASSERT_EQ(infos->size(), 1U);
    EXPECT_EQ((*infos)[0],
              (proto::messages::MonitorInfo{
                  .name = "Headless output 1", .width = 1280, .height = 720, .primary = false}));
    EXPECT_EQ(screen->geometry(0),
              (proto::messages::Geometry{.x = 0, .y = 0, .width = 1280, .height = 720}));
    EXPECT_EQ(screen->capture(1).error().message(), "no monitor 1");
}

TEST_F(WaylandScreenTest, CaptureMatchesGrimOfTheSameOutput) {
    auto window = testing::PatternWindow::open();
    ASSERT_TRUE(window.has_value()) << window.error();
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();

    auto image = screen->capture(0);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "velto-grim-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    const std::filesystem::path dir = dir_template;
    const auto grim_file = dir / "grim.ppm";
    ASSERT_EQ(run({"grim", "-t", "ppm", "-o", output_name, grim_file.string()}), 0);
    const auto reference = read_ppm(grim_file);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(reference.has_value());

    ASSERT_EQ(image->width, reference->width);
    ASSERT_EQ(image->height, reference->height);
    ASSERT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
    std::size_t differing = 0;
    for (std::size_t p = 0; p < std::size_t{image->width} * image->height; ++p) {
        const std::uint8_t* got = &image->pixels[p * 4];
        const std::uint8_t* want = &reference->rgb[p * 3];
        if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255) {
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0U);

    // The window's picture is there, upright and with its colours in place.
    const auto corner = find_pattern(*image);
    ASSERT_TRUE(corner.has_value()) << "the test picture is not in the capture";
    for (std::uint32_t y = 0; y < 64 && corner->second + y < image->height; ++y) {
        for (std::uint32_t x = 0; x < 64 && corner->first + x < image->width; ++x) {
            const auto want =
                testing::pattern_pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
            const std::uint8_t* got =
                &image
                     ->pixels[(std::size_t{corner->second + y} * image->width + corner->first + x) *
                              4];
            ASSERT_TRUE(std::equal(want.begin(), want.end(), got)) << "at " << x << ", " << y;
        }
    }
}

// A capture of the output on a connection of its own, as a reference.
Image fresh_capture() {
    auto screen = SystemScreen::create();
    if (!screen) {
        ADD_FAILURE() << screen.error().message();
        return {};
    }
    auto image = screen->capture(0);
    if (!image) {
        ADD_FAILURE() << image.error().message();
        return {};
    }
    return std::move(*image);
}

// The picture a kept image shows, as RGBA.
Image rgba(const KeptImage& kept) {
    return pixels::to_rgba(kept.view());
}

// Whether every pixel in which `after` differs from `before` lies inside one of the areas.
bool covered(const Image& before, const Image& after, const std::vector<Area>& areas) {
    for (std::uint32_t y = 0; y < after.height; ++y) {
        for (std::uint32_t x = 0; x < after.width; ++x) {
            const std::size_t at = (std::size_t{y} * after.width + x) * 4;
            if (std::equal(&after.pixels[at], &after.pixels[at + 4], &before.pixels[at])) continue;
            const bool inside = std::any_of(areas.begin(), areas.end(), [&](const Area& a) {
                return x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h;
            });
            if (!inside) return false;
        }
    }
    return true;
}

// One kept image through a series of drawings: after each capture it equals a fresh capture of
// the output, and where the compositor reports damage, everything that changed lies inside it. A
// capture that gave up waiting leaves its copy with the compositor, and the next one takes it.
TEST_F(WaylandScreenTest, CapturesIntoAKeptImageFollowWhatIsDrawn) {
    auto window = testing::PatternWindow::open();
    ASSERT_TRUE(window.has_value()) << window.error();
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    KeptImage kept;
    auto first = screen->capture_changes(0, kept, {});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->everything);
    EXPECT_EQ(rgba(kept), fresh_capture());

    const struct Step {
        const char* what;
        std::optional<std::array<std::int32_t, 4>> paint;
        std::chrono::milliseconds wait;
    } steps[] = {
        {"a small square, waited for", std::array{10, 10, 16, 16}, 1000ms},
        {"nothing drawn", std::nullopt, 50ms},
        {"a band across the window", std::array{0, 100, 4000, 40}, 1000ms},
        {"a square elsewhere", std::array{300, 200, 8, 8}, 1000ms},
        {"a drawing taken without waiting", std::array{50, 300, 30, 30}, 0ms},
        {"then one waited for again", std::array{70, 320, 30, 30}, 1000ms},
    };
    std::uint8_t shade = 0x20;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const Image before = rgba(kept);
        if (step.paint) {
            const auto [x, y, w, h] = *step.paint;
            shade = static_cast<std::uint8_t>(shade + 0x30);
            ASSERT_TRUE(window->get()->paint(x, y, w, h, {shade, 0x40, 0x80, 255}).has_value());
        }
        auto damage = screen->capture_changes(0, kept, step.wait);
        ASSERT_TRUE(damage.has_value()) << damage.error().message();
        const Image reference = fresh_capture();
        const Image now = rgba(kept);
        ASSERT_EQ(now, reference);
        // This compositor reports damage: a capture that waited continues the kept picture.
        EXPECT_EQ(damage->everything, step.wait == 0ms);
        if (!damage->everything) {
            EXPECT_TRUE(covered(before, now, damage->areas));
            if (!step.paint) {
                EXPECT_TRUE(damage->areas.empty());
            }
        }
        if (step.paint) {
            EXPECT_NE(now, before);
        } else {
            EXPECT_EQ(now, before);
        }
    }
}

// The compositor's control socket, next to its Wayland socket.
std::optional<std::string> sway_socket() {
    const std::filesystem::path wayland = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
    for (const auto& entry : std::filesystem::directory_iterator(wayland.parent_path())) {
        if (entry.path().filename().string().starts_with("sway-ipc.")) return entry.path().string();
    }
    return std::nullopt;
}

// A kept image survives a change of the output's mode: the capture after it is whole and of the
// new size, and so is the one after the mode is back.
TEST_F(WaylandScreenTest, ACaptureAfterAModeChangeIsWholeAndOfTheNewSize) {
    const auto control = sway_socket();
    ASSERT_TRUE(control.has_value()) << "no sway control socket";
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    KeptImage kept;
    ASSERT_TRUE(screen->capture_changes(0, kept, {}).has_value());
    for (const auto& [width, height] : {std::pair{1024U, 768U}, std::pair{1280U, 720U}}) {
        SCOPED_TRACE(width);
        ASSERT_EQ(run({"swaymsg", "-q", "-s", *control, "output", output_name, "resolution",
                       fmt::format("{}x{}", width, height)}),
                  0);
        auto damage = screen->capture_changes(0, kept, 1000ms);
        ASSERT_TRUE(damage.has_value()) << damage.error().message();
        EXPECT_TRUE(damage->everything);
        EXPECT_EQ(kept.view().width, width);
        EXPECT_EQ(kept.view().height, height);
        EXPECT_EQ(rgba(kept), fresh_capture());
        EXPECT_EQ(screen->geometry(0),
                  (proto::messages::Geometry{.x = 0, .y = 0, .width = width, .height = height}));
    }
}

}  // namespace
}  // namespace capture::system
