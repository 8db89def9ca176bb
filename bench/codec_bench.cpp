// Tile codec at 1920 × 1080 against the work it cannot avoid, measured in the same run on the
// same bytes: a memcmp of the two images (the floor of the change test) and LZ4 compression of
// the same tiles on one thread (the floor of encoding); for applying, LZ4 decompression of the
// frame's tiles plus the copy into a canvas. Images are generated from fixed seeds. Encoding also
// reports the process's CPU time (the encoder's helper threads included), since that is what a
// host pays for each frame; frames are written into their envelope, as the host sends them. After
// the usual table, a summary prints each case's ratios and compressed bytes per frame.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/decoder.hpp"
#include "codec/encoder.hpp"

namespace {

using codec::Rect;
using proto::messages::Frame;

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;

struct Image {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(codec::image_bytes(WIDTH, HEIGHT));

    void put(std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
        std::uint8_t* p = pixels.data() + (std::size_t{y} * WIDTH + x) * 4;
        p[0] = static_cast<std::uint8_t>(rgb >> 16);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb);
        p[3] = 0xFF;
    }
    void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
              std::uint32_t rgb) {
        for (std::uint32_t row = y; row < std::min(y + h, HEIGHT); ++row) {
            for (std::uint32_t col = x; col < std::min(x + w, WIDTH); ++col) {
                put(col, row, rgb);
            }
        }
    }
};

// A window: title bar, light body, lines of text in glyphs of a few grey levels, and in some
// windows a photo-like area of smooth colour with sensor noise.
void draw_window(Image& image, std::mt19937& random, std::uint32_t x, std::uint32_t y,
                 std::uint32_t w, std::uint32_t h, bool photo) {
    image.fill(x, y, w, 28, 0x2B2D30 + (random() % 0x10));
    image.fill(x, y + 28, w, h - 28, 0xFAFAFA);
    static const std::uint32_t inks[] = {0x202020, 0x606060, 0xA0A0A0, 0xD0D0D0};
    for (std::uint32_t line = y + 40; line + 14 < y + h; line += 18) {
        std::uint32_t col = x + 10;
        while (col + 8 < x + w - 10) {
            const std::uint32_t word = 2 + random() % 9;
            for (std::uint32_t g = 0; g < word && col + 8 < x + w - 10; ++g, col += 8) {
                const std::uint32_t glyph = random();
                for (std::uint32_t gy = 0; gy < 12; ++gy) {
                    for (std::uint32_t gx = 0; gx < 7; ++gx) {
                        if (((glyph >> ((gy * 7 + gx) % 31)) & 3) == 0) {
                            image.put(col + gx, line + gy, inks[(gx + gy + glyph) % 4]);
                        }
                    }
                }
            }
            col += 8;
            if (random() % 7 == 0) {
                break;  // ragged line ends
            }
        }
    }
    if (photo) {
        const std::uint32_t pw = w / 2;
        const std::uint32_t ph = h / 2;
        for (std::uint32_t row = 0; row < ph; ++row) {
            for (std::uint32_t col = 0; col < pw; ++col) {
                const std::uint32_t r = (row * 255 / ph + random() % 6) & 0xFF;
                const std::uint32_t g = (col * 255 / pw + random() % 6) & 0xFF;
                const std::uint32_t b = ((row + col) * 128 / (pw + ph) + random() % 6) & 0xFF;
                image.put(x + w / 2 - 10 + col - pw / 2, y + 40 + row, (r << 16) | (g << 8) | b);
            }
        }
    }
}

Image desktop(std::uint32_t seed) {
    std::mt19937 random(seed);
    Image image;
    const std::uint32_t top = random() & 0xFFFFFF;
    const std::uint32_t bottom = random() & 0xFFFFFF;
    for (std::uint32_t row = 0; row < HEIGHT; ++row) {
        std::uint32_t rgb = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const std::uint32_t a = (top >> shift) & 0xFF;
            const std::uint32_t b = (bottom >> shift) & 0xFF;
            rgb |= ((a * (HEIGHT - row) + b * row) / HEIGHT) << shift;
        }
        image.fill(0, row, WIDTH, 1, rgb);
    }
    for (int w = 0; w < 4; ++w) {
        const std::uint32_t ww = 500 + random() % 700;
        const std::uint32_t wh = 300 + random() % 500;
        draw_window(image, random, random() % (WIDTH - ww), random() % (HEIGHT - 40 - wh), ww, wh,
                    w == 1);
    }
    image.fill(0, HEIGHT - 40, WIDTH, 40, 0x1E1E1E);
    for (std::uint32_t icon = 0; icon < 12; ++icon) {
        image.fill(8 + icon * 40, HEIGHT - 36, 32, 32, random() & 0xFFFFFF);
    }
    return image;
}

