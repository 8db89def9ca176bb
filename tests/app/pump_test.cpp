// The viewer pump against a scripted host that misbehaves: the connect command signs in to it
// through the loopback relay, and the test then plays the host's part record by record while a
// page of its own takes the events (and can be made slow) the way the window delivers them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/frames.hpp"
#include "app/library.hpp"
#include "app/state.hpp"
#include "codec/encoder.hpp"
#include "peer/reader.hpp"
#include "peer/text.hpp"
#include "runtime/runtime.hpp"
#include "tests/app/alloc_limit.hpp"
#include "tests/app/headless_page.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using proto::messages::SessionMsg;
using velto_test::run_blocking;

// The events the page received, delivery by delivery; the page can be held busy inside a
// delivery, as a page is while it shows the previous event.
class PageEvents {
  public:
    explicit PageEvents(const shell::ShellHandle& shell) {
        std::promise<void> installed;
        shell.core()->post([&] {
            shell.core()->set_event_sink(
                [this](std::vector<shell::detail::PageEvent>& batch) { deliver(batch); });
            installed.set_value();
        });
        installed.get_future().wait();
    }

    // From now on the page stays busy with the next viewer event until `release`.
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    // The viewer events' payloads so far.
    std::vector<json> viewer_events() {
        const std::lock_guard lock(mutex_);
        return viewer_events_;
    }
    // Waits until `count` viewer events have arrived; false when they did not within the patience.
    bool wait_viewer_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, app_test::PATIENCE,
                                 [&] { return viewer_events_.size() >= count; });
    }
    // Waits for the "ended" viewer event; its reason.
    std::optional<std::string> wait_ended() {
        std::unique_lock lock(mutex_);
        std::optional<std::string> reason;
        changed_.wait_for(lock, app_test::PATIENCE, [&] {
            for (const json& event : viewer_events_) {
                if (event["kind"] == "ended") reason = event["reason"].get<std::string>();
            }
            return reason.has_value();
        });
        return reason;
    }
    // The most viewer events that were handed to the page at once.
    std::size_t largest_delivery() {
        const std::lock_guard lock(mutex_);
        return largest_delivery_;
    }

  private:
    void deliver(std::vector<shell::detail::PageEvent>& batch) {
        std::unique_lock lock(mutex_);
        std::size_t viewer = 0;
        for (const auto& event : batch) {
            if (event.name != "viewer-event") continue;
            ++viewer;
            viewer_events_.push_back(json::parse(event.payload));
        }
        largest_delivery_ = std::max(largest_delivery_, viewer);
        changed_.notify_all();
        if (viewer > 0) changed_.wait(lock, [&] { return !held_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<json> viewer_events_;
    std::size_t largest_delivery_ = 0;
};

// The largest screen a host may announce, 16384 × 16384 (1 GiB of pixels), as a keyframe of a few
// megabytes: every 64 × 64 tile carries the same flat colour.
proto::messages::Frame largest_keyframe() {
    constexpr std::uint32_t side = 16384;
    constexpr std::uint32_t tile = 64;
    std::vector<std::uint8_t> flat(std::size_t{tile} * tile * 4);
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = i % 4 == 3 ? 255 : 0x5a;
    codec::Encoder encoder;
    auto one = encoder.encode(tile, tile, flat, true);
    proto::messages::Frame frame{1, side, side, true, {}};
    if (!one || !*one || (*one)->tiles.size() != 1) return frame;
    for (std::uint32_t y = 0; y < side; y += tile) {
        for (std::uint32_t x = 0; x < side; x += tile) {
            frame.tiles.push_back({x, y, tile, tile, (*one)->tiles[0].data});
        }
    }
    return frame;
}
constexpr std::uint64_t kLargestPicture = std::uint64_t{16384} * 16384 * 4;

// The test program's resident memory, and its peak since the last reset_peak_memory(), in bytes.
std::uint64_t memory_line(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Pixel bytes of a frame message (its size less the header and the records).
std::uint64_t pixel_bytes(const std::vector<std::uint8_t>& message) {
    const std::uint64_t count =
        message[12] | message[13] << 8 | message[14] << 16 | std::uint64_t{message[15]} << 24;
    return message.size() - velto_remote::frames::HEADER_BYTES -
           count * velto_remote::frames::RECORD_BYTES;
}

class ViewerPump : public testing::Test {
  protected:
    void SetUp() override {
        runtime::set_time_scale(1);
        page.shell().manage(state);
        page.shell().manage(std::make_shared<velto_remote::library::Computers>(
            velto_remote::computers::read(dir.path() / "computers.json")));

        const auto code = session::code::Code::generate();
        auto registered =
            run_blocking(velto_test::ScriptedHost::register_at(relay.address(), code));
        ASSERT_TRUE(registered) << registered.error();
        host.emplace(std::move(*registered));
        auto accepting = runtime::spawn_task(host->accept());
        frames = page.open_channel();
        const auto reply = page.call_async("connect", {{"relay", relay.address()},
                                                       {"id", std::to_string(host->id())},
                                                       {"mode", "code"},
                                                       {"secret", code.display()},
                                                       {"remember", false},
                                                       {"frames", frames->argument}});
        auto accepted = run_blocking(accepting.join());
        ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error() : "aborted");
        link.emplace(std::move(**accepted));
        ASSERT_EQ(app_test::answered(reply->wait()).ok, json(nullptr));

        auto [tx, rx] = runtime::channel<peer::ReaderItem>(64);
        host_reader.emplace(
            runtime::spawn_task(peer::reader_task(std::move(link->receiver), std::move(tx))));
        from_viewer.emplace(std::move(rx));
    }

    void host_sends(const SessionMsg& message) {
        ASSERT_TRUE(run_blocking(link->sender.send(message)).has_value());
    }
    // The next message from the viewer; nothing when the connection ended or nothing came
    // within the patience.
    std::optional<SessionMsg> host_hears() {
        auto item = run_blocking(runtime::timeout(app_test::PATIENCE, from_viewer->recv()));
        if (!item || !*item || !**item) return std::nullopt;
        return std::move(***item);
    }
    bool slot_empty() {
        auto slot = state->viewer.acquire();
        return slot && !(*slot)->has_value();
    }

    velto_test::TempDir dir;
    velto_test::TestRelay relay{runtime::executor()};
    app_test::HeadlessPage page;
    PageEvents seen{page.shell()};
    std::shared_ptr<velto_remote::AppState> state = std::make_shared<velto_remote::AppState>();
    std::optional<velto_test::ScriptedHost> host;
    std::optional<app_test::HeadlessPage::Channel> frames;
    std::optional<velto_test::HostLink> link;
    std::optional<runtime::AbortOnDrop<void>> host_reader;
    std::optional<peer::ReaderReceiver> from_viewer;
};

// While it lives, the process can open no new descriptor, so the shared memory a frame message
// is built in cannot be made (as when the system has no memory left for it).
class NoNewDescriptors {
  public:
    NoNewDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

  private:
    rlimit saved_{};
};

// A keyframe of a few kilobytes can announce a screen whose frame message needs far more memory
// than there is. The session must then end with a reason, and the slot must be free again:
// otherwise every later connect is refused as a second connection until the program restarts.
TEST_F(ViewerPump, AFrameMessageThereIsNoMemoryForEndsTheSessionAndFreesTheSlot) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan checks each virtual call's object through a pipe of its own, so a process that may
    // open no descriptor fails those checks before the frame message is ever made.
    GTEST_SKIP() << "the sanitizer's checks need new descriptors";
#endif
    constexpr std::uint32_t side = 1024;  // a message of 4 MiB and a little more
    codec::Encoder encoder;
    const std::vector<std::uint8_t> black(std::size_t{side} * side * 4, 0);
    auto keyframe = encoder.encode(side, side, black, true);
    ASSERT_TRUE(keyframe && *keyframe);
    {
        const app_test::AllocationLimit short_of_memory(1 << 20);
        const NoNewDescriptors no_shared_memory;
        host_sends(**keyframe);
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{(*keyframe)->seq}));
        // The session is ended the way the disconnect command ends it.
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::Bye{"closed by viewer"}));
        EXPECT_EQ(seen.wait_ended(), "not enough memory for a 1024x1024 screen");
    }
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(page.call("disconnect").error, "Bağlantı yok.");
    EXPECT_EQ(frames->next(100ms), std::nullopt) << "a frame message reached the page";
}

