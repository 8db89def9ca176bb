// Viewing through the real window and page bridge: a page calls connect with a binary channel,
// paints the frame messages that arrive on it, sends its input without waiting for answers, and
// disconnects; the host service shares a scripted screen through the loopback relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/page_harness.hpp"
#include "tests/peer/host_harness.hpp"
#include "tests/support/fake_screen.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Paints one frame message into `pixels` (resized to the message's picture); false when the
// message is not well formed.
bool paint(const std::vector<std::uint8_t>& message, std::uint32_t& width, std::uint32_t& height,
           std::vector<std::uint8_t>& pixels) {
    if (message.size() < 16) return false;
    if (word(message, 0) != width || word(message, 4) != height) {
        width = word(message, 0);
        height = word(message, 4);
        pixels.assign(std::size_t{width} * height * 4, 0);
    }
    std::size_t at = 16;
    for (std::uint32_t i = 0; i < word(message, 12); ++i) {
        if (at + 16 > message.size()) return false;
        const std::uint32_t x = word(message, at), y = word(message, at + 4);
        const std::uint32_t w = word(message, at + 8), h = word(message, at + 12);
        at += 16;
        if (x + w > width || y + h > height || at + std::size_t{w} * h * 4 > message.size()) {
            return false;
        }
        for (std::uint32_t row = 0; row < h; ++row, at += std::size_t{w} * 4) {
            std::memcpy(&pixels[(std::size_t{y + row} * width + x) * 4], &message[at],
                        std::size_t{w} * 4);
        }
    }
    return at == message.size();
}

// The index of the first "viewer-event" of `kind` from `from` on; nothing when none came.
std::optional<int> viewer_event(velto_test::PageHarness& page, const std::string& kind,
                                int from = 0) {
    for (int index = from;; ++index) {
        auto event = page.wait_event("viewer-event", index);
        if (!event) return std::nullopt;
        if (event->value("kind", "") == kind) return index;
    }
}

TEST(ViewerPage, ConnectPaintsTheHostsScreenKeepsInputInOrderAndEnds) {
    runtime::set_time_scale(1);
    velto_test::TestRelay relay(runtime::executor());
    peer_test::HostOptions options;
    options.relay = relay.address();
    options.ask_approval = false;
    peer_test::TestHost host(std::move(options));
    const capture::Image screen = velto_test::noise_image(200, 120, 5);
    host.screen->set_monitors({velto_test::fake_monitor("Screen", 200, 120, 0, true)});
    host.screen->set_image(0, screen);
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    velto_test::PageHarness page({"viewer-event", "computers-changed"});
    ASSERT_TRUE(page.ready()) << page.process().errors();
    const json args = {{"relay", relay.address()},
                       {"id", std::to_string(host.id())},
                       {"mode", "code"},
                       {"secret", host.code()},
                       {"remember", false}};
    const int call = page.send("connect", args, "frames");
    EXPECT_EQ(page.result(call), json({{"ok", nullptr}}));
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));

    const auto info = viewer_event(page, "info");
    ASSERT_TRUE(info);
    EXPECT_EQ(*page.wait_event("viewer-event", *info),
              json::parse(R"({"info":{"monitors":[{"height":120,"name":"Screen","primary":true,)"
                          R"("width":200}],"name":"Test host","os":"linux","shared":0},)"
                          R"("kind":"info"})"));

    // The frame messages on the page's channel paint the host's screen.
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    for (int index = 0; !(width == 200 && height == 120 && pixels == screen.pixels); ++index) {
        auto message = page.wait_message(call, index);
        ASSERT_TRUE(message) << "frame message " << index << " did not arrive";
        ASSERT_TRUE(paint(*message, width, height, pixels));
    }

    // Input sent without waiting for answers reaches the host in the order of the calls.
    constexpr int COUNT = 1000;
    std::vector<int> steps;
    for (int i = 0; i < COUNT; ++i) {
        const json event = {{"type", "move"}, {"x", i / double(COUNT - 1)}, {"y", 0.25}};
        steps.push_back(page.send("send_input", {{"event", event}}));
    }
    for (const int step : steps) ASSERT_EQ(page.result(step), json({{"ok", nullptr}}));
    const auto give_up = std::chrono::steady_clock::now() + peer_test::GUARD;
    while (host.input->applied().size() < COUNT && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::uint16_t> xs;
    for (const auto& applied : host.input->applied()) {
        const auto* move = std::get_if<proto::messages::InputEvent::Move>(&applied.event);
        ASSERT_NE(move, nullptr);
        xs.push_back(move->x);
    }
    ASSERT_EQ(xs.size(), std::size_t{COUNT});
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
    EXPECT_EQ(std::adjacent_find(xs.begin(), xs.end()), xs.end());

    // Disconnecting ends the session on both sides; the page may connect again at once.
    EXPECT_EQ(page.invoke("disconnect"), json({{"ok", nullptr}}));
    EXPECT_EQ(host.take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
    const auto ended = viewer_event(page, "ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(*page.wait_event("viewer-event", *ended),
              json({{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}}));
    json again = args;
    again["secret"] = host.code();
    const int second = page.send("connect", again, "frames");
    EXPECT_EQ(page.result(second), json({{"ok", nullptr}}));
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
    EXPECT_EQ(page.invoke("disconnect"), json({{"ok", nullptr}}));
}

}  // namespace
