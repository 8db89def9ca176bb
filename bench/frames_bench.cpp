// Building the page's frame message at 1920 × 1080 against the copy it cannot avoid, measured in
// the same run on the same canvas: one memcpy of the same number of pixel bytes into a fresh
// vector (the message is a fresh vector too). Two cases: a keyframe, whose 64 × 64 tiles cover
// the whole picture, and a delta frame in which every tenth tile changed. After the usual table,
// a summary prints each case's ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/frames.hpp"

namespace {

using codec::Rect;

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;

const std::vector<std::uint8_t>& canvas_pixels() {
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> bytes(codec::image_bytes(WIDTH, HEIGHT));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 2654435761U >> 24);
        }
        return bytes;
    }();
    return pixels;
}

// The tiles of the picture in the decoder's order, keeping every `step`-th.
std::vector<Rect> tiles(std::uint32_t step) {
    std::vector<Rect> rects;
    std::uint32_t index = 0;
    for (std::uint32_t y = 0; y < HEIGHT; y += codec::TILE_SIDE) {
        for (std::uint32_t x = 0; x < WIDTH; x += codec::TILE_SIDE, ++index) {
            if (index % step == 0) {
                rects.push_back({x, y, std::min(codec::TILE_SIDE, WIDTH - x),
                                 std::min(codec::TILE_SIDE, HEIGHT - y)});
            }
        }
    }
    return rects;
}

struct Case {
    std::string name;
    bool key;
    std::vector<Rect> rects;

    std::size_t pixel_bytes() const {
        std::size_t bytes = 0;
        for (const Rect& r : rects) {
            bytes += std::size_t{r.w} * r.h * 4;
        }
        return bytes;
    }
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"keyframe", true, tiles(1)},
        {"tenth_changed", false, tiles(10)},
    };
    return all;
}

void build_message(benchmark::State& state, const Case& c) {
    const velto_remote::frames::Canvas canvas{canvas_pixels(), WIDTH, HEIGHT};
    for (auto _ : state) {
        std::vector<std::uint8_t> message =
            velto_remote::frames::message(canvas, WIDTH, HEIGHT, c.key, c.rects);
        benchmark::DoNotOptimize(message.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pixel_bytes()));
}

void memcpy_baseline(benchmark::State& state, const Case& c) {
    const std::uint8_t* source = canvas_pixels().data();
    const std::size_t bytes = c.pixel_bytes();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy;
        copy.reserve(bytes);
        copy.insert(copy.end(), source, source + bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Keeps the console output and remembers each benchmark's processor time per iteration in ns (the
// work is single-threaded, and processor time is the least disturbed by other load on a shared
// machine): the fastest repetition when several are asked for.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const double ns =
                    run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
                const auto [slot, fresh] = times.try_emplace(run.run_name.str(), ns);
                if (!fresh) {
                    slot->second = std::min(slot->second, ns);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void summarize(const Collector& collector) {
    const auto time = [&](const std::string& name) {
        const auto found = collector.times.find(name);
        return found == collector.times.end() ? -1.0 : found->second;
    };
    std::printf("\n%-14s %6s %12s %11s %11s %9s\n", "case", "rects", "pixel_bytes", "message_us",
                "memcpy_us", "msg/copy");
    for (const Case& c : cases()) {
        const double message = time("message/" + c.name);
        const double copy = time("memcpy/" + c.name);
        if (message < 0 || copy <= 0) {
            continue;
        }
        std::printf("%-14s %6zu %12zu %11.1f %11.1f %9.2f\n", c.name.c_str(), c.rects.size(),
                    c.pixel_bytes(), message / 1e3, copy / 1e3, message / copy);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const Case& c : cases()) {
        benchmark::RegisterBenchmark(("message/" + c.name).c_str(), build_message, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("memcpy/" + c.name).c_str(), memcpy_baseline, c)
            ->Unit(benchmark::kMicrosecond);
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summarize(collector);
    benchmark::Shutdown();
    return 0;
}
