// The system screen source on the headless compositor of the test desktop: its output and mode,
// and a capture compared with grim's capture of the same output while a test window shows the
// test picture.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "capture/system.hpp"
#include "tests/capture/wayland_window.hpp"
#include "tests/capture/x11_desk.hpp"

extern char** environ;

namespace capture::system {
namespace {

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

}  // namespace
}  // namespace capture::system
