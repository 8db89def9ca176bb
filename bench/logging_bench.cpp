// What an event costs when the filter drops it, against formatting the same
// message (what it would cost if the level were tested after formatting).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "logging/log.hpp"

namespace {

const std::string kPeer = "123 456 789";

void FormatOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto text = fmt::format("input not applied: {} from {} ({} bytes)", "bad key", kPeer, 42);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(FormatOnly);

// The level alone rules the event out.
void FilteredByLevel(benchmark::State& state) {
    const logging::Capture capture(logging::Filter::fallback());
    for (auto _ : state) {
        VLOG_DEBUG("peer::host", "input not applied: {} from {} ({} bytes)", "bad key", kPeer, 42);
    }
}
BENCHMARK(FilteredByLevel);

// The level is admitted for another target, so the target is matched too.
void FilteredByTarget(benchmark::State& state) {
    const logging::Capture capture(*logging::Filter::parse("warn,relay::client=debug"));
    for (auto _ : state) {
        VLOG_DEBUG("peer::host", "input not applied: {} from {} ({} bytes)", "bad key", kPeer, 42);
    }
}
BENCHMARK(FilteredByTarget);

}  // namespace

BENCHMARK_MAIN();
