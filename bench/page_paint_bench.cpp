// Display speed of the viewer page in the real window: the time from a frame
// message handed to the connection's page channel (PageChannel::send) to the
// canvas painted, i.e. the page's animation-frame callback after the
// rectangles were put, reported back with a command ("painted"). Two pictures:
// a whole 1920x1080 keyframe and a change of 51 tiles of 64x64 (about a tenth
// of the screen). Same-run baseline: the page drawing the same message, already
// in the page, up to the same animation-frame callback, timed in the page.
// The summary splits the page's part into the put itself and the wait from
// the put to that animation frame. A last case sends whole keyframes back to
// back and counts the messages and the new pictures shown per second.
//
// The program runs the application's own page files and script; its back end
// answers `connect` (keeping the channel) and the benchmark's commands only.
// The main thread runs the window, a second thread the benchmarks. Run it on a
// display (scripts/with-desktop); the summary at the end prints medians and
// 99th percentiles with the frames per second they allow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/pages.hpp"
#include "bench/window_bench.hpp"
#include "shell/shell.hpp"

namespace {

using nlohmann::json;
using window_bench::Clock;
using window_bench::stats;
using window_bench::Stats;
using window_bench::timed_send;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kIterations = 60;

// Hooks the page's frame handling before connecting. Each put of a message
// (drawFrame) asks for the next animation frame, which reports "painted" with
// the number of messages that had arrived by the put, the put's own time and
// the wait from the put to that frame. The "baseline" event redraws the last
// message from the page's copy and times it to the same point.
constexpr std::string_view kHook = R"JS(
const receive = onFrameMessage;
const put = drawFrame;
let last = null;
let arrivals = 0;
onFrameMessage = (message) => {
  arrivals++;
  last = message;
  receive(message);
};
drawFrame = (message) => {
  const seen = arrivals;
  const start = performance.now();
  put(message);
  const done = performance.now();
  requestAnimationFrame((frame) => {
    const wait = performance.now() - done;
    velto.invoke('painted', { arrivals: seen, frame, put: (done - start) * 1000, wait: wait * 1000 });
  });
};
await velto.listen('baseline', async ({ payload }) => {
  const samples = [];
  for (let i = 0; i < payload.count; i++) {
    const start = performance.now();
    put(last);
    await new Promise((done) => requestAnimationFrame(done));
    samples.push((performance.now() - start) * 1000);
  }
  velto.invoke('baseline_done', { samples });
});
document.getElementById('remote-id').value = '123456789';
await connect(false);
return viewing();
)JS";

struct Page : window_bench::WindowPage {
    std::optional<json> hooked;
    std::optional<std::vector<double>> baseline;
    long arrivals = 0;                  // messages the page had received by its latest put
    std::set<double> animation_frames;  // those that followed a put
    std::vector<double> draw_us;
    std::vector<double> wait_us;
};

Page page;

bool dispatch(shell::Call& call) {
    {
        const std::lock_guard lock(page.mutex);
        if (call.name == "painted") {
            page.arrivals = std::max(page.arrivals, call.args.value("arrivals", 0L));
            page.animation_frames.insert(call.args.value("frame", 0.0));
            page.draw_us.push_back(call.args.value("put", 0.0));
            page.wait_us.push_back(call.args.value("wait", 0.0));
        } else if (call.name == "connect") {
            auto frames = call.channel("frames");
            if (!frames) {
                call.answer.reject(frames.error());
                return true;
            }
            page.frames = *frames;
        } else if (call.name == "baseline_done") {
            const json samples = call.args.value("samples", json::array());
            page.baseline =
                samples.is_array() ? samples.get<std::vector<double>>() : std::vector<double>{};
        } else {
            return false;
        }
    }
    page.changed.notify_all();
    call.answer.resolve(nullptr);
    return true;
}

void word(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A frame message of the whole screen with these rectangles, in a pattern
// that changes with `seed` so that every message paints something new.
std::vector<std::uint8_t> message(const std::vector<std::array<std::uint32_t, 4>>& rects,
                                  std::uint8_t seed) {
    std::vector<std::uint8_t> out;
    word(out, kWidth);
    word(out, kHeight);
    word(out, 1);
    word(out, static_cast<std::uint32_t>(rects.size()));
    for (const auto& [x, y, w, h] : rects) {
        word(out, x);
        word(out, y);
        word(out, w);
        word(out, h);
        for (std::uint32_t p = 0; p < w * h; ++p) {
            out.insert(out.end(), {static_cast<std::uint8_t>(p + seed),
                                   static_cast<std::uint8_t>((p >> 8) + seed),
                                   static_cast<std::uint8_t>(seed * 3), 255});
        }
    }
    return out;
}

std::vector<std::array<std::uint32_t, 4>> full_screen() {
    return {{0, 0, kWidth, kHeight}};
}

// 51 tiles of 64x64 spread over the screen: 10.07% of its pixels.
std::vector<std::array<std::uint32_t, 4>> tenth() {
    std::vector<std::array<std::uint32_t, 4>> tiles;
    for (std::uint32_t i = 0; i < 51; ++i) {
        tiles.push_back({(i * 7 % 30) * 64, (i * 5 % 16) * 64, 64, 64});
    }
    return tiles;
}

std::map<std::string, Stats> results;

struct Rates {
    double messages_per_s = 0;
    double pictures_per_s = 0;
};

Rates back_to_back;

void report(benchmark::State& state, const std::string& name, const std::vector<double>& samples) {
    const Stats s = stats(samples);
    results[name] = s;
    state.counters["median_us"] = s.median_us;
    state.counters["p99_us"] = s.p99_us;
}

void painted(benchmark::State& state, const std::string& name,
             std::vector<std::array<std::uint32_t, 4>> rects) {
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < 4; ++i)
        messages.push_back(message(rects, static_cast<std::uint8_t>(i * 40)));
    std::vector<double> samples;
    {
        const std::lock_guard lock(page.mutex);
        page.draw_us.clear();
        page.wait_us.clear();
    }
    std::size_t turn = 0;
    for (auto _ : state) {
        const auto us = timed_send(state, page, messages[turn++ % messages.size()],
                                   [] { return page.arrivals; });
        if (!us) return;
        samples.push_back(*us);
    }
    report(state, name, samples);
    {
        const std::lock_guard lock(page.mutex);
        results[name + " draw"] = stats(page.draw_us);
        results[name + " wait"] = stats(page.wait_us);
    }
    // The baseline draws this case's last message again, from the page's copy.
    {
        const std::lock_guard lock(page.mutex);
        page.baseline.reset();
    }
    page.shell->emit("baseline", json{{"count", kIterations}});
    page.wait([] { return page.baseline.has_value(); });
    results[name + " baseline"] = stats(*page.baseline);
}