// A signed-in host can send descriptions and permission states as fast as the connection carries
// them. While the page is busy with one, the next must wait in the session (and so, through the
// missing acknowledgements, in the host), not pile up on the way to the page; none is lost.
TEST_F(ViewerPump, AHostFloodingDescriptionsWaitsForThePageAndLosesNothing) {
    proto::messages::HostInfo info{"ofis-pc", "Linux", {}, 0};
    for (std::uint32_t i = 0; i < 13000; ++i) info.monitors.push_back({"", 1, 1, false});
    constexpr int ROUNDS = 100;
    seen.hold();
    auto flooding = runtime::spawn_task(
        [](velto_test::HostLink& link, proto::messages::HostInfo info) -> runtime::awaitable<bool> {
            for (int i = 0; i < ROUNDS; ++i) {
                info.shared = static_cast<std::uint32_t>(i);
                const SessionMsg description = info;
                const SessionMsg permissions = SessionMsg::Permissions{i % 2 == 0, false};
                if (!co_await link.sender.send(description)) co_return false;
                if (!co_await link.sender.send(permissions)) co_return false;
            }
            co_return true;
        }(*link, info));
    ASSERT_TRUE(seen.wait_viewer_events(1));
    // The page stays busy for a while; whatever the pump emits meanwhile waits for it.
    std::this_thread::sleep_for(500ms);
    seen.release();

    ASSERT_TRUE(seen.wait_viewer_events(2 * ROUNDS));
    EXPECT_EQ(seen.largest_delivery(), 1u) << "events piled up while the page was busy";
    const auto events = seen.viewer_events();
    for (int i = 0; i < ROUNDS; ++i) {
        SCOPED_TRACE(i);
        const json& description = events[2 * i];
        const json& permissions = events[2 * i + 1];
        EXPECT_EQ(description["kind"], "info");
        EXPECT_EQ(description["info"]["shared"], i);
        EXPECT_EQ(description["info"]["monitors"].size(), peer::MAX_MONITORS);
        EXPECT_EQ(permissions,
                  json({{"kind", "permissions"}, {"control", i % 2 == 0}, {"elevated", false}}));
    }
    const auto flooded = run_blocking(flooding.join());
    EXPECT_TRUE(flooded && *flooded);
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
    EXPECT_EQ(seen.wait_ended(), "Bağlantı kapatıldı.");
}

