// The measured run of the acceptance stage: two instances of the program on X screens of their
// own with the loopback relay between them (tests/acceptance/stage.hpp), A sharing, B viewing
// A's screen after the usual clicks (code, approval). Measured on the X servers themselves:
//   - change to paint: from a change on A's screen (the X server has done it) to B's window
//     showing it where the canvas draws that spot, for a character-sized change (8x16 pixels)
//     and for a change of the whole 1920x1080 screen (one flat colour, and a noise picture that
//     no tile compresses); median and 99th percentile;
//   - frames a second B paints while A's whole screen changes continuously (a noise picture
//     every 10 ms), and the CPU seconds per second A's program takes meanwhile (B's program and
//     its web processes beside it, to show where the time goes).
// Same-run baseline: the same change made on B's own screen, seen by the same poller (what
// making and seeing a change costs without the two programs). The goals are printed beside the
// figures; nothing is asserted. Needs no desktop of its own: it starts its screens and keyring.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.hpp"
#include "tests/acceptance/stage.hpp"
#include "tests/support/keyring.hpp"

namespace {

using namespace velto_test::stage;
using velto_test::PageDriver;
using velto_test::X;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A window on a screen (placed by the benchmark; no window manager), with a connection of its
// own, that changes what it shows in one step each time (the server is grabbed around a change
// so that no capture sees half of it). Noise pictures are made once, in the server. Positions
// are the window's own.
class Painter {
  public:
    Painter(const std::string& display, X::Geometry at)
        : c_(xcb_connect(display.c_str(), nullptr)), at_(at) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        depth_ = screen->root_depth;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x202020, 1};
        xcb_create_window(
            c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(at.x),
            static_cast<std::int16_t>(at.y), static_cast<std::uint16_t>(at.width),
            static_cast<std::uint16_t>(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        sync();
    }
    ~Painter() { xcb_disconnect(c_); }

    // Makes `count` noise pictures in the server (once).
    void make_noise(int count) {
        if (!noise_.empty()) return;
        std::mt19937 random(29);
        std::vector<std::uint32_t> row(kScreenWidth);
        for (int i = 0; i < count; ++i) {
            const xcb_pixmap_t pixmap = xcb_generate_id(c_);
            xcb_create_pixmap(c_, depth_, pixmap, window_, kScreenWidth, kScreenHeight);
            // Row by row: one request stays far below the server's request limit.
            for (int y = 0; y < kScreenHeight; ++y) {
                for (auto& p : row) p = random() & 0xffffff;
                xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, kScreenWidth, 1, 0,
                              static_cast<std::int16_t>(y), 0, depth_, kScreenWidth * 4,
                              reinterpret_cast<const std::uint8_t*>(row.data()));
            }
            noise_.push_back(pixmap);
        }
        sync();
    }

    // Fills the rectangle with `colour` (the whole window when w is 0).
    void fill(std::uint32_t colour, int x = 0, int y = 0, int w = 0, int h = 0) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(w == 0 ? at_.width : w),
                                static_cast<std::uint16_t>(h == 0 ? at_.height : h)};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        sync();
    }

    // Shows noise picture `index` with a marker of `colour` at (x, y).
    void noise(std::size_t index, std::uint32_t colour, int x, int y, int side) {
        xcb_grab_server(c_);
        xcb_copy_area(c_, noise_[index % noise_.size()], window_, gc_, 0, 0, 0, 0,
                      static_cast<std::uint16_t>(at_.width),
                      static_cast<std::uint16_t>(at_.height));
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side)};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        xcb_ungrab_server(c_);
        sync();
    }

    xcb_window_t window() const { return window_; }

  private:
    // A round trip: everything sent before has been done by the server.
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    X::Geometry at_;
    xcb_window_t window_ = XCB_NONE;
    xcb_gcontext_t gc_ = XCB_NONE;
    std::uint8_t depth_ = 24;
    std::vector<xcb_pixmap_t> noise_;
};

