// Sharing end to end over the loopback relay: a host service in a child process (this program
// started again with --host) shares a synthetic 1920 × 1080 desktop at 20 frames a second, and
// a viewer session in this process connects to it through the relay, with 0, 50 and 100 ms of
// round trip added by the relay, and over a slow link (the host's bytes reach the viewer at
// 150 kB/s, with no added round trip; measured longer, after a longer warm-up), and to a slow
// viewer (one that takes 100 ms over each frame before it takes the next, as a page that paints
// slowly does).
//
// The desktop changes the way a desktop does: a mouse pointer moves every frame, a character is
// typed every frame, a clock ticks every second, and a browser-sized window scrolls every two
// seconds. Each capture writes its own time into the first two pixels, so the viewer reads from
// its canvas, right after applying a frame, how long ago that frame was captured.
//
// Reported per case: frames per second delivered to the viewer, capture-to-applied latency
// (median and 99th percentile), bytes per frame on the viewer's connection, and the host
// process's CPU time per frame. Over the slow link, bytes per frame show whether the host
// compresses harder where the link holds frames back. Baselines measured in the same run: the CPU
// time of encoding the same desktop with the tile encoder alone in this process (so host CPU per
// frame is shown as a multiple of the encoding it cannot avoid), and the no-latency case for the
// frame rate.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/encoder.hpp"
#include "peer/connect.hpp"
#include "peer/service.hpp"
#include "peer/viewer.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "tests/support/fake_screen.hpp"
#include "tests/support/recording_input.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/tcp_tap.hpp"
#include "tests/support/test_relay.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;
constexpr std::uint32_t FPS = 20;
constexpr auto WARM_UP = 1s;
constexpr auto WINDOW = 6s;
// Over the slow link: the first keyframe takes seconds, and a scrolled window a second or two.
constexpr auto SLOW_WARM_UP = 5s;
constexpr auto SLOW_WINDOW = 15s;

// ---------------------------------------------------------------------------------------------
// The synthetic desktop

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

class Desktop {
  public:
    Desktop() : image_{WIDTH, HEIGHT, std::vector<std::uint8_t>(std::size_t{WIDTH} * HEIGHT * 4)} {
        // Wallpaper: a vertical gradient; a task bar; an editor and a browser window.
        for (std::uint32_t y = 0; y < HEIGHT; ++y) {
            fill(0, y, WIDTH, 1, 0x203040 + (y * 40 / HEIGHT) * 0x010101);
        }
        fill(0, HEIGHT - 40, WIDTH, 40, 0x2B2B2B);
        fill(EDITOR_X - 2, EDITOR_Y - 24, EDITOR_W + 4, EDITOR_H + 26, 0x3C3F41);
        fill(EDITOR_X, EDITOR_Y, EDITOR_W, EDITOR_H, 0xFAFAFA);
        fill(BROWSER_X - 2, BROWSER_Y - 24, BROWSER_W + 4, BROWSER_H + 26, 0x3C3F41);
        fill(BROWSER_X, BROWSER_Y, BROWSER_W, BROWSER_H, 0xFFFFFF);
        for (std::uint32_t line = 0; line + 16 <= BROWSER_H; line += 20) text_line(line);
        under_pointer_.resize(POINTER * POINTER * 4);
        save_under_pointer();
    }

    // The next capture: the desktop one frame later, stamped with the capture time.
    capture::Image next(std::uint64_t stamp) {
        ++frame_;
        move_pointer();
        type_character();
        if (frame_ % FPS == 0) tick_clock();
        if (frame_ % (2 * FPS) == 0) scroll_browser();
        std::memcpy(image_.pixels.data(), &stamp, sizeof stamp);
        return image_;
    }

    // The capture time written into `pixels` by next().
    static std::uint64_t stamp_of(std::span<const std::uint8_t> pixels) {
        std::uint64_t stamp = 0;
        if (pixels.size() >= sizeof stamp) std::memcpy(&stamp, pixels.data(), sizeof stamp);
        return stamp;
    }

