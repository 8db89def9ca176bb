#include "peer/link_gauge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using namespace std::chrono_literals;
using codec::Effort;
using peer::host::LinkGauge;
using Duration = runtime::Duration;
using Instant = runtime::Instant;

constexpr std::size_t WINDOW = 2;

// A host sending to a viewer through one link, on a clock of its own. The host starts a capture
// whenever none runs, fewer than WINDOW frames are unacknowledged and a frame period has passed
// since the last capture began; a capture takes the effort's compression time. Frames cross the
// link one after another (each `link_per_byte` a byte), then wait for the viewer, which takes
// `viewer` for each, one after another; its acknowledgement arrives `latency` later.
struct Path {
    Duration link_per_kb{};
    Duration viewer{};
    Duration latency{};
};

// What each frame holds: bytes with each effort, and whether frames differ in size the way a
// desktop's do (a pointer, a typed character, a scrolled window) or are all alike.
struct Screen {
    std::size_t fast_bytes;
    std::size_t dense_bytes;
    // Bytes of the pixels.
    std::size_t raw;
    bool varying = false;
};

// The size of frame `n` against the screen's usual frame.
double scale(const Screen& screen, std::uint64_t n) {
    constexpr double SIZES[] = {0.1, 0.2, 1.0, 0.1, 2.5, 0.4, 0.1, 1.6};
    return screen.varying ? SIZES[n % std::size(SIZES)] : 1.0;
}

std::vector<Effort> simulate(std::vector<std::pair<Path, int>> stretches, Screen screen) {
    LinkGauge gauge(WINDOW);
    const Duration period = 50ms;
    Instant now{};
    Instant next_capture{};
    std::optional<std::pair<Instant, Effort>> capture;
    std::deque<std::pair<Instant, std::uint64_t>> acks;
    Instant link_free{};
    Instant viewer_free{};
    std::uint64_t seq = 0;
    std::vector<Effort> efforts;
    for (const auto& [path, frames] : stretches) {
        const std::size_t until = efforts.size() + static_cast<std::size_t>(frames);
        while (efforts.size() < until) {
            if (!capture && gauge.in_flight() < WINDOW && now >= next_capture) {
                const Effort effort = gauge.next(now);
                efforts.push_back(effort);
                capture.emplace(now + (effort == Effort::Dense ? 40ms : 10ms), effort);
                next_capture = now + period;
            }
            // The next thing to happen: the capture's end, an acknowledgement, or the period.
            Instant next = Instant::max();
            if (capture) next = std::min(next, capture->first);
            if (!acks.empty()) next = std::min(next, acks.front().first);
            if (!capture && gauge.in_flight() < WINDOW) next = std::min(next, next_capture);
            now = std::max(now, next);
            if (capture && capture->first <= now) {
                const double size = scale(screen, ++seq);
                const auto bytes = static_cast<std::size_t>(
                    size * static_cast<double>(capture->second == Effort::Dense
                                                   ? screen.dense_bytes
                                                   : screen.fast_bytes));
                const auto raw = static_cast<std::size_t>(size * static_cast<double>(screen.raw));
                gauge.sent(seq, bytes, raw, now);
                link_free = std::max(link_free, now) +
                            path.link_per_kb * static_cast<std::int64_t>(bytes / 1000);
                viewer_free = std::max(viewer_free, link_free) + path.viewer;
                acks.emplace_back(viewer_free + path.latency, seq);
                capture.reset();
            }
            while (!acks.empty() && acks.front().first <= now) {
                gauge.acked(acks.front().second, now);
                acks.pop_front();
            }
        }
    }
    return efforts;
}

constexpr Screen WINDOWS{.fast_bytes = 200'000, .dense_bytes = 100'000, .raw = 1'000'000};
constexpr Screen NOISE{.fast_bytes = 8'300'000, .dense_bytes = 8'300'000, .raw = 8'294'400};
constexpr Screen BIG_CHANGE{.fast_bytes = 4'000'000, .dense_bytes = 2'000'000, .raw = 8'294'400};
constexpr Screen DESKTOP{
    .fast_bytes = 200'000, .dense_bytes = 100'000, .raw = 1'000'000, .varying = true};

// 200 kB take 400 ms: 2.5 frames a second.
constexpr Path SLOW_LINK{.link_per_kb = 2ms, .viewer = 5ms};
// A fast link and a page that takes 125 ms to paint each frame.
constexpr Path SLOW_VIEWER{.link_per_kb = 2us, .viewer = 125ms};
constexpr Path FAR_VIEWER{.link_per_kb = 2us, .viewer = 5ms, .latency = 150ms};
constexpr Path FAST_LINK{.link_per_kb = 2us, .viewer = 5ms};
// 8.3 MB take 830 ms.
constexpr Path NARROW_LINK{.link_per_kb = 100us, .viewer = 5ms};

struct GaugeCase {
    const char* name;
    std::vector<std::pair<Path, int>> stretches;
    Screen screen;
    // The effort the last `judged` frames take, and how many of them may take the other one
    // (while it is measured again).
    Effort wanted;
    std::size_t judged;
    std::size_t others;
};

void PrintTo(const GaugeCase& c, std::ostream* os) {
    *os << c.name;
}

class Judgement : public testing::TestWithParam<GaugeCase> {};

TEST_P(Judgement, CompressesDenselyOnlyWhereTheLinkHoldsFramesBack) {
    const GaugeCase& c = GetParam();
    const std::vector<Effort> efforts = simulate(c.stretches, c.screen);
    ASSERT_GE(efforts.size(), c.judged);
    const auto others = std::count_if(efforts.end() - static_cast<std::ptrdiff_t>(c.judged),
                                      efforts.end(), [&](Effort e) { return e != c.wanted; });
    EXPECT_LE(static_cast<std::size_t>(others), c.others);
}

INSTANTIATE_TEST_SUITE_P(
    LinkGauge, Judgement,
    testing::Values(
        // 40 frames of 2.5 a second: 16 s, in which each effort is measured again three times.
        GaugeCase{"slow_link_dense", {{SLOW_LINK, 60}}, WINDOWS, Effort::Dense, 40, 6},
        GaugeCase{
            "slow_link_big_frames_dense", {{NARROW_LINK, 40}}, BIG_CHANGE, Effort::Dense, 20, 6},
        // Here the link catches up after small frames now and then, and the frame after that
        // is fast.
        GaugeCase{"slow_link_desktop_dense", {{SLOW_LINK, 80}}, DESKTOP, Effort::Dense, 60, 20},
        GaugeCase{"slow_viewer_fast", {{SLOW_VIEWER, 120}}, WINDOWS, Effort::Fast, 80, 6},
        GaugeCase{"slow_viewer_desktop_fast", {{SLOW_VIEWER, 120}}, DESKTOP, Effort::Fast, 80, 6},
        GaugeCase{"far_viewer_fast", {{FAR_VIEWER, 120}}, WINDOWS, Effort::Fast, 80, 6},
        GaugeCase{"slow_viewer_noise_fast", {{SLOW_VIEWER, 120}}, NOISE, Effort::Fast, 80, 0},
        GaugeCase{"slow_link_noise_fast", {{NARROW_LINK, 40}}, NOISE, Effort::Fast, 20, 0},
        GaugeCase{"fast_link_fast", {{FAST_LINK, 100}}, WINDOWS, Effort::Fast, 100, 0},
        GaugeCase{"recovered_link_fast",
                  {{SLOW_LINK, 40}, {FAST_LINK, 60}},
                  WINDOWS,
                  Effort::Fast,
                  50,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
