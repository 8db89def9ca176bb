// What the benchmarks that run in the real window share: the page's side as the benchmark thread
// sees it, one timed send on the page channel, the median and 99th percentile of a case, and the
// start of the benchmark thread.
//
// The window's loop owns the main thread and never returns, so a program runs its benchmarks on a
// thread of its own (run_beside_window) that ends the process once the summary is printed. The
// page's commands, served on the main thread, record what the page said in the program's
// WindowPage (under its mutex, telling `changed`); the benchmark thread waits on it.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace window_bench {

using Clock = std::chrono::steady_clock;

// What every window benchmark's page gives it: the channel the messages go on and the shell to
// emit events with. A program derives its own page with what its commands record.
struct WindowPage {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<shell::PageChannel> frames;
    std::optional<shell::ShellHandle> shell;

    template <class Pred>
    void wait(Pred pred) {
        std::unique_lock lock(mutex);
        changed.wait(lock, pred);
    }
};

// Sends `message` on the page's channel and waits until the count that `seen` reads (under the
// page's lock) has passed its value before the send: one iteration, its time set as the
// iteration's time, in microseconds. Nothing when the channel has closed; the benchmark is then
// marked failed.
template <class Page, class Seen>
std::optional<double> timed_send(benchmark::State& state, Page& page,
                                 std::vector<std::uint8_t> message, Seen seen) {
    long before = 0;
    {
        const std::lock_guard lock(page.mutex);
        before = seen();
    }
    const auto start = Clock::now();
    if (!page.frames->send(std::move(message))) {
        state.SkipWithError("the page channel closed");
        return std::nullopt;
    }
    page.wait([&] { return seen() > before; });
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    return took.count() * 1e6;
}

// The median and 99th percentile of a case's samples, in microseconds.
struct Stats {
    double median_us = 0;
    double p99_us = 0;
};

inline Stats stats(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    return {at(0.5), at(0.99)};
}

// Starts the benchmark thread: once `ready` has returned (the page is up), it runs every
// registered benchmark, prints `summary` and ends the process.
inline void run_beside_window(std::function<void()> ready, std::function<void()> summary) {
    std::thread([ready = std::move(ready), summary = std::move(summary)] {
        ready();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        summary();
        std::fflush(nullptr);
        // The window's loop never returns: the benchmark ends the process.
        _exit(0);
    }).detach();
}

}  // namespace window_bench