  private:
    static constexpr std::uint32_t EDITOR_X = 120, EDITOR_Y = 120, EDITOR_W = 760, EDITOR_H = 560;
    static constexpr std::uint32_t BROWSER_X = 960, BROWSER_Y = 160, BROWSER_W = 880,
                                   BROWSER_H = 760;
    static constexpr std::uint32_t POINTER = 16;

    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return &image_.pixels[(std::size_t{y} * WIDTH + x) * 4];
    }

    void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
              std::uint32_t rgb) {
        for (std::uint32_t row = y; row < std::min(y + h, HEIGHT); ++row) {
            for (std::uint32_t col = x; col < std::min(x + w, WIDTH); ++col) {
                std::uint8_t* p = at(col, row);
                p[0] = static_cast<std::uint8_t>(rgb >> 16);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb);
                p[3] = 0xFF;
            }
        }
    }

    // A glyph-like 8 × 14 pattern in dark grey.
    void glyph(std::uint32_t x, std::uint32_t y, std::uint64_t seed) {
        for (std::uint32_t row = 0; row < 14; ++row) {
            const auto bits =
                static_cast<std::uint32_t>((seed * 0x9E3779B97F4A7C15ULL) >> (row * 4));
            for (std::uint32_t col = 0; col < 7; ++col) {
                if ((bits >> col) & 1) fill(x + col, y + row, 1, 1, 0x202020);
            }
        }
    }

    void text_line(std::uint32_t line) {
        fill(BROWSER_X, BROWSER_Y + line, BROWSER_W, 20, 0xFFFFFF);
        const std::uint32_t length = 40 + (line * 7919 + frame_ * 31) % 60;
        for (std::uint32_t c = 0; c < length; ++c) {
            glyph(BROWSER_X + 12 + c * 8, BROWSER_Y + line + 3, line * 131 + c + frame_);
        }
    }

    void save_under_pointer() {
        for (std::uint32_t row = 0; row < POINTER; ++row) {
            std::memcpy(&under_pointer_[row * POINTER * 4], at(pointer_x_, pointer_y_ + row),
                        POINTER * 4);
        }
    }

    void move_pointer() {
        for (std::uint32_t row = 0; row < POINTER; ++row) {
            std::memcpy(at(pointer_x_, pointer_y_ + row), &under_pointer_[row * POINTER * 4],
                        POINTER * 4);
        }
        const double t = static_cast<double>(frame_) / FPS;
        pointer_x_ = static_cast<std::uint32_t>(900 + 700 * std::sin(t * 0.9));
        pointer_y_ = static_cast<std::uint32_t>(500 + 400 * std::sin(t * 1.3));
        save_under_pointer();
        for (std::uint32_t row = 0; row < POINTER; ++row)
            fill(pointer_x_, pointer_y_ + row, row + 1, 1, 0);
    }

    void type_character() {
        const std::uint32_t per_line = (EDITOR_W - 24) / 8;
        const std::uint32_t lines = (EDITOR_H - 24) / 18;
        if (typed_ == per_line * lines) {
            fill(EDITOR_X, EDITOR_Y, EDITOR_W, EDITOR_H, 0xFAFAFA);
            typed_ = 0;
        }
        glyph(EDITOR_X + 12 + (typed_ % per_line) * 8, EDITOR_Y + 12 + (typed_ / per_line) * 18,
              frame_);
        ++typed_;
    }

    void tick_clock() {
        fill(WIDTH - 120, HEIGHT - 30, 100, 20, 0x2B2B2B);
        for (std::uint32_t c = 0; c < 8; ++c) glyph(WIDTH - 110 + c * 10, HEIGHT - 27, frame_ + c);
    }

    void scroll_browser() {
        constexpr std::uint32_t SHIFT = 60;
        for (std::uint32_t row = BROWSER_Y; row + SHIFT < BROWSER_Y + BROWSER_H; ++row) {
            std::memmove(at(BROWSER_X, row), at(BROWSER_X, row + SHIFT), BROWSER_W * 4);
        }
        for (std::uint32_t line = BROWSER_H - SHIFT; line + 16 <= BROWSER_H; line += 20) {
            text_line(line);
        }
        save_under_pointer();
    }

    capture::Image image_;
    std::uint64_t frame_ = 0;
    std::uint32_t typed_ = 0;
    std::uint32_t pointer_x_ = 900;
    std::uint32_t pointer_y_ = 500;
    std::vector<std::uint8_t> under_pointer_;
};

