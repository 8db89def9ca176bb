// Two instances of the program on one machine, the way two users meet it: each on an X screen
// of its own with its own home and data directories, both on the desktop's keyring, and the
// loopback relay between them. Screenshots of both windows at each step stay in the build
// directory (acceptance-<step>-<instance>.png).
//
// Every wait is on a condition with velto_test::kPatience; the screens are this test's own, so
// it runs next to other tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto_test::ChildProcess;
using velto_test::X;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

// A directory removed with everything in it when destroyed.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/velto-acceptance.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Waits until `done` holds or patience runs out; whether it held.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + velto_test::kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// An Xvfb screen of this test's own; Xvfb picks a free display number.
class Screen {
  public:
    Screen()
        : xvfb_(
              "/usr/bin/Xvfb",
              {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "+extension", "RANDR", "-screen",
               "0", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"}) {
        const auto number = xvfb_.wait_line([](const std::string& line) {
            return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        });
        if (number) display_ = ":" + *number;
    }
    // Ends the server; whether it ended by itself on TERM.
    bool stop() {
        kill(xvfb_.pid(), SIGTERM);
        return xvfb_.wait_exit() >= 0;
    }
    const std::string& display() const { return display_; }

  private:
    ChildProcess xvfb_;
    std::string display_;
};

// The loopback relay as its own program, as a user would start it.
class Relay {
  public:
    Relay() : relay_(VELTO_TEST_RELAY, {}) {
        const auto line =
            relay_.wait_line([](const std::string& l) { return l.starts_with("127.0.0.1:"); });
        if (line) address_ = *line;
    }
    // Ends the relay the way its user does (TERM); its exit status.
    int stop() {
        kill(relay_.pid(), SIGTERM);
        return relay_.wait_exit();
    }
    const std::string& address() const { return address_; }

  private:
    ChildProcess relay_;
    std::string address_;
};

// One instance of the program on `screen`, with a home and data directories of its own.
class Instance {
  public:
    Instance(std::string name, const Screen& screen)
        : name_(std::move(name)),
          program_(VELTO_PROGRAM, {},
                   {"DISPLAY=" + screen.display(), "GDK_BACKEND=x11", "HOME=" + home().string(),
                    "XDG_DATA_HOME=" + (home() / ".local/share").string(),
                    "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                    "XDG_CACHE_HOME=" + (home() / ".cache").string()}),
          x_(screen.display()) {}

    const std::string& name() const { return name_; }
    const fs::path& home() const { return home_.path(); }
    ChildProcess& program() { return program_; }
    X& x() { return x_; }

    // The program's window, once it is shown.
    xcb_window_t window() {
        if (window_ == XCB_NONE && x_.ok()) window_ = x_.window_of(program_.pid());
        return window_;
    }

    // The window's pixels once the page has painted something beyond a plain background.
    std::vector<std::uint8_t> painted() {
        const auto g = x_.geometry(window());
        return x_.rgb_when(window(), g.width, g.height, [](const std::vector<std::uint8_t>& rgb) {
            return distinct_colours(rgb) >= 16;
        });
    }

    // Keeps a screenshot of the window for this step.
    void screenshot(const std::string& step) {
        const auto g = x_.geometry(window());
        const auto rgb = x_.rgb(window(), g.width, g.height);
        EXPECT_TRUE(velto_test::save_png(
            rgb, g.width, g.height,
            fs::path(VELTO_TEST_OUTPUT_DIR) / ("acceptance-" + step + "-" + name_ + ".png")))
            << name_ << " " << step;
    }

    static std::size_t distinct_colours(const std::vector<std::uint8_t>& rgb) {
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i + 2 < rgb.size() && seen.size() < 64; i += 3) {
            seen.insert(std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2]);
        }
        return seen.size();
    }

  private:
    std::string name_;
    TempDir home_;
    ChildProcess program_;
    X x_;
    xcb_window_t window_ = XCB_NONE;
};

// Processes that carry `entry` in their environment (the program's web processes inherit its
// HOME, so an instance's home finds everything it started).
std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> found;
    for (const auto& dir : fs::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(dir.path() / "environ", std::ios::binary);
        std::string item;
        while (std::getline(environ, item, '\0')) {
            if (item == entry) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

TEST(Acceptance, TwoInstancesOnTheirOwnScreensWithTheRelayStartAndCloseCleanly) {
    Relay relay;
    ASSERT_FALSE(relay.address().empty()) << "the test relay did not start";
    Screen screen_a;
    Screen screen_b;
    ASSERT_FALSE(screen_a.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(screen_b.display().empty()) << "Xvfb did not start";

    Instance a("a", screen_a);
    Instance b("b", screen_b);
    for (Instance* instance : {&a, &b}) {
        ASSERT_TRUE(instance->x().ok()) << instance->name();
        ASSERT_NE(instance->window(), XCB_NONE) << instance->name() << "\n"
                                                << instance->program().errors();
        EXPECT_GE(Instance::distinct_colours(instance->painted()), 16u)
            << instance->name() << ": the page is not shown";
        instance->screenshot("1-started");
        // The program and its web processes, which the check after closing must find gone.
        EXPECT_GE(processes_with("HOME=" + instance->home().string()).size(), 2u)
            << instance->name();
    }

    // Close both windows as a window manager does: each program ends with status 0, and
    // nothing it started outlives it.
    for (Instance* instance : {&a, &b}) {
        instance->x().close_window(instance->window());
    }
    for (Instance* instance : {&a, &b}) {
        EXPECT_EQ(instance->program().wait_exit(), 0) << instance->name() << "\n"
                                                      << instance->program().errors();
        const std::string home = "HOME=" + instance->home().string();
        EXPECT_TRUE(eventually([&] { return processes_with(home).empty(); }))
            << instance->name() << " left processes running";
    }
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(screen_a.stop());
    EXPECT_TRUE(screen_b.stop());
}

}  // namespace
