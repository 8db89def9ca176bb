// Sharing and viewing in one process: the host service registered at the loopback relay with a
// synthetic moving 1920x1080 screen, and a viewer that connects to it by ID and code with the
// real sign-in and runs the viewer session until its canvas shows what the host last captured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "peer/connect.hpp"
#include "peer/service.hpp"
#include "peer/viewer.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "tests/peer/host_harness.hpp"
#include "tests/support/fake_screen.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using peer::service::HostEvent;
using peer::viewer::ViewerCommand;
using peer::viewer::ViewerEvent;
using Words = std::vector<std::string>;

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;
// Captures during which the picture moves; after the last one it stands still.
constexpr std::uint64_t MOVING_STEPS = 30;

// A noisy desktop with a 240x160 window that moves across it and changes its content with the
// step: every step changes tiles in several places, not just one.
class MovingScreen {
  public:
    MovingScreen() : background_(velto_test::noise_image(WIDTH, HEIGHT, 7)) {}

    capture::Image paint(std::uint64_t step) const {
        capture::Image image = background_;
        const std::uint32_t x = static_cast<std::uint32_t>((step * 53) % (WIDTH - WINDOW_W));
        const std::uint32_t y = static_cast<std::uint32_t>((step * 29) % (HEIGHT - WINDOW_H));
        for (std::uint32_t row = 0; row < WINDOW_H; ++row) {
            auto* line = &image.pixels[(std::size_t{y + row} * WIDTH + x) * 4];
            for (std::uint32_t col = 0; col < WINDOW_W * 4; ++col) {
                line[col] = static_cast<std::uint8_t>((row * 7 + col + step * 13) & 0xFF);
            }
        }
        return image;
    }

  private:
    static constexpr std::uint32_t WINDOW_W = 240;
    static constexpr std::uint32_t WINDOW_H = 160;
    capture::Image background_;
};

TEST(EndToEnd, ViewerCanvasEqualsTheHostsLastImage) {
    runtime::set_time_scale(1);
    velto_test::TestRelay relay(runtime::executor());
    peer_test::HostOptions options;
    options.relay = relay.address();
    peer_test::TestHost host(std::move(options));

    const auto screen = std::make_shared<MovingScreen>();
    const auto last_step = std::make_shared<std::atomic<std::uint64_t>>(0);
    host.screen->set_monitors({velto_test::fake_monitor("Screen", WIDTH, HEIGHT, 0, true)});
    host.screen->set_painter([screen, last_step](std::size_t, std::uint64_t number) {
        const std::uint64_t step = std::min(number, MOVING_STEPS);
        last_step->store(step);
        return screen->paint(step);
    });
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    // The viewer's side, as the connect command runs it.
    const session::secret::Secret code = host.code_value();
    auto halves =
        velto_test::run_blocking(peer::service::connect_viewer(relay.address(), host.id(), code));
    ASSERT_TRUE(halves) << halves.error().message();
    auto ask = host.take(1);
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));
    std::get<HostEvent::Ask>(ask[0]).reply.send(true);
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));

    auto [command_tx, command_rx] = runtime::channel<ViewerCommand>(peer::viewer::COMMAND_CAPACITY);
    auto [event_tx, event_rx] = runtime::channel<ViewerEvent>(peer::viewer::EVENT_CAPACITY);
    const auto decoder = std::make_shared<peer::viewer::DecoderLock>();
    auto session = runtime::spawn_task(
        peer::viewer::run_viewer(std::move(halves->sender), std::move(halves->receiver), decoder,
                                 std::move(command_rx), std::move(event_tx)));

    // Frames until the canvas shows the picture the host stopped at.
    const capture::Image last = screen->paint(MOVING_STEPS);
    std::size_t frames = 0;
    bool first_was_key = false;
    bool matches = false;
    const auto give_up = std::chrono::steady_clock::now() + peer_test::GUARD;
    while (!matches && std::chrono::steady_clock::now() < give_up) {
        auto event = velto_test::run_blocking(runtime::timeout(1s, event_rx.recv()));
        if (!event) continue;
        ASSERT_TRUE(*event) << "the viewer session ended early";
        const auto* frame = std::get_if<ViewerEvent::Frame>(&**event);
        if (frame == nullptr) continue;
        if (frames++ == 0) first_was_key = frame->key;
        auto canvas = decoder->lock();
        ASSERT_TRUE(canvas);
        const auto pixels = (*canvas)->canvas();
        matches = (*canvas)->width() == WIDTH && (*canvas)->height() == HEIGHT &&
                  pixels.size() == last.pixels.size() &&
                  std::memcmp(pixels.data(), last.pixels.data(), pixels.size()) == 0;
    }
    EXPECT_TRUE(matches);
    EXPECT_TRUE(first_was_key);
    EXPECT_GT(frames, 1u);
    EXPECT_EQ(last_step->load(), MOVING_STEPS);

    // The viewer leaves; the host reports it and draws a new code.
    ViewerCommand disconnect = ViewerCommand::Disconnect{};
    ASSERT_EQ(command_tx.try_send(std::move(disconnect)), runtime::TrySend::Ok);
    auto ended = velto_test::run_blocking(session.join());
    ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().message() : "aborted");
    EXPECT_TRUE(std::holds_alternative<peer::viewer::ViewerEnd::Disconnected>(**ended));
    EXPECT_EQ(host.take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
}

}  // namespace