// A whole screen of small-print text in one ink on a light background, every glyph cell drawn
// afresh: a terminal scrolled by a screenful, or a document paged.
Image text_page(std::uint32_t seed) {
    std::mt19937 random(seed);
    Image image;
    image.fill(0, 0, WIDTH, HEIGHT, 0xF4F4F4);
    const std::uint32_t ink = 0x101010 + random() % 0x404040;
    for (std::uint32_t y = 2; y + 14 < HEIGHT; y += 18) {
        for (std::uint32_t x = 8; x + 10 < WIDTH; x += 9) {
            if (random() % 7 != 0) {
                image.fill(x, y + random() % 3, 6, 8 + random() % 5, ink);
            }
        }
    }
    return image;
}

Image noise(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Image image;
    for (std::size_t i = 0; i < image.pixels.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(image.pixels.data() + i, &word, 8);
    }
    return image;
}

// One measured situation: the encoder goes from `a` to `b` and back, so every iteration sees the
// same amount of change; `force` makes every frame a keyframe.
struct Case {
    Case(std::string name_, Image a_, Image b_, bool force_ = false)
        : name(std::move(name_)), a(std::move(a_)), b(std::move(b_)), force(force_) {}

    std::string name;
    Image a;
    Image b;
    bool force = false;

    // Derived once: the frames a→b and b→a, and the taken tiles of each image, packed.
    Frame to_b;
    Frame to_a;
    std::vector<std::vector<std::uint8_t>> packed_b;
    std::vector<std::vector<std::uint8_t>> packed_a;

    void prepare() {
        codec::Encoder encoder;
        (void)encoder.encode(WIDTH, HEIGHT, a.pixels, false);
        auto first = encoder.encode(WIDTH, HEIGHT, b.pixels, force);
        auto second = encoder.encode(WIDTH, HEIGHT, a.pixels, force);
        if (first.has_value() && first->has_value()) {
            to_b = std::move(**first);
        }
        if (second.has_value() && second->has_value()) {
            to_a = std::move(**second);
        }
        for (const auto& tile : to_b.tiles) {
            const Rect rect{tile.x, tile.y, tile.w, tile.h};
            packed_b.push_back(codec::copy_tile(b.pixels, WIDTH, rect));
            packed_a.push_back(codec::copy_tile(a.pixels, WIDTH, rect));
        }
    }

    double compressed_bytes() const {
        std::size_t total = 0;
        for (const auto& tile : to_b.tiles) {
            total += tile.data.size();
        }
        return static_cast<double>(total);
    }
};

std::vector<Case>& cases() {
    static std::vector<Case> all = [] {
        std::vector<Case> list;
        const Image base = desktop(1);

        list.emplace_back("unchanged", base, base);

        Image one = base;
        one.put(977, 541, 0x123456);
        list.emplace_back("one_pixel", base, one);

        // A window redrawn over a tenth of the screen's pixels.
        Image tenth = base;
        std::mt19937 random(2);
        draw_window(tenth, random, 640, 384, 640, 324, false);
        list.emplace_back("tenth_changed", base, tenth);

        list.emplace_back("desktop_changed", base, desktop(3));
        list.emplace_back("text_paged", text_page(6), text_page(7));
        list.emplace_back("noise_changed", noise(4), noise(5));
        list.emplace_back("keyframe", base, base, true);
        for (Case& c : list) {
            c.prepare();
        }
        return list;
    }();
    return all;
}

// Encodes as the host does: into one reused envelope, finished with its sequence number.
void encode(benchmark::State& state, const Case& c) {
    codec::Encoder encoder;
    proto::FrameEnvelope envelope;
    (void)encoder.encode_into(envelope, WIDTH, HEIGHT, c.a.pixels, false);
    // With nothing to change, `a` alone is read, so the encoder works on two images (`a` and its
    // stored copy) as memcmp does.
    const bool same = c.a.pixels == c.b.pixels;
    const std::vector<std::uint8_t>* next[2] = {same ? &c.a.pixels : &c.b.pixels, &c.a.pixels};
    std::size_t i = 0;
    for (auto _ : state) {
        auto made = encoder.encode_into(envelope, WIDTH, HEIGHT, *next[i], c.force);
        if (made && *made) {
            benchmark::DoNotOptimize(envelope.finish(encoder.seq()).data());
        }
        i ^= 1;
    }
    state.counters["bytes"] = c.compressed_bytes();
    state.counters["tiles"] = static_cast<double>(c.to_b.tiles.size());
}

void memcmp_baseline(benchmark::State& state, const Case& c) {
    const std::uint8_t* images[2] = {c.a.pixels.data(), c.b.pixels.data()};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(images[i], images[i ^ 1], c.a.pixels.size()));
        i ^= 1;
    }
}

void lz4_baseline(benchmark::State& state, const Case& c) {
    std::vector<char> block(LZ4_COMPRESSBOUND(codec::MAX_TILE_BYTES));
    const std::vector<std::vector<std::uint8_t>>* tiles[2] = {&c.packed_b, &c.packed_a};
    std::size_t i = 0;
    for (auto _ : state) {
        int total = 0;
        for (const auto& raw : *tiles[i]) {
            total +=
                LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), block.data(),
                                     static_cast<int>(raw.size()), static_cast<int>(block.size()));
        }
        benchmark::DoNotOptimize(total);
        i ^= 1;
    }
}

