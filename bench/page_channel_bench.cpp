// Delivery on a page channel through the real window: the time from
// PageChannel::send to the page's channel handler holding the message, which
// it confirms with a command ("ack"), for a small message (48 B), a changed
// tenth of a 1080p screen (691,200 B) and a whole 1080p keyframe
// (8,294,416 B). Same-run baselines: one memcpy of the same bytes in this
// process, and the page's own `new Uint8Array(n).set(bytes)` timed in the page.
// A last case sends keyframes back to back, as fast as the channel takes
// them, and counts how many reach the page per second.
//
// The program is its own window: the main thread runs the window, a second
// thread the benchmarks. Run it on a display (scripts/with-desktop); the
// summary at the end prints each size's delivery against the page's copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/window_bench.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

namespace {

using nlohmann::json;
using window_bench::Clock;
using window_bench::stats;
using window_bench::Stats;
using window_bench::timed_send;

// The last size is also written out in sustained, in its registered name and in summary, so
// changing it here means changing it there. It is 1920 × 1080 × 4 = 8,294,400 pixel bytes plus 16.
constexpr std::size_t kSizes[] = {48, 691200, 8294416};

// The script sits in the head and runs before the body is parsed, which is why it waits for
// DOMContentLoaded. Its relative name arrives at BenchPages::get as "/bench.js".
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>channel bench</title>
<script src="bench.js"></script></head><body></body></html>
)";

// Acknowledges every channel message; on the "copy" event times its own copies.
constexpr std::string_view kScript = R"JS('use strict';
window.addEventListener('DOMContentLoaded', async () => {
  await velto.listen('copy', ({ payload }) => {
    const source = new Uint8Array(payload.size);
    for (let i = 0; i < source.length; i += 4096) source[i] = i & 0xff;
    // The page's clock ticks in whole milliseconds here: time enough copies
    // per sample for that to matter little.
    const reps = Math.max(1, Math.min(100000, Math.ceil(5e7 / payload.size)));
    const samples = [];
    for (let i = 0; i < payload.count; i++) {
      const start = performance.now();
      for (let r = 0; r < reps; r++) new Uint8Array(payload.size).set(source);
      samples.push(((performance.now() - start) * 1000) / reps);
    }
    velto.invoke('copied', { samples });
  });
  const frames = new velto.Channel((data) => velto.invoke('ack', { size: data.byteLength }));
  await velto.invoke('ready', { frames });
});
)JS";

// Serves the two page files from the string constants above, so the program needs no files on
// disk.
class BenchPages final : public shell::PageFiles {
  public:
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        const std::string_view text = path == "/index.html" ? kIndex
                                      : path == "/bench.js" ? kScript
                                                            : std::string_view();
        // Neither constant is empty, so an empty view can only mean an unknown path.
        if (text.empty()) return std::nullopt;
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // The path is ignored: both files get the same two hashes. The policy in main names only
    // 'self' for scripts, and a script placed inline in a page is not covered by that; the second
    // hash belongs to the script main passes in page_scripts.
    std::vector<shell::PolicyHash> policy_hashes(std::string_view) const override {
        return {{shell::PolicyHash::Kind::Script, shell::bridge_script_hash()},
                {shell::PolicyHash::Kind::Script, shell::page_api_script_hash()}};
    }
};

// What the page has told the benchmark thread.
struct Page : window_bench::WindowPage {
    // Empty until the page answers a "copy" event; page_copy_baseline clears it before each
    // request.
    std::optional<std::vector<double>> copies;
    // Never reset, so a waiter has to compare it with a value read before it sent anything.
    long acks = 0;
};

// Shared by the command handler, which writes it under the mutex and then signals `changed`, and
// the benchmark thread, which waits on it.
Page page;

// Returns true once the call has been answered, whether resolved or rejected, and false with no
// answer for a name it does not know.
bool dispatch(shell::Call& call) {
    {
        const std::lock_guard lock(page.mutex);
        if (call.name == "ack") {
            ++page.acks;
        } else if (call.name == "ready") {
            auto frames = call.channel("frames");
            if (!frames) {
                call.answer.reject(frames.error());
                return true;
            }
            // Both are set under one lock, so main can wait for the channel alone and the
            // benchmarks may then use the shell as well.
            page.frames = *frames;
            page.shell = call.shell;
        } else if (call.name == "copied") {
            // Missing or non-array samples still set `copies`, to an empty vector. Otherwise
            // page_copy_baseline would wait for ever; it counts an empty vector as 0 us.
            const json samples = call.arg<json>("samples").value_or(json::array());
            page.copies =
                samples.is_array() ? samples.get<std::vector<double>>() : std::vector<double>{};
        } else {
            return false;
        }
    }
    // Signalled after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    page.changed.notify_all();
    call.answer.resolve(nullptr);
    return true;
}

// Results by case name and size, for the summary.
std::map<std::string, std::map<std::size_t, Stats>> results;