bool close_to(std::uint32_t seen, std::uint32_t wanted) {
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((seen >> shift) & 0xff);
        const int b = static_cast<int>((wanted >> shift) & 0xff);
        if (std::abs(a - b) > 24) return false;
    }
    return true;
}

// Polls one pixel of a window until it shows `colour`; the time it took, or a negative one
// after two seconds.
double seconds_until(X& x, xcb_window_t window, std::pair<int, int> at, std::uint32_t colour,
                     Clock::time_point since) {
    const auto deadline = since + 2s;
    while (Clock::now() < deadline) {
        if (close_to(pixel(x, window, at.first, at.second), colour)) {
            return std::chrono::duration<double>(Clock::now() - since).count();
        }
        std::this_thread::sleep_for(500us);
    }
    return -1;
}

// The two programs with a running session, made once for all measurements.
struct Session {
    Relay relay;
    velto_test::PrivateKeyring keyring;
    Screen screen_a;
    Screen screen_b;
    std::unique_ptr<Instance> a;
    std::unique_ptr<Instance> b;
    std::unique_ptr<X> x_b;
    std::unique_ptr<Painter> on_a;
    std::unique_ptr<Painter> on_b;
    CanvasView view;
    bool ok = false;

    Session() {
        if (relay.address().empty() || !keyring.ready() || screen_a.display().empty() ||
            screen_b.display().empty()) {
            return;
        }
        a = std::make_unique<Instance>("a", screen_a, keyring.address());
        b = std::make_unique<Instance>("b", screen_b, keyring.address());
        PageDriver& host = a->page();
        PageDriver& viewer = b->page();
        if (!host.ready() || !viewer.ready()) return;
        use_relay(host, relay.address());
        use_relay(viewer, relay.address());
        host.click(".nav-item[data-page=share]");
        host.click("#share-start");
        const auto [id, code] = credentials(host);
        viewer.type_into("#remote-id", id);
        viewer.type_into("#remote-secret", code);
        viewer.click("#connect-button");
        if (!dialog_open(host, "approve") || !host.click("#allow") ||
            !wait_hidden(viewer, "viewer", false)) {
            return;
        }
        viewer.wait_until("const c = document.getElementById('screen'); return c.width === 1920;");
        // The bar hides after a while without the pointer; it must not cover the spots watched.
        viewer.pointer(5, viewer.geometry().height - 5);
        viewer.wait_until(
            "return document.getElementById('viewer-bar').classList.contains('hidden');");
        const auto seen = canvas_view(viewer);
        if (!seen) return;
        view = *seen;
        // Over the whole of A's screen; on B beside the program's window (a window must not be
        // covered where the poller reads it).
        on_a = std::make_unique<Painter>(screen_a.display(),
                                         X::Geometry{0, 0, kScreenWidth, kScreenHeight});
        const X::Geometry window = viewer.geometry();
        on_b = std::make_unique<Painter>(
            screen_b.display(),
            X::Geometry{window.x + window.width + 20, 0,
                        kScreenWidth - window.x - window.width - 20, kScreenHeight});
        x_b = std::make_unique<X>(screen_b.display());
        ok = true;
    }

    ~Session() {
        on_a.reset();
        on_b.reset();
        if (a) a->page().x().close_window(a->page().window());
        if (b) b->page().x().close_window(b->page().window());
        if (a) a->page().program().wait_exit();
        if (b) b->page().program().wait_exit();
    }

    xcb_window_t viewer_window() { return b->page().window(); }
    xcb_window_t on_b_window() { return on_b->window(); }
};

Session& session() {
    static Session s;
    return s;
}

struct Figures {
    std::vector<double> seconds;
    double median() { return at(0.5); }
    double p99() { return at(0.99); }
    double at(double q) {
        if (seconds.empty()) return -1;
        std::sort(seconds.begin(), seconds.end());
        return seconds[std::min(seconds.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(seconds.size())))];
    }
};