// A keyframe of a few megabytes may announce 16384 × 16384 pixels. The pump must not make a
// second whole picture of it on its way to the page: the page gets it in parts of at most
// PART_BYTES of pixels, every pixel once, while the program holds the decoder's canvas and little
// more.
TEST_F(ViewerPump, TheLargestKeyframeReachesThePageInPartsWithoutASecondPicture) {
    const proto::messages::Frame keyframe = largest_keyframe();
    ASSERT_EQ(keyframe.tiles.size(), 65536u);
    reset_peak_memory();
    const std::uint64_t before = memory_line("VmRSS");
    host_sends(keyframe);
    std::uint64_t pixels = 0;
    std::size_t parts = 0;
    while (pixels < kLargestPicture) {
        auto message = frames->next();
        ASSERT_TRUE(message) << "after " << parts << " parts";
        ++parts;
        EXPECT_LE(pixel_bytes(*message), velto_remote::frames::PART_BYTES);
        pixels += pixel_bytes(*message);
    }
    EXPECT_EQ(pixels, kLargestPicture);
    EXPECT_EQ(parts, 64u);
    const std::uint64_t peak = memory_line("VmHWM") - before;
    std::printf("largest keyframe: %zu parts, program's peak %.2f x the picture\n", parts,
                static_cast<double>(peak) / static_cast<double>(kLargestPicture));
    // The decoder's canvas (the picture itself) and the parts on their way, with room for the
    // parts the allocator keeps for reuse (1.05 to 1.25 times seen); a second picture makes 2.
    // ThreadSanitizer's allocator and shadow memory count in the peak too, so there it says
    // nothing.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LE(peak, kLargestPicture + kLargestPicture / 2);
#endif
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{1}));
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
    EXPECT_EQ(seen.wait_ended(), "Bağlantı kapatıldı.");
}

// The user disconnects while the page is still busy with the first part of such a frame: the
// session ends and the page hears "ended" after at most the parts already on their way, not after
// the rest of the picture.
TEST_F(ViewerPump, ADisconnectEndsTheViewerWithoutTheRestOfAQueuedLargeFrame) {
    host_sends(largest_keyframe());
    ASSERT_TRUE(frames->next()) << "the first part";
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{1}));
    // The page has taken one part and is busy with it; the channel is full behind it.
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::Bye{"closed by viewer"}));
    std::size_t later = 0;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + app_test::PATIENCE;
    while (!ended) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no \"ended\" for the page";
        if (frames->next(10ms)) ++later;
        const auto events = seen.viewer_events();
        ended = !events.empty() && events.back()["kind"] == "ended";
        ASSERT_LT(later, 63u) << "the whole picture went to the page before it ended";
    }
    EXPECT_EQ(seen.wait_ended(), "Bağlantı kapatıldı.");
    while (frames->next(10ms)) ++later;
    EXPECT_LE(later, 4u) << "parts the page got after the disconnect";
    EXPECT_TRUE(slot_empty());
}

}  // namespace