void apply(benchmark::State& state, const Case& c) {
    codec::Decoder decoder;
    codec::Encoder encoder;
    auto key = encoder.encode(WIDTH, HEIGHT, c.a.pixels, false);
    (void)decoder.apply(**key);
    const Frame* frames[2] = {&c.to_b, &c.to_a};
    std::size_t i = 0;
    for (auto _ : state) {
        auto rects = decoder.apply(*frames[i]);
        benchmark::DoNotOptimize(rects);
        i ^= 1;
    }
}

void decompress_copy_baseline(benchmark::State& state, const Case& c) {
    std::vector<std::uint8_t> canvas(c.a.pixels);
    std::vector<char> raw(codec::MAX_TILE_BYTES);
    const Frame* frames[2] = {&c.to_b, &c.to_a};
    const std::size_t stride = std::size_t{WIDTH} * 4;
    std::size_t i = 0;
    for (auto _ : state) {
        for (const auto& tile : frames[i]->tiles) {
            const std::size_t row_bytes = std::size_t{tile.w} * 4;
            LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data()), raw.data(),
                                static_cast<int>(tile.data.size()),
                                static_cast<int>(row_bytes * tile.h));
            for (std::uint32_t row = 0; row < tile.h; ++row) {
                std::memcpy(canvas.data() + (std::size_t{tile.y} + row) * stride + tile.x * 4,
                            raw.data() + row * row_bytes, row_bytes);
            }
        }
        benchmark::DoNotOptimize(canvas.data());
        i ^= 1;
    }
}

// Keeps the console output and remembers each benchmark's real time per iteration in ns: the
// fastest repetition when several are asked for, the one least disturbed by other load.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const auto iterations = static_cast<double>(run.iterations);
                keep_least(times, run.run_name.str(), run.real_accumulated_time * 1e9 / iterations);
                keep_least(cpu_times, run.run_name.str(),
                           run.cpu_accumulated_time * 1e9 / iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> cpu_times;

  private:
    static void keep_least(std::map<std::string, double>& into, const std::string& name,
                           double ns) {
        const auto [slot, fresh] = into.try_emplace(name, ns);
        if (!fresh) {
            slot->second = std::min(slot->second, ns);
        }
    }
};

std::string fmt_number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A time in microseconds, or "-" when the benchmark did not run (filtered out, or no frame).
std::string micros(double ns) {
    return ns < 0 ? "-" : fmt_number(ns / 1e3, 1);
}

// A ratio, or "-" when its base did not run or is too short to mean anything (a memcmp that stops
// at a first difference near the start, an LZ4 pass over no tiles).
std::string ratio(double ns, double base_ns) {
    return ns < 0 || base_ns < 1e3 ? "-" : fmt_number(ns / base_ns, 2);
}

void summarize(const Collector& collector) {
    // Encoding runs are named with the process clock as well.
    const auto find = [](const std::map<std::string, double>& in, const std::string& name) {
        auto found = in.find(name + "/real_time");
        if (found == in.end()) {
            found = in.find(name + "/process_time/real_time");
        }
        return found == in.end() ? -1.0 : found->second;
    };
    const auto time = [&](const std::string& name) { return find(collector.times, name); };
    std::printf("\n%-16s %6s %11s %10s %10s %10s %10s %8s %8s %8s %10s %10s %8s\n", "case", "tiles",
                "bytes/frame", "encode_us", "enc_cpu_us", "memcmp_us", "lz4_us", "enc/cmp",
                "enc/lz4", "cpu/lz4", "apply_us", "dec+cp_us", "app/dec");
    for (const Case& c : cases()) {
        const double enc = time("encode/" + c.name);
        const double enc_cpu = find(collector.cpu_times, "encode/" + c.name);
        const double cmp = time("memcmp/" + c.name);
        const double lz4 = time("lz4/" + c.name);
        const double app = time("apply/" + c.name);
        const double dec = time("decompress_copy/" + c.name);
        std::printf("%-16s %6zu %11.0f %10s %10s %10s %10s %8s %8s %8s %10s %10s %8s\n",
                    c.name.c_str(), c.to_b.tiles.size(), c.compressed_bytes(), micros(enc).c_str(),
                    micros(enc_cpu).c_str(), micros(cmp).c_str(), micros(lz4).c_str(),
                    ratio(enc, cmp).c_str(), ratio(enc, lz4).c_str(), ratio(enc_cpu, lz4).c_str(),
                    micros(app).c_str(), micros(dec).c_str(), ratio(app, dec).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const Case& c : cases()) {
        const auto add = [&](const char* kind, void (*run)(benchmark::State&, const Case&)) {
            return benchmark::RegisterBenchmark((std::string(kind) + "/" + c.name).c_str(), run, c)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        };
        add("encode", encode)->MeasureProcessCPUTime();
        add("memcmp", memcmp_baseline);
        add("lz4", lz4_baseline);
        if (!c.to_b.tiles.empty()) {
            add("apply", apply);
            add("decompress_copy", decompress_copy_baseline);
        }
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summarize(collector);
    benchmark::Shutdown();
    return 0;
}