void report(benchmark::State& state, Figures& remote, Figures& local, double goal_ms) {
    state.counters["median_ms"] = remote.median() * 1e3;
    state.counters["p99_ms"] = remote.p99() * 1e3;
    state.counters["local_median_ms"] = local.median() * 1e3;
    state.counters["x_local"] = remote.median() / std::max(local.median(), 1e-6);
    state.counters["goal_ms"] = goal_ms;
    state.counters["x_goal"] = remote.median() * 1e3 / goal_ms;
    state.counters["lost"] =
        static_cast<double>(state.iterations()) - static_cast<double>(remote.seconds.size());
}

// A change made on one screen (`change(i)`), waited for where `watch` shows it; seconds each.
template <class Change>
void measure(benchmark::State& state, Figures& figures, Change change, X& x, xcb_window_t window,
             std::pair<int, int> watch, const std::vector<std::uint32_t>& colours) {
    std::mt19937 random(7);
    std::size_t i = 0;
    for (auto _ : state) {
        // Out of step with the host's frame clock, so that the figures cover all its phases.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 50));
        const std::uint32_t colour = colours[i++ % colours.size()];
        change(colour, i);
        const auto since = Clock::now();
        const double took = seconds_until(x, window, watch, colour, since);
        state.SetIterationTime(std::max(took, 0.0));
        if (took >= 0) figures.seconds.push_back(took);
    }
}

const std::vector<std::uint32_t> kColours = {0xe63946, 0x2a9d8f, 0xf4a261,
                                             0x457b9d, 0x8ab17d, 0xb5179e};

// Where the baseline's changes are watched in B's own painter window.
constexpr int kLocalX = 200, kLocalY = 400;

// The same-run baseline: `count` changes made in B's painter window, seen on B's screen by the
// same poller.
template <class Change>
Figures baseline(Session& s, std::size_t count, Change change) {
    X x(s.screen_b.display());
    Figures local;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t colour = kColours[i % kColours.size()];
        change(colour, i);
        const double took =
            seconds_until(x, s.on_b_window(), {kLocalX + 4, kLocalY + 8}, colour, Clock::now());
        if (took >= 0) local.seconds.push_back(took);
    }
    return local;
}

// A character-sized change at (900, 500) of A's screen: 8x16 pixels.
void BM_TypedCharacterToPaint(benchmark::State& state) {
    Session& s = session();
    if (!s.ok) {
        state.SkipWithError("the session did not start");
        return;
    }
    constexpr int kX = 900, kY = 500;
    s.on_a->fill(0x202020);
    Figures remote;
    measure(
        state, remote, [&](std::uint32_t c, std::size_t) { s.on_a->fill(c, kX, kY, 8, 16); },
        *s.x_b, s.viewer_window(), s.view.window_point(kX + 4, kY + 8), kColours);
    // Baseline: the same change on B's own screen, seen through the same poller.
    Figures local = baseline(s, remote.seconds.size(), [&](std::uint32_t c, std::size_t) {
        s.on_b->fill(c, kLocalX, kLocalY, 8, 16);
    });
    report(state, remote, local, 15);
}

// The whole of A's screen in one flat colour.
void BM_FullScreenFlatToPaint(benchmark::State& state) {
    Session& s = session();
    if (!s.ok) {
        state.SkipWithError("the session did not start");
        return;
    }
    Figures remote;
    measure(
        state, remote, [&](std::uint32_t c, std::size_t) { s.on_a->fill(c); }, *s.x_b,
        s.viewer_window(), s.view.window_point(1500, 800), kColours);
    Figures local =
        baseline(s, remote.seconds.size(), [&](std::uint32_t c, std::size_t) { s.on_b->fill(c); });
    report(state, remote, local, 50);
}

constexpr int kMarkerX = 1400, kMarkerY = 760, kMarkerSide = 96;