// ---------------------------------------------------------------------------------------------
// The host process

// Shares the desktop through the relay at `relay`, approves every viewer, prints "<id> <code>"
// once online, and runs until its standard input closes.
int host_main(const std::string& relay) {
    auto [stop_tx, stop_rx] = runtime::watch(false);
    auto [password_tx, password_rx] = runtime::watch(peer::service::PasswordSlot{});
    auto [link_tx, link_rx] =
        runtime::watch(peer::service::AccountLink{peer::service::AccountLink::Unlinked{}});
    auto [event_tx, event_rx] =
        runtime::channel<peer::service::HostEvent>(peer::service::EVENT_CAPACITY);

    auto script = std::make_shared<velto_test::FakeScreenScript>();
    script->set_monitors({velto_test::fake_monitor("Desktop", WIDTH, HEIGHT, 0, true)});
    auto desktop = std::make_shared<Desktop>();
    // Captures run one at a time on the blocking pool, so the desktop needs no lock of its own.
    script->set_painter([desktop](std::size_t, std::uint64_t) { return desktop->next(now_ns()); });
    auto input = std::make_shared<velto_test::InputRecord>();
    auto factory = std::make_shared<const peer::service::OpenDevices>(
        [script, input]() -> std::expected<peer::service::Devices, peer::PeerError> {
            return peer::service::Devices{velto_test::make_fake_screen(script),
                                          velto_test::make_recording_input(input)};
        });
    peer::service::HostServiceConfig config{
        .relay = relay,
        .device_key = relay::DeviceKey::generate(),
        .device_name = "Bench host",
        .fps = FPS,
        .view_only = false,
        .ask_approval = true,
    };
    peer::service::HostControl control{std::move(stop_rx), runtime::Notify::create(),
                                       std::move(password_rx), std::move(link_rx)};
    runtime::spawn([](auto run) -> runtime::awaitable<void> {
        (void)co_await std::move(run);
    }(peer::service::run_host_service(std::move(config), std::move(factory), std::move(event_tx),
                                      std::move(control))));
    runtime::spawn(
        [](runtime::Receiver<peer::service::HostEvent> events) -> runtime::awaitable<void> {
            std::string code;
            bool told = false;
            while (auto event = co_await events.recv()) {
                if (auto* c = std::get_if<peer::service::HostEvent::Code>(&*event)) code = c->text;
                if (auto* ask = std::get_if<peer::service::HostEvent::Ask>(&*event)) {
                    ask->reply.send(true);
                }
                if (auto* online = std::get_if<peer::service::HostEvent::Online>(&*event)) {
                    if (!told) std::printf("%u %s\n", online->id, code.c_str());
                    std::fflush(stdout);
                    told = true;
                }
            }
            co_return;
        }(std::move(event_rx)));

    char sink[64];
    while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    std::fflush(stdout);
    ::_exit(0);
}

// ---------------------------------------------------------------------------------------------
// The viewer side

// A host process started with pipes on its standard input and output.
class HostProcess {
  public:
    explicit HostProcess(const std::string& relay) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::string self = "/proc/self/exe";
        std::string flag = "--host";
        std::string address = relay;
        std::array<char*, 4> argv{self.data(), flag.data(), address.data(), nullptr};
        const int failed =
            posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (failed != 0) throw std::runtime_error("posix_spawn");
        stdin_ = to_child[1];
        stdout_ = ::fdopen(from_child[0], "r");
    }

    ~HostProcess() {
        ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(stdout_);
    }

    // The "<id> <code>" line the host prints once online.
    std::pair<std::uint32_t, std::string> wait_online() {
        unsigned id = 0;
        char code[16] = {};
        if (std::fscanf(stdout_, "%u %15s", &id, code) != 2) throw std::runtime_error("host");
        return {id, code};
    }

    // CPU time the host process has used so far.
    std::chrono::nanoseconds cpu() const {
        clockid_t clock{};
        timespec spent{};
        if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &spent) != 0) return {};
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    std::FILE* stdout_ = nullptr;
};