// Full frames back to back, as fast as the channel takes them (its queue
// holds the sender back while the page is busy): how many messages per second
// reach the page and how many animation frames per second show a new picture,
// up to the frame after the last message's put.
void sustained(benchmark::State& state) {
    constexpr int kBurst = 60;
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < 4; ++i)
        messages.push_back(message(full_screen(), static_cast<std::uint8_t>(i * 40 + 20)));
    double seconds = 0;
    std::size_t shown = 0;
    for (auto _ : state) {
        long before = 0;
        {
            const std::lock_guard lock(page.mutex);
            before = page.arrivals;
            page.animation_frames.clear();
        }
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            if (!page.frames->send(messages[static_cast<std::size_t>(i) % messages.size()])) {
                state.SkipWithError("the page channel closed");
                return;
            }
        }
        page.wait([&] { return page.arrivals >= before + kBurst; });
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        const std::lock_guard lock(page.mutex);
        shown += page.animation_frames.size();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["messages_per_s"] = iterations * kBurst / seconds;
    state.counters["pictures_per_s"] = static_cast<double>(shown) / seconds;
    back_to_back = {iterations * kBurst / seconds, static_cast<double>(shown) / seconds};
}

void register_all() {
    benchmark::RegisterBenchmark("painted/full_1080p", painted, "full", full_screen())
        ->UseManualTime()
        ->Iterations(kIterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("painted/tenth_1080p", painted, "tenth", tenth())
        ->UseManualTime()
        ->Iterations(kIterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("painted/sustained_full_1080p", sustained)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}

void summary() {
    std::printf(
        "\npicture   channel->painted median/p99 (ms)   in-page draw median/p99 (ms)   ratio "
        "(median, p99)   frames/s at median\n");
    for (const char* name : {"full", "tenth"}) {
        const Stats d = results[name];
        const Stats b = results[std::string(name) + " baseline"];
        std::printf(
            "%-8s  %10.1f / %-10.1f            %10.1f / %-10.1f        %.2fx, %.2fx      %.0f\n",
            name, d.median_us / 1e3, d.p99_us / 1e3, b.median_us / 1e3, b.p99_us / 1e3,
            b.median_us > 0 ? d.median_us / b.median_us : 0.0,
            b.p99_us > 0 ? d.p99_us / b.p99_us : 0.0, d.median_us > 0 ? 1e6 / d.median_us : 0.0);
        const Stats draw = results[std::string(name) + " draw"];
        const Stats wait = results[std::string(name) + " wait"];
        std::printf(
            "          in the page: put %.1f / %.1f ms, put->animation frame %.1f / %.1f ms\n",
            draw.median_us / 1e3, draw.p99_us / 1e3, wait.median_us / 1e3, wait.p99_us / 1e3);
    }
    std::printf("full frames back to back: %.0f messages/s reach the page, %.0f new pictures/s\n",
                back_to_back.messages_per_s, back_to_back.pictures_per_s);
}

// Waits for the page and hooks its frame handling (see kHook).
void hook_page() {
    page.wait([] { return page.shell.has_value(); });
    // The page may still be loading: try the hook until its script has run.
    for (;;) {
        page.shell->evaluate(std::string(kHook), [](std::expected<std::string, std::string> r) {
            {
                const std::lock_guard lock(page.mutex);
                page.hooked = r ? json::parse(*r, nullptr, false) : json(r.error());
            }
            page.changed.notify_all();
        });
        page.wait([] { return page.hooked.has_value(); });
        if (*page.hooked == true && page.frames.has_value()) break;
        {
            const std::lock_guard lock(page.mutex);
            page.hooked.reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    window_bench::run_beside_window(hook_page, summary);

    shell::Builder builder;
    builder.setup([](const shell::ShellHandle& handle) -> std::expected<void, std::string> {
        {
            const std::lock_guard lock(page.mutex);
            page.shell = handle;
        }
        page.changed.notify_all();
        return {};
    });
    builder.commands(dispatch);
    const shell::ShellError error = builder.run(velto_remote::to_shell_context(
        velto_remote::main::inner(velto_remote::embedded_page_files())));
    std::fprintf(stderr, "page paint bench: %s\n", std::string(shell::message(error)).c_str());
    return 1;
}