// The whole of A's screen replaced by a noise picture (with a flat marker to watch).
void BM_FullScreenNoiseToPaint(benchmark::State& state) {
    Session& s = session();
    if (!s.ok) {
        state.SkipWithError("the session did not start");
        return;
    }
    s.on_a->make_noise(4);
    Figures remote;
    measure(
        state, remote,
        [&](std::uint32_t c, std::size_t i) {
            s.on_a->noise(i, c, kMarkerX, kMarkerY, kMarkerSide);
        },
        *s.x_b, s.viewer_window(),
        s.view.window_point(kMarkerX + kMarkerSide / 2, kMarkerY + kMarkerSide / 2), kColours);
    s.on_b->make_noise(4);
    Figures local = baseline(s, remote.seconds.size(), [&](std::uint32_t c, std::size_t i) {
        s.on_b->noise(i, c, kLocalX, kLocalY, kMarkerSide);
    });
    report(state, remote, local, 50);
}

// A's whole screen changes every 10 ms for five seconds; the frames B paints meanwhile (changes
// of the marker B's window shows), and A's program's CPU time.
void BM_ContinuousFullScreenChange(benchmark::State& state) {
    Session& s = session();
    if (!s.ok) {
        state.SkipWithError("the session did not start");
        return;
    }
    s.on_a->make_noise(4);
    const auto watch = s.view.window_point(kMarkerX + kMarkerSide / 2, kMarkerY + kMarkerSide / 2);
    const pid_t host_pid = s.a->page().program().pid();
    const pid_t viewer_pid = s.b->page().program().pid();
    // B's web processes: where the page decodes nothing but puts and paints every frame.
    std::vector<pid_t> viewer_web = processes_with(s.b->home_entry());
    std::erase(viewer_web, viewer_pid);
    const auto web_cpu = [&] {
        double total = 0;
        for (const pid_t pid : viewer_web) total += bench::cpu_seconds(pid);
        return total;
    };
    for (auto _ : state) {
        std::atomic<bool> running = true;
        std::thread changer([&] {
            std::size_t i = 0;
            auto next = Clock::now();
            while (running) {
                // A colour of its own for every change, so that each painted one is told apart.
                const auto n = static_cast<std::uint32_t>(i);
                s.on_a->noise(i, 0x400000u | (n & 0xffu) << 8 | (n >> 8 & 0xffu), kMarkerX,
                              kMarkerY, kMarkerSide);
                ++i;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(500ms);  // the changes are under way
        const double cpu_before = bench::cpu_seconds(host_pid);
        const double viewer_before = bench::cpu_seconds(viewer_pid);
        const double web_before = web_cpu();
        const auto start = Clock::now();
        std::uint32_t last = pixel(*s.x_b, s.viewer_window(), watch.first, watch.second);
        int painted = 0;
        while (Clock::now() - start < 5s) {
            const std::uint32_t now = pixel(*s.x_b, s.viewer_window(), watch.first, watch.second);
            if (now != last) {
                ++painted;
                last = now;
            }
            std::this_thread::sleep_for(500us);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();

        const double cpu = bench::cpu_seconds(host_pid) - cpu_before;
        const double viewer_cpu = bench::cpu_seconds(viewer_pid) - viewer_before;
        const double web = web_cpu() - web_before;
        running = false;
        changer.join();
        state.SetIterationTime(wall);
        state.counters["fps"] = painted / wall;
        state.counters["goal_fps"] = 20;
        state.counters["x_goal_fps"] = painted / wall / 20;
        state.counters["host_cpu_s_per_s"] = cpu / wall;
        state.counters["goal_cpu_s_per_s"] = 0.25;
        state.counters["viewer_cpu_s_per_s"] = viewer_cpu / wall;
        state.counters["viewer_web_cpu_s_per_s"] = web / wall;
    }
}

BENCHMARK(BM_TypedCharacterToPaint)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScreenFlatToPaint)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScreenNoiseToPaint)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContinuousFullScreenChange)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