struct Measured {
    std::size_t frames = 0;
    std::vector<double> latencies_ms;
    std::size_t bytes = 0;
    std::chrono::nanoseconds host_cpu{};
    std::chrono::duration<double> elapsed{};
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Takes the viewer's events for the warm-up and the window, measuring the window; `each` is
// how long it spends on each frame before it takes the next event.
runtime::awaitable<Measured> watch_frames(runtime::Receiver<peer::viewer::ViewerEvent>& events,
                                          const peer::viewer::SharedDecoder& decoder,
                                          const velto_test::TcpTap& tap, const HostProcess& host,
                                          runtime::Duration each, bool slow_link) {
    Measured measured;
    const auto window = slow_link ? SLOW_WINDOW : WINDOW;
    const auto warm_until = Clock::now() + (slow_link ? SLOW_WARM_UP : WARM_UP);
    const auto bytes_so_far = [&tap] {
        const auto records = tap.records();
        return records.empty() ? std::size_t{0} : records.back().downstream_bytes;
    };
    std::optional<Clock::time_point> started;
    std::size_t bytes_at_start = 0;
    std::chrono::nanoseconds cpu_at_start{};
    std::uint64_t last_stamp = 0;
    for (;;) {
        auto event = co_await events.recv();
        if (!event) break;
        if (!std::holds_alternative<peer::viewer::ViewerEvent::Frame>(*event)) continue;
        if (each.count() > 0) co_await runtime::sleep(each);
        const auto now = Clock::now();
        if (!started) {
            if (now < warm_until) continue;
            started = now;
            bytes_at_start = bytes_so_far();
            cpu_at_start = host.cpu();
            continue;
        }
        ++measured.frames;
        std::uint64_t stamp = 0;
        if (auto canvas = decoder->lock()) stamp = Desktop::stamp_of((*canvas)->canvas());
        if (stamp != 0 && stamp != last_stamp) {
            measured.latencies_ms.push_back(static_cast<double>(now_ns() - stamp) / 1e6);
            last_stamp = stamp;
        }
        if (now - *started >= window) {
            measured.elapsed = now - *started;
            measured.bytes = bytes_so_far() - bytes_at_start;
            measured.host_cpu = host.cpu() - cpu_at_start;
            break;
        }
    }
    co_return measured;
}

std::mutex results_mutex;
std::map<std::string, double> results;  // in-run baselines and figures for the summary

void record(const std::string& name, double value) {
    const std::lock_guard lock(results_mutex);
    results[name] = value;
}

std::optional<double> recorded(const std::string& name) {
    const std::lock_guard lock(results_mutex);
    const auto it = results.find(name);
    if (it == results.end()) return std::nullopt;
    return it->second;
}

// Baseline: the tile encoder alone on the same desktop, CPU time per frame in this process.
void BM_EncodeOnly(benchmark::State& state) {
    Desktop desktop;
    codec::Encoder encoder;
    std::size_t frames = 0;
    timespec before{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    for (auto _ : state) {
        const auto image = desktop.next(now_ns());
        auto frame = encoder.encode(image.width, image.height, image.pixels, frames == 0);
        benchmark::DoNotOptimize(frame);
        ++frames;
    }
    timespec after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpu_ms = static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
                          static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
    const double per_frame = cpu_ms / static_cast<double>(frames);
    state.counters["cpu_ms_per_frame"] = per_frame;
    record("encode_cpu_ms", per_frame);
}
BENCHMARK(BM_EncodeOnly)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_EndToEnd(benchmark::State& state) {
    const auto rtt = std::chrono::milliseconds(state.range(0));
    const auto link_rate = static_cast<std::size_t>(state.range(1)) * 1000;
    const auto viewer_each = std::chrono::milliseconds(state.range(2));
    runtime::set_time_scale(1);
    velto_test::TestRelay relay(runtime::executor());
    velto_test::RelayFaults faults;
    faults.latency = rtt / 2;
    relay.set_faults(faults);
    velto_test::TcpTap tap(runtime::executor(), relay.port());
    tap.set_downstream_rate(link_rate);

    for (auto _ : state) {
        HostProcess host(relay.address());
        const auto [id, code_text] = host.wait_online();
        const session::secret::Secret code = *session::code::Code::parse(code_text);
        auto halves =
            velto_test::run_blocking(peer::service::connect_viewer(tap.address(), id, code));
        if (!halves) {
            state.SkipWithError(("connect: " + halves.error().message()).c_str());
            return;
        }
        auto [command_tx, command_rx] =
            runtime::channel<peer::viewer::ViewerCommand>(peer::viewer::COMMAND_CAPACITY);
        auto [event_tx, event_rx] =
            runtime::channel<peer::viewer::ViewerEvent>(peer::viewer::EVENT_CAPACITY);
        const auto decoder = std::make_shared<peer::viewer::DecoderLock>();
        auto session = runtime::spawn_task(
            peer::viewer::run_viewer(std::move(halves->sender), std::move(halves->receiver),
                                     decoder, std::move(command_rx), std::move(event_tx)));

        const Measured m = velto_test::run_blocking(
            watch_frames(event_rx, decoder, tap, host, viewer_each, link_rate > 0));
        state.SetIterationTime(m.elapsed.count());

        peer::viewer::ViewerCommand disconnect = peer::viewer::ViewerCommand::Disconnect{};
        (void)command_tx.try_send(std::move(disconnect));
        // A session waiting for room for its next event (the slow viewer's) sees the command
        // only once nobody takes its events any more.
        { const auto released = std::move(event_rx); }
        (void)velto_test::run_blocking(session.join());

        const double frames = static_cast<double>(std::max<std::size_t>(m.frames, 1));
        const double fps = static_cast<double>(m.frames) / std::max(m.elapsed.count(), 1e-9);
        const double cpu_ms =
            std::chrono::duration<double, std::milli>(m.host_cpu).count() / frames;
        state.counters["fps"] = fps;
        state.counters["latency_p50_ms"] = percentile(m.latencies_ms, 0.5);
        state.counters["latency_p99_ms"] = percentile(m.latencies_ms, 0.99);
        const double bytes_per_frame = static_cast<double>(m.bytes) / frames;
        state.counters["bytes_per_frame"] = bytes_per_frame;
        state.counters["host_cpu_ms_per_frame"] = cpu_ms;
        if (const auto encode = recorded("encode_cpu_ms"); encode && *encode > 0) {
            state.counters["host_cpu_vs_encode"] = cpu_ms / *encode;
        }
        if (link_rate > 0 || viewer_each.count() > 0) {
            // Against the open link: fewer bytes a frame where the host compresses harder, and
            // what that costs it.
            if (const auto open = recorded("bytes_0"); open && *open > 0) {
                state.counters["bytes_vs_open_link"] = bytes_per_frame / *open;
            }
            if (const auto open = recorded("cpu_0"); open && *open > 0) {
                state.counters["host_cpu_vs_open_link"] = cpu_ms / *open;
            }
            continue;
        }
        if (rtt.count() == 0) {
            record("bytes_0", bytes_per_frame);
            record("cpu_0", cpu_ms);
        }
        const std::string key = "fps_" + std::to_string(rtt.count());
        record(key, fps);
        if (const auto base = recorded("fps_0"); base && *base > 0 && rtt.count() > 0) {
            state.counters["fps_vs_no_latency"] = fps / *base;
        }
        // What two frames in flight allow at this round trip, capped by the frame rate.
        const double bound = rtt.count() > 0 ? std::min<double>(FPS, 2000.0 / rtt.count()) : FPS;
        state.counters["fps_vs_bound"] = fps / bound;
    }
}
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"rtt_ms", "link_kBps", "viewer_ms"})
    ->Args({0, 0, 0})
    ->Args({50, 0, 0})
    ->Args({100, 0, 0})
    ->Args({0, 150, 0})
    ->Args({0, 0, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--host") return host_main(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
