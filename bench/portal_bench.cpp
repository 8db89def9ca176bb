// Whole-screen capture through the desktop portal (PipeWire from headless mutter) against X11
// (Xvfb, MIT-SHM) on the same picture: a 1280x800 monitor on which a 100x100 square moves every
// frame, drawn by a process of its own. Each round captures for a few seconds on one path, then
// on the other, and reports the frames a second each path delivered and this process's CPU time
// per delivered frame (the PipeWire thread included), with their ratio. Run on the test desktop
// with its GNOME part and one 1280x800 monitor:
//   VELTO_DESKTOP_GNOME=1 VELTO_DESKTOP_GNOME_MONITORS=1280x800 flock /tmp/velto-bench.lock
//       scripts/with-desktop build/default/bench/portal_bench

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.hpp"
#include "capture/platform.hpp"
#include "capture/portal_session.hpp"
#include "capture/system.hpp"
#include "tests/capture/portal_desk.hpp"
#include "tests/capture/wayland_window.hpp"
#include "tests/capture/x11_desk.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/portal_dialog.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t width = 1280;
constexpr std::uint16_t height = 800;
constexpr int square = 100;
// The test window is this wide on mutter; the square stays in it on both paths.
constexpr int window_width = 640;
constexpr auto phase = 3s;
constexpr int rounds = 3;

bool stdin_closed() {
    pollfd in{.fd = 0, .events = POLLIN, .revents = 0};
    return poll(&in, 1, 0) > 0;
}

// Where the square is in frame `n`.
int square_x(int n) {
    return (n * 8) % (window_width - square);
}

// Moves the square on the X server's root window at 60 frames a second until stdin closes.
int animate_x11() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t back = xcb_generate_id(c);
    const xcb_gcontext_t front = xcb_generate_id(c);
    const std::uint32_t blue = 0x1a4d99;
    const std::uint32_t yellow = 0xffcc00;
    xcb_create_gc(c, back, screen->root, XCB_GC_FOREGROUND, &blue);
    xcb_create_gc(c, front, screen->root, XCB_GC_FOREGROUND, &yellow);
    const xcb_rectangle_t all{0, 0, width, height};
    xcb_poly_fill_rectangle(c, screen->root, back, 1, &all);
    for (int n = 0; !stdin_closed(); ++n) {
        const xcb_rectangle_t old{static_cast<std::int16_t>(square_x(n - 1)),
                                  height / 2 - square / 2, square, square};
        const xcb_rectangle_t now{static_cast<std::int16_t>(square_x(n)), height / 2 - square / 2,
                                  square, square};
        xcb_poly_fill_rectangle(c, screen->root, back, 1, &old);
        xcb_poly_fill_rectangle(c, screen->root, front, 1, &now);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(16ms);
    }
    xcb_disconnect(c);
    return 0;
}

// The same on a Wayland window of the compositor's (each painting waits for its frame).
int animate_wayland() {
    auto window = capture::testing::PatternWindow::open();
    if (!window) return 1;
    (void)(*window)->paint(0, 0, width, height, {0x1a, 0x4d, 0x99, 0xff});
    for (int n = 0; !stdin_closed(); ++n) {
        (void)(*window)->paint(square_x(n - 1), height / 2 - square / 2, square, square,
                               {0x1a, 0x4d, 0x99, 0xff});
        (void)(*window)->paint(square_x(n), height / 2 - square / 2, square, square,
                               {0xff, 0xcc, 0x00, 0xff});
    }
    return 0;
}

// A copy of this program drawing the moving square; it ends when its stdin closes.
class Animator {
  public:
    Animator(const char* mode, const std::vector<std::string>& env) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> strings;
        for (char** e = environ; *e != nullptr; ++e) strings.emplace_back(*e);
        strings.insert(strings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& s : strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string flag = mode;
        char* argv[] = {self.data(), flag.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        write_end_ = fds[1];
        std::this_thread::sleep_for(1s);
    }
    ~Animator() {
        if (write_end_ >= 0) close(write_end_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int write_end_ = -1;
};

struct Measured {
    double frames = 0;
    double seconds = 0;
    double cpu = 0;
};

// Captures the monitor at `index` for a phase; the delivered frames, wall time and CPU time.
std::optional<Measured> measure(capture::ScreenSource& screen, std::size_t index,
                                std::string& error) {
    capture::KeptImage kept;
    Measured m;
    const double cpu_before = bench::cpu_seconds(getpid());
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < phase) {
        auto damage = screen.capture_changes(index, kept, 100ms);
        if (!damage) {
            error = damage.error().message();
            return std::nullopt;
        }
        if (damage->everything || !damage->areas.empty()) ++m.frames;
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = bench::cpu_seconds(getpid()) - cpu_before;
    return m;
}

void BM_PortalAgainstX11WholeScreen(benchmark::State& state) {
    auto desk = velto_test::gnome_desktop();
    if (!desk) {
        state.SkipWithError("needs the test desktop with its GNOME part (VELTO_DESKTOP_GNOME=1)");
        return;
    }
    // X11: a monitor of the same size on Xvfb.
    auto monitors = capture::testing::TestMonitors::open();
    if (!monitors) {
        state.SkipWithError(monitors.error().c_str());
        return;
    }
    if (auto added = monitors->add("VELTO-PORTAL-BENCH", true, 0, 0, width, height); !added) {
        state.SkipWithError(added.error().c_str());
        return;
    }
    auto x11 = capture::system::SystemScreen::create(capture::system::x11_platform());
    if (!x11) {
        state.SkipWithError(x11.error().message().c_str());
        return;
    }
    // The portal: one ScreenCast session, the dialog answered as a person does.
    velto_test::PortalDialog answer(*desk, velto_test::PortalDialog::Answer::Share);
    auto session = capture::portal::Session::open(
        capture::testing::portal_options(*desk, capture::portal::Kind::ScreenCast));
    if (!answer.done() || !session) {
        state.SkipWithError("the portal gave no screen");
        return;
    }
    auto portal = capture::system::SystemScreen::create(capture::system::portal_platform(*session));
    if (!portal) {
        state.SkipWithError(portal.error().message().c_str());
        return;
    }

    Measured on_x11;
    Measured on_portal;
    std::string error;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            {
                const Animator drawing("--animate-x11", {});
                const auto m = measure(*x11, 0, error);
                if (!m) break;
                on_x11.frames += m->frames;
                on_x11.seconds += m->seconds;
                on_x11.cpu += m->cpu;
            }
            {
                const Animator drawing("--animate-wayland", desk->environment());
                const auto m = measure(*portal, 0, error);
                if (!m) break;
                on_portal.frames += m->frames;
                on_portal.seconds += m->seconds;
                on_portal.cpu += m->cpu;
            }
        }
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double x11_cpu = on_x11.cpu / std::max(on_x11.frames, 1.0) * 1000;
    const double portal_cpu = on_portal.cpu / std::max(on_portal.frames, 1.0) * 1000;
    state.counters["x11_fps"] = on_x11.frames / on_x11.seconds;
    state.counters["portal_fps"] = on_portal.frames / on_portal.seconds;
    state.counters["x11_cpu_ms_per_frame"] = x11_cpu;
    state.counters["portal_cpu_ms_per_frame"] = portal_cpu;
    state.counters["portal_to_x11_cpu"] = portal_cpu / x11_cpu;
}
BENCHMARK(BM_PortalAgainstX11WholeScreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--animate-x11") == 0) return animate_x11();
    if (argc > 1 && std::strcmp(argv[1], "--animate-wayland") == 0) return animate_wayland();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