// `samples` are in microseconds. The name is the key summary looks up, so the two must match; with
// repetitions the last one overwrites the earlier ones.
void report(benchmark::State& state, const std::string& name, std::size_t size,
            const std::vector<double>& samples) {
    const Stats s = stats(samples);
    results[name][size] = s;
    state.counters["median_us"] = s.median_us;
    state.counters["p99_us"] = s.p99_us;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // The value wraps at 256: index 36 gives 255, index 37 gives 262 - 256 = 6.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

void memcpy_baseline(benchmark::State& state, std::size_t size) {
    const std::vector<std::uint8_t> source = patterned(size);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Allocating and zero-filling the vector fall inside the timed span along with the copy,
        // much as `new Uint8Array(n)` does in the page; freeing it falls outside.
        std::vector<std::uint8_t> copy(size);
        std::memcpy(copy.data(), source.data(), size);
        benchmark::DoNotOptimize(copy.data());
        const std::chrono::duration<double> took = Clock::now() - start;
        // Manual time is given in seconds, while the samples are kept in microseconds.
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    report(state, "memcpy", size, samples);
}

void page_copy_baseline(benchmark::State& state, std::size_t size) {
    std::vector<double> samples;
    for (auto _ : state) {
        {
            const std::lock_guard lock(page.mutex);
            // Without this reset the previous iteration's answer would end the wait at once.
            page.copies.reset();
        }
        // One sample is asked for, but it is already a mean over many copies: 5e7 / 8,294,416
        // rounds up to 7 copies, 691,200 bytes give 73, and 48 bytes hit the cap of 100,000.
        page.shell->emit("copy", json{{"size", size}, {"count", 1}});
        page.wait([] { return page.copies.has_value(); });
        const double us = page.copies->empty() ? 0.0 : page.copies->front();
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
    }
    report(state, "page copy", size, samples);
}

void delivery(benchmark::State& state, std::size_t size) {
    const std::vector<std::uint8_t> message = patterned(size);
    std::vector<double> samples;
    for (auto _ : state) {
        // The message is built once, before the loop, so filling it is not timed. The lambda gives
        // timed_send the counter that shows the page has the message.
        const auto us = timed_send(state, page, message, [] { return page.acks; });
        // Leaving here skips report, so summary finds no result for this size.
        if (!us) return;
        samples.push_back(*us);
    }
    report(state, "delivery", size, samples);
}

// Keyframes back to back: the channel's queue holds the sender back while the
// page is busy; the rate counts messages the page has acknowledged.
void sustained(benchmark::State& state) {
    constexpr std::size_t kSize = 8294416;
    constexpr int kBurst = 60;
    const std::vector<std::uint8_t> message = patterned(kSize);
    double seconds = 0;
    for (auto _ : state) {
        long before = 0;
        {
            const std::lock_guard lock(page.mutex);
            before = page.acks;
        }
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            if (!page.frames->send(message)) {
                state.SkipWithError("the page channel closed");
                return;
            }
        }
        // The clock runs until the last acknowledgement, not the last send. With 200 acks before
        // the burst, the wait ends at 260.
        page.wait([&] { return page.acks >= before + kBurst; });
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    // Three iterations of 60 messages taking 6 s in total would give 180 / 6 = 30 per second.
    const double rate = static_cast<double>(state.iterations()) * kBurst / seconds;
    state.counters["messages_per_s"] = rate;
    // The rate travels in the median field, although it is no time; summary reads it back from
    // there as messages per second.
    results["sustained"][kSize] = {rate, 0};
}

void register_all() {
    for (const std::size_t size : kSizes) {
        // Only the keyframe size exceeds the limit and gets 60 iterations; the two smaller sizes
        // get 200.
        const int iterations = size > 1000000 ? 60 : 200;
        const std::string suffix = "/" + std::to_string(size);
        // Manual time makes the table show what each function passes to SetIterationTime, which
        // for the page copy is the page's own measurement.
        benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), memcpy_baseline, size)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("page_copy" + suffix).c_str(), page_copy_baseline, size)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("delivery" + suffix).c_str(), delivery, size)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("sustained_keyframes/8294416", sustained)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}

void summary() {
    std::printf(
        "\nsize        delivery median/p99 (us)   page copy median/p99 (us)   memcpy median (us)"
        "   delivery/page copy (median, p99)\n");
    for (const std::size_t size : kSizes) {
        // Indexing creates a default entry for a case that did not run, for instance one left out
        // by a command-line filter. The checks for > 0 below then print a ratio of 0 instead of
        // dividing by zero.
        const Stats d = results["delivery"][size];
        const Stats c = results["page copy"][size];
        const Stats m = results["memcpy"][size];
        // Each ratio compares like with like: a delivery median of 3000 us against a page copy
        // median of 1500 us prints 2.00x, and the 99th percentiles are divided separately.
        std::printf(
            "%-10zu  %10.0f / %-10.0f     %10.0f / %-10.0f      %10.1f           %.2fx, %.2fx\n",
            size, d.median_us, d.p99_us, c.median_us, c.p99_us, m.median_us,
            c.median_us > 0 ? d.median_us / c.median_us : 0.0,
            c.p99_us > 0 ? d.p99_us / c.p99_us : 0.0);
    }
    std::printf("8294416 B messages back to back: %.1f per second\n",
                results["sustained"][8294416].median_us);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    // Benchmarks are registered before this call because the second thread runs them. Its first
    // callback holds them back until the page's "ready" has delivered the channel, which cannot
    // happen before builder.run below has opened the window.
    window_bench::run_beside_window([] { page.wait([] { return page.frames.has_value(); }); },
                                    summary);

    shell::Builder builder;
    builder.commands(dispatch);
    shell::Context context;
    context.identifier = "com.dorvik.velto.channelbench";
    context.window.title = "velto channel bench";
    context.window.width = 640;
    context.window.height = 480;
    context.csp =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
        "connect-src ipc: velto://localhost";
    context.pages = std::make_shared<BenchPages>();
    // Supplies the `velto` object the bench script calls; its hash is listed in
    // BenchPages::policy_hashes, so the two belong together.
    context.page_scripts = {shell::page_api_script()};
    // Occupies the main thread with the window. Its only result is an error, so coming back from
    // it is reported as a failure with exit code 1.
    const shell::ShellError error = builder.run(std::move(context));
    std::fprintf(stderr, "channel bench: %s\n", std::string(shell::message(error)).c_str());
    return 1;
}
