// The wlroots input sink on a headless sway of the test's own with two outputs side by side and
// Xwayland: positions land on the shared output, not on the layout, and an X window behind
// Xwayland gets the input as a native one does.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/validate.hpp"
#include "input/wlr.hpp"
#include "tests/support/input_observer.hpp"

extern char** environ;

namespace input::wlr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::messages::Geometry;
using proto::messages::InputEvent;
using velto_test::InputObserver;
using velto_test::ObserverEvent;

// The two outputs, side by side; the second is the shared one.
constexpr Geometry left_output{.x = 0, .y = 0, .width = 800, .height = 600};
constexpr Geometry right_output{.x = 800, .y = 0, .width = 640, .height = 480};

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int run(std::vector<std::string> args) {
    const pid_t pid = spawn(std::move(args));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A headless sway run as nobody (it refuses root) in a directory of its own, configured for two
// outputs,
// Xwayland, and an X observer it starts itself (so that the observer finds Xwayland) writing to
// a file; stopped by its PID.
class OwnSway {
  public:
    OwnSway() {
        std::string pattern = (fs::temp_directory_path() / "velto-sway.XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        run_ = dir_ / "run";
        fs::create_directory(run_);
        ::chown(run_.c_str(), 65534, 65534);
        fs::permissions(run_, fs::perms::owner_all);
        x_events_ = run_ / "x-observer.txt";
        const fs::path config = dir_ / "sway.conf";
        std::ofstream(config) << fmt::format(
            "xwayland enable\n"
            "output HEADLESS-1 resolution {}x{} position {} {}\n"
            "output HEADLESS-2 resolution {}x{} position {} {}\n"
            "exec env GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory {} --output {}\n",
            left_output.width, left_output.height, left_output.x, left_output.y, right_output.width,
            right_output.height, right_output.x, right_output.y, VELTO_INPUT_OBSERVER,
            x_events_.string());
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
        const char* marker = std::getenv("VELTO_DESKTOP_PIDS");
        pid_ = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i",
                      "XDG_RUNTIME_DIR=" + run_.string(), "WLR_BACKENDS=headless",
                      "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "PATH=/usr/bin:/bin",
                      std::string("VELTO_DESKTOP_PIDS=") + (marker != nullptr ? marker : ""),
                      "sway", "-c", config.string()});
        for (int i = 0; i < 300 && (!socket_ || !control_); ++i) {
            std::this_thread::sleep_for(100ms);
            for (const auto& entry : fs::directory_iterator(run_)) {
                const std::string name = entry.path().filename().string();
                if (!entry.is_socket()) continue;
                if (name.starts_with("wayland-")) socket_ = entry.path().string();
                if (name.starts_with("sway-ipc.")) control_ = entry.path().string();
            }
        }
    }
    ~OwnSway() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(100ms);
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::optional<std::string>& socket() const { return socket_; }
    bool command(const std::string& what) {
        return control_ && run({"swaymsg", "-q", "-s", *control_, what}) == 0;
    }
    // The lines the X observer has written so far.
    std::vector<std::string> x_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(x_events_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Waits until the X observer has written a line that `match` accepts.
    bool wait_x(const std::function<bool(const ObserverEvent&)>& match) const {
        for (int i = 0; i < 100; ++i) {
            for (const auto& line : x_lines()) {
                if (const auto event = velto_test::parse_observer_line(line);
                    event && match(*event)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

  private:
    fs::path dir_;
    fs::path run_;
    fs::path x_events_;
    pid_t pid_ = -1;
    std::optional<std::string> socket_;
    std::optional<std::string> control_;
};

class WlrLayoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sway.socket()) << "sway did not start";
        // The headless backend starts with one output; the configuration places the second.
        ASSERT_TRUE(sway.command("create_output"));
        setenv("WAYLAND_DISPLAY", sway.socket()->c_str(), 1);
        auto made = WlrInput::create();
        ASSERT_TRUE(made) << made.error().message();
        sink.emplace(std::move(*made));
    }
    void TearDown() override {
        sink.reset();
        unsetenv("WAYLAND_DISPLAY");
    }

    void apply(const InputEvent& event, const Geometry& monitor) {
        const auto applied = sink->apply(event, monitor);
        ASSERT_TRUE(applied) << applied.error().message();
    }

    OwnSway sway;
    std::optional<WlrInput> sink;
};

TEST_F(WlrLayoutTest, PositionsLandOnTheSharedOutputOfTwo) {
    // A native observer full screen on the right output (sway puts it on the focused one).
    ASSERT_TRUE(sway.command("focus output HEADLESS-2"));
    InputObserver observer({"WAYLAND_DISPLAY=" + *sway.socket(), "GDK_BACKEND=wayland"}, {});
    const auto mapped = observer.wait_mapped();
    ASSERT_TRUE(mapped) << observer.errors();

    // Into the window first (a new pointer's first move only enters it), then each position.
    bool entered = false;
    for (std::uint16_t step = 0; step < 20 && !entered; ++step) {
        const std::size_t mark = observer.mark();
        apply(InputEvent::Move{static_cast<std::uint16_t>(20000 + step * 100), 20000},
              right_output);
        entered = observer
                      .wait_event([](const ObserverEvent& e) { return e.kind == "motion"; }, mark,
                                  std::chrono::seconds(1))
                      .has_value();
    }
    ASSERT_TRUE(entered);
    for (const auto& [x, y] :
         {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {65535, 65535}, {32768, 16384}}) {
        const std::size_t mark = observer.mark();
        apply(InputEvent::Move{x, y}, right_output);
        const DesktopPoint at = pointer_position(x, y, right_output);
        const auto seen = observer.wait_event(
            [&](const ObserverEvent& e) {
                return e.kind == "motion" && e.x == at.x - right_output.x &&
                       e.y == at.y - right_output.y;
            },
            mark, std::chrono::seconds(10));
        EXPECT_TRUE(seen) << "no motion to " << at.x << "," << at.y;
    }
    // The same position on the other output is not the observer's.
    const std::size_t mark = observer.mark();
    apply(InputEvent::Move{65535, 65535}, left_output);
    EXPECT_FALSE(observer.wait_event(
        [](const ObserverEvent& e) { return e.kind == "motion" && e.x == 639 && e.y == 479; }, mark,
        std::chrono::seconds(1)));
}

TEST_F(WlrLayoutTest, AnXwaylandWindowGetsTheInputToo) {
    // The X observer sway started is full screen on the first output.
    ASSERT_TRUE(sway.wait_x([](const ObserverEvent& e) { return e.kind == "mapped"; }))
        << "the X observer did not show";
    for (std::uint16_t step = 0; step < 5; ++step) {
        apply(InputEvent::Move{static_cast<std::uint16_t>(10000 + step * 1000), 10000},
              left_output);
        std::this_thread::sleep_for(100ms);
    }
    const DesktopPoint at = pointer_position(14000, 10000, left_output);
    EXPECT_TRUE(sway.wait_x([&](const ObserverEvent& e) {
        return e.kind == "motion" && e.x == at.x && e.y == at.y;
    })) << "no motion to "
        << at.x << "," << at.y;
    apply(InputEvent::Button{.button = proto::messages::MouseButton::Left, .down = true},
          left_output);
    apply(InputEvent::Button{.button = proto::messages::MouseButton::Left, .down = false},
          left_output);
    EXPECT_TRUE(sway.wait_x([](const ObserverEvent& e) {
        return e.kind == "button" && e.action == "release" && e.button == 1;
    }));
    apply(InputEvent::Text{"aİğ"}, left_output);
    EXPECT_TRUE(sway.wait_x([](const ObserverEvent& e) {
        return e.kind == "key" && e.action == "press" && e.text == "ğ";
    }));
}

}  // namespace
}  // namespace input::wlr
