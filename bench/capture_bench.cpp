// Capture of a 1920x1080 monitor on the X server of the test desktop (and of the test compositor's
// output), beside a plain memcpy of the same number of bytes measured in the same run. Run under
// scripts/with-desktop, e.g.
//   scripts/with-desktop build/default/bench/capture_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/process_cpu.hpp"
#include "capture/pixels.hpp"
#include "capture/system.hpp"
#include "codec/encoder.hpp"
#include "tests/capture/x11_desk.hpp"

namespace {

constexpr std::uint16_t width = 1920;
constexpr std::uint16_t height = 1080;
constexpr std::size_t bytes = std::size_t{width} * height * 4;

// The monitor under test, made once for the whole run and removed at its end.
struct Desk {
    std::optional<capture::testing::TestMonitors> monitors;
    std::optional<capture::system::SystemScreen> screen;
    std::string error;

    Desk() {
        auto opened = capture::testing::TestMonitors::open();
        if (!opened) {
            error = opened.error();
            return;
        }
        monitors.emplace(std::move(*opened));
        const std::string name = "VELTO-BENCH-" + std::to_string(getpid());
        if (auto added = monitors->add(name, true, 0, 0, width, height); !added) {
            error = added.error();
            return;
        }
        (void)capture::testing::draw_pattern(monitors->connection(), monitors->root(), 0, 0, width,
                                             height);
        auto made = capture::system::SystemScreen::create();
        if (!made) {
            error = made.error().message();
            return;
        }
        screen.emplace(std::move(*made));
    }
};

Desk& desk() {
    static Desk instance;
    return instance;
}

// The shared desk for a benchmark; null, with the benchmark skipped, when it could not start.
Desk* desk_or_skip(benchmark::State& state) {
    Desk& d = desk();
    if (!d.screen) {
        state.SkipWithError(d.error.c_str());
        return nullptr;
    }
    return &d;
}

void BM_CaptureMonitor1080p(benchmark::State& state) {
    Desk* const ready = desk_or_skip(state);
    if (ready == nullptr) return;
    Desk& d = *ready;
    for (auto _ : state) {
        auto image = d.screen->capture(0);
        if (!image || image->pixels.size() != bytes) {
            state.SkipWithError(image ? "wrong image size" : image.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CaptureMonitor1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same capture into one image kept from one capture to the next, as the host captures: no
// new buffer and nothing cleared. Its baseline is the capture above, in the same run.
void BM_CaptureIntoKeptImage(benchmark::State& state) {
    Desk* const ready = desk_or_skip(state);
    if (ready == nullptr) return;
    Desk& d = *ready;
    capture::Image image;
    for (auto _ : state) {
        auto captured = d.screen->capture_into(0, image);
        if (!captured || image.pixels.size() != bytes) {
            state.SkipWithError(captured ? "wrong image size" : captured.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CaptureIntoKeptImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// A capture of the changes into the kept image on a screen where nothing is drawn, as the host
// captures now: one round trip and no picture. Its baseline is BM_CaptureIntoKeptImage.
void BM_CaptureChangesOfAStillScreen(benchmark::State& state) {
    Desk* const ready = desk_or_skip(state);
    if (ready == nullptr) return;
    Desk& d = *ready;
    capture::KeptImage kept;
    (void)d.screen->capture_changes(0, kept, {});
    for (auto _ : state) {
        auto damage = d.screen->capture_changes(0, kept, {});
        if (!damage || kept.view().pixels.size() != bytes) {
            state.SkipWithError(damage ? "wrong image size" : damage.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(kept.view().pixels.data());
    }
}
BENCHMARK(BM_CaptureChangesOfAStillScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

// One capture of either kind into the kept image; false (and the benchmark marked failed) when it
// fails.
bool capture_once(Desk& d, capture::KeptImage& kept, bool changes_only, benchmark::State& state) {
    const bool ok = changes_only ? d.screen->capture_changes(0, kept, {}).has_value()
                                 : d.screen->capture_into(0, kept.own()).has_value();
    if (!ok) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(kept.view().pixels.data());
    return ok;
}

// CPU time the X server has used so far, in seconds; its process is the peer of the test
// connection's socket. Negative when it cannot be told.
double x_server_cpu(xcb_connection_t* c) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return -1;
    }
    return bench::cpu_seconds(peer.pid);
}

// Draws before every capture with `draw(connection, root, gc, step)` (the gc's colour changes
// each step), then captures the whole screen into the kept image or only its changes. Both
// include the drawing; "x_cpu_ms" is the X server's CPU per capture, drawing included.
template <class Draw>
void capture_after(benchmark::State& state, bool changes_only, Draw draw) {
    Desk* const ready = desk_or_skip(state);
    if (ready == nullptr) return;
    Desk& d = *ready;
    xcb_connection_t* c = d.monitors->connection();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, d.monitors->root(), 0, nullptr);
    capture::KeptImage image;
    (void)d.screen->capture_changes(0, image, {});
    std::uint32_t colour = 0;
    std::uint32_t step = 0;
    const double server_before = x_server_cpu(c);
    for (auto _ : state) {
        colour += 0x010203;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        draw(c, d.monitors->root(), gc, ++step);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!capture_once(d, image, changes_only, state)) return;
    }
    const double server_after = x_server_cpu(c);
    if (server_before >= 0 && server_after >= 0 && state.iterations() > 0) {
        state.counters["x_cpu_ms"] =
            (server_after - server_before) * 1000 / static_cast<double>(state.iterations());
    }
    xcb_free_gc(c, gc);
}

// A tenth of the screen drawn anew before every capture: the whole capture reads it all, the
// capture of the changes only that band's tiles.
void draw_band(xcb_connection_t* c, xcb_window_t root, xcb_gcontext_t gc, std::uint32_t) {
    const xcb_rectangle_t band{0, 500, width, height / 10};
    xcb_poly_fill_rectangle(c, root, gc, 1, &band);
}
void BM_CaptureWholeAfterTenthDrawn(benchmark::State& state) {
    capture_after(state, false, draw_band);
}
BENCHMARK(BM_CaptureWholeAfterTenthDrawn)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_CaptureChangesAfterTenthDrawn(benchmark::State& state) {
    capture_after(state, true, draw_band);
}
BENCHMARK(BM_CaptureChangesAfterTenthDrawn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole screen repainted as about 10,000 small rectangles, each its own request, as a
// toolkit drawing text glyph by glyph does: the capture of the changes learns what was drawn
// from the server.
void draw_glyphs(xcb_connection_t* c, xcb_window_t root, xcb_gcontext_t gc, std::uint32_t step) {
    for (int y = 2; y + 14 < height; y += 18) {
        for (int x = 8; x + 10 < width; x += 9) {
            if ((x + y + step) % 7 == 0) continue;
            const xcb_rectangle_t glyph{static_cast<std::int16_t>(x),
                                        static_cast<std::int16_t>(y + (x + step) % 3), 6, 10};
            xcb_poly_fill_rectangle(c, root, gc, 1, &glyph);
        }
    }
}
void BM_CaptureWholeAfterGlyphsDrawn(benchmark::State& state) {
    capture_after(state, false, draw_glyphs);
}
BENCHMARK(BM_CaptureWholeAfterGlyphsDrawn)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_CaptureChangesAfterGlyphsDrawn(benchmark::State& state) {
    capture_after(state, true, draw_glyphs);
}
BENCHMARK(BM_CaptureChangesAfterGlyphsDrawn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same capture through a source made afresh each time: a new connection and a new
// shared-memory buffer per image, the cost that keeping them saves.
void BM_CaptureWithFreshConnection(benchmark::State& state) {
    if (desk_or_skip(state) == nullptr) return;
    for (auto _ : state) {
        auto screen = capture::system::SystemScreen::create();
        auto image = screen ? screen->capture(0) : std::unexpected(screen.error());
        if (!image || image->pixels.size() != bytes) {
            state.SkipWithError(image ? "wrong image size" : image.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CaptureWithFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sets WAYLAND_DISPLAY to the test desktop's compositor while it exists (the X11 cases above and
// below must not see it).
struct WaylandSession {
    WaylandSession() {
        const char* socket = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
        if (socket != nullptr) setenv("WAYLAND_DISPLAY", socket, 1);
    }
    ~WaylandSession() { unsetenv("WAYLAND_DISPLAY"); }
};

// The whole output of the test compositor through a source made afresh for each picture: a new
// connection, listing and shared-memory buffer per capture, as the Wayland platform did before it
// kept them.
void BM_WaylandCaptureWithFreshSource(benchmark::State& state) {
    const WaylandSession wayland;
    capture::Image image;
    for (auto _ : state) {
        auto screen = capture::system::SystemScreen::create(capture::system::wayland_platform());
        auto captured = screen ? screen->capture_into(0, image) : std::unexpected(screen.error());
        if (!captured) {
            state.SkipWithError(captured.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_WaylandCaptureWithFreshSource)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pictures from one source into one kept image: connection, listing and buffers kept.
void BM_WaylandCaptureIntoKeptImage(benchmark::State& state) {
    const WaylandSession wayland;
    auto screen = capture::system::SystemScreen::create(capture::system::wayland_platform());
    if (!screen) {
        state.SkipWithError(screen.error().message().c_str());
        return;
    }
    capture::KeptImage kept;
    for (auto _ : state) {
        // No wait: a whole copy each time, the same work as above minus the setting up.
        auto damage = screen->capture_changes(0, kept, {});
        if (!damage) {
            state.SkipWithError(damage.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(kept.view().pixels.data());
    }
}
BENCHMARK(BM_WaylandCaptureIntoKeptImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: copying the same number of bytes into a buffer that already exists.
void BM_MemcpySameBytes(benchmark::State& state) {
    const std::vector<std::uint8_t> source(bytes, 0x5A);
    std::vector<std::uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy into a new buffer, as a capture must make one for every image.
void BM_MemcpyIntoNewBuffer(benchmark::State& state) {
    const std::vector<std::uint8_t> source(bytes, 0x5A);
    for (auto _ : state) {
        std::vector<std::uint8_t> target(bytes);
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyIntoNewBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process's share of a capture: a new image, cleared as std::vector clears it, and the
// conversion of the server's pixels into it. The rest of a capture is the server's own copy into
// the shared memory and the round trips.
void BM_ConvertIntoNewImage(benchmark::State& state) {
    const std::vector<std::uint8_t> source(bytes, 0x5A);
    for (auto _ : state) {
        std::vector<std::uint8_t> target(bytes);
        capture::pixels::bgrx_to_rgba(source.data(), target.data(), bytes / 4);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConvertIntoNewImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same conversion into an image kept from the last time: what a capture into an image of
// its own costs this process (a whole capture; a Wayland capture of the changes converts only
// those).
void BM_ConvertIntoKeptImage(benchmark::State& state) {
    const std::vector<std::uint8_t> source(bytes, 0x5A);
    std::vector<std::uint8_t> target(bytes);
    for (auto _ : state) {
        capture::pixels::bgrx_to_rgba(source.data(), target.data(), bytes / 4);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConvertIntoKeptImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pages of text as 32-bit pixels (0x00RRGGBB), a different page each: what a toolkit that draws
// on the client pushes with PutImage when a document scrolls.
std::vector<std::vector<std::uint32_t>> text_pages() {
    std::vector<std::vector<std::uint32_t>> pages(4, std::vector<std::uint32_t>(bytes / 4));
    std::mt19937 random(42);
    for (auto& page : pages) {
        std::fill(page.begin(), page.end(), 0xF4F4F4U);
        for (int y = 2; y + 14 < height; y += 18) {
            const std::uint32_t ink = 0x101010U + random() % 0x404040U;
            for (int x = 8; x < width - 10; x += 9) {
                if (random() % 7 == 0) continue;
                const int top = y + static_cast<int>(random() % 3);
                const int bottom = top + 8 + static_cast<int>(random() % 5);
                for (int row = top; row < bottom; ++row) {
                    std::fill_n(page.begin() + static_cast<std::ptrdiff_t>(row * width + x), 6,
                                ink);
                }
            }
        }
    }
    return pages;
}

double process_cpu_now() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU per frame of the baseline below, for the ratio the whole-screen case reports.
double encode_only_cpu_ms = 0;

// The baseline: the same pages, as RGBA images in memory, encoded one after the other; the part
// of a frame's work that no way of capturing avoids.
void BM_EncodeWholeScreenPagesFromMemory(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (const auto& page : text_pages()) {
        std::vector<std::uint8_t> rgba(bytes);
        capture::pixels::bgrx_to_rgba(reinterpret_cast<const std::uint8_t*>(page.data()),
                                      rgba.data(), bytes / 4);
        pictures.push_back(std::move(rgba));
    }
    codec::Encoder encoder;
    std::size_t step = 0;
    const double before = process_cpu_now();
    for (auto _ : state) {
        auto frame = encoder.encode(width, height, pictures[step++ % pictures.size()], false);
        if (!frame) {
            state.SkipWithError(frame.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
    encode_only_cpu_ms =
        (process_cpu_now() - before) * 1000 / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = encode_only_cpu_ms;
}
BENCHMARK(BM_EncodeWholeScreenPagesFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole screen repainted with those pages by PutImage, then captured into the kept image and
// encoded, as the host makes each frame: "cpu_ms" is this process's CPU per frame for the capture
// and the encoding (the encoder's threads included), "vs_encode_only" the same against the
// baseline above, and "x_cpu_ms" the X server's CPU per frame, drawing included.
void BM_CaptureAndEncodeWholeScreenPages(benchmark::State& state) {
    Desk* const ready = desk_or_skip(state);
    if (ready == nullptr) return;
    Desk& d = *ready;
    xcb_connection_t* c = d.monitors->connection();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, d.monitors->root(), 0, nullptr);
    std::uint8_t depth = 24;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
        if (it.data->root == d.monitors->root()) depth = it.data->root_depth;
    }
    const auto pages = text_pages();
    const std::uint32_t request = xcb_get_maximum_request_length(c) * 4U;
    const int rows_per_put = std::max(1, static_cast<int>((request - 64) / (width * 4U)));
    capture::KeptImage kept;
    codec::Encoder encoder;
    std::vector<codec::Rect> changed;
    std::size_t step = 0;
    double cpu = 0;
    const double server_before = x_server_cpu(c);
    for (auto _ : state) {
        const auto& page = pages[step++ % pages.size()];
        for (int row = 0; row < height; row += rows_per_put) {
            const int rows = std::min(rows_per_put, height - row);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d.monitors->root(), gc, width,
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(row), 0,
                          depth, static_cast<std::uint32_t>(width * rows * 4),
                          reinterpret_cast<const std::uint8_t*>(page.data() + row * width));
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const double start = process_cpu_now();
        auto damage = d.screen->capture_changes(0, kept, {});
        if (!damage) {
            state.SkipWithError(damage.error().message().c_str());
            return;
        }
        const capture::ImageView view = kept.view();
        const codec::Picture picture{.width = view.width,
                                     .height = view.height,
                                     .layout = view.layout == capture::Layout::Bgrx
                                                   ? codec::Layout::Bgrx
                                                   : codec::Layout::Rgba,
                                     .pixels = view.pixels};
        changed.clear();
        for (const capture::Area& area : damage->areas) {
            changed.push_back({area.x, area.y, area.w, area.h});
        }
        auto frame = damage->everything ? encoder.encode(picture, false)
                                        : encoder.encode_changed(picture, false, changed);
        cpu += process_cpu_now() - start;
        if (!frame) {
            state.SkipWithError(frame.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
    const double server_after = x_server_cpu(c);
    const auto frames = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = cpu * 1000 / frames;
    if (encode_only_cpu_ms > 0)
        state.counters["vs_encode_only"] = cpu * 1000 / frames / encode_only_cpu_ms;
    if (server_before >= 0 && server_after >= 0) {
        state.counters["x_cpu_ms"] = (server_after - server_before) * 1000 / frames;
    }
    xcb_free_gc(c, gc);
}
BENCHMARK(BM_CaptureAndEncodeWholeScreenPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
