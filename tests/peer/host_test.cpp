// The host session loop against a scripted viewer over a real record channel (a loopback TCP
// connection with the direction keys set directly), with a scripted screen and a recording input
// sink: pacing and flow control, keyframes, permissions, input, monitor choice, every end, the
// end's text form, and a 4K screen whose keyframe does not fit one record.
#include "peer/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "input/error.hpp"
#include "logging/log.hpp"
#include "peer/reader.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "tests/runtime/run.hpp"
#include "tests/support/fake_screen.hpp"
#include "tests/support/recording_input.hpp"
#include "tests/support/tcp_tap.hpp"

namespace {

namespace msg = proto::messages;
using msg::PermissionKind;
using msg::SessionMsg;
using peer::host::HostEnd;
using runtime::awaitable;
using velto_test::FakeScreenScript;
using velto_test::InputRecord;
using End = std::expected<HostEnd, peer::PeerError>;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Real-time limit of the blocking waits on the fake screen: only a hung loop reaches it.
constexpr auto GUARD = 20s;
constexpr const char* HOST_NAME = "test-host";
constexpr std::uint64_t MAX_COUNTER = std::numeric_limits<std::uint64_t>::max();

session::channel::Key key(std::uint8_t fill) {
    session::channel::Key k{};
    k.fill(fill);
    return k;
}

// `real` of real time on the runtime's scaled clock.
runtime::Duration scaled(std::chrono::milliseconds real) {
    return std::chrono::duration_cast<runtime::Duration>(real * runtime::time_scale());
}

// ---------------------------------------------------------------------------
// Short texts of messages and ends, so that expectations read as tables.

std::string yes_no(bool value) {
    return value ? "true" : "false";
}

std::string kind_name(PermissionKind kind) {
    return kind == PermissionKind::Control ? "Control" : "Elevated";
}

std::string reason_name(const std::optional<msg::DenyReason>& reason) {
    if (!reason) return "none";
    switch (*reason) {
        case msg::DenyReason::Declined:
            return "Declined";
        case msg::DenyReason::Unsupported:
            return "Unsupported";
        case msg::DenyReason::Pending:
            return "Pending";
    }
    return "?";
}

struct Describe {
    std::string operator()(const SessionMsg::Confirm&) const { return "Confirm"; }
    std::string operator()(const msg::HostInfo& info) const {
        return fmt::format("HostInfo({}, {}, {} monitors, shared {})", info.name, info.os,
                           info.monitors.size(), info.shared);
    }
    std::string operator()(const msg::Frame& frame) const {
        return fmt::format("Frame({}, {}x{}, {}, {} tiles)", frame.seq, frame.width, frame.height,
                           frame.key ? "key" : "delta", frame.tiles.size());
    }
    std::string operator()(const SessionMsg::FrameAck& ack) const {
        return fmt::format("FrameAck({})", ack.seq);
    }
    std::string operator()(const SessionMsg::KeyframeRequest&) const { return "KeyframeRequest"; }
    std::string operator()(const SessionMsg::SelectMonitor& select) const {
        return fmt::format("SelectMonitor({})", select.index);
    }
    std::string operator()(const SessionMsg::Input&) const { return "Input"; }
    std::string operator()(const SessionMsg::Bye& bye) const { return "Bye(" + bye.reason + ")"; }
    std::string operator()(const SessionMsg::Permissions& p) const {
        return "Permissions(" + yes_no(p.control) + ", " + yes_no(p.elevated) + ")";
    }
    std::string operator()(const SessionMsg::PermissionRequest& r) const {
        return "PermissionRequest(" + kind_name(r.permission) + ")";
    }
    std::string operator()(const SessionMsg::PermissionAnswer& a) const {
        return "PermissionAnswer(" + kind_name(a.permission) + ", " + yes_no(a.granted) + ", " +
               reason_name(a.reason) + ")";
    }
};

std::string describe(const SessionMsg& message) {
    return std::visit(Describe{}, message);
}

std::string describe(const End& end) {
    return end ? "end " + peer::host::to_string(*end) : "error " + end.error().message();
}

SessionMsg request(PermissionKind kind) {
    return SessionMsg::PermissionRequest{kind};
}

// Messages are built outside the coroutines: g++ 12 mishandles an aggregate temporary with a
// non-trivial destructor inside a co_await expression.
SessionMsg bye(std::string reason) {
    return SessionMsg::Bye{std::move(reason)};
}

SessionMsg typed(std::string text) {
    return SessionMsg::Input{msg::InputEvent::Text{std::move(text)}};
}

SessionMsg ack(std::uint64_t seq) {
    return SessionMsg::FrameAck{seq};
}

SessionMsg move_to(std::uint16_t x, std::uint16_t y) {
    return SessionMsg::Input{msg::InputEvent::Move{x, y}};
}

// The host answers this at once, whatever the state, so its answer marks that everything the
// viewer sent before it has been handled.
const SessionMsg PROBE = request(PermissionKind::Elevated);
const std::string PROBE_ANSWER = "PermissionAnswer(Elevated, false, Unsupported)";

awaitable<void> wait_for_stop(std::shared_ptr<runtime::Notify> stop) {
    co_await stop->notified();
}

// Runs a blocking wait on the fake screen off the runtime's task threads.
awaitable<bool> off_loop(std::function<bool()> wait) {
    co_return co_await runtime::blocking(std::move(wait));
}

// ---------------------------------------------------------------------------
// One host session and the viewer's end of it.

struct Options {
    std::uint32_t fps = 20;
    bool view_only = false;
    // Hand the loop an ask channel of this capacity (none: no ask sender).
    std::optional<std::size_t> ask_capacity = 2;
    // Hand the loop no input sink, as a desktop that cannot take input does.
    bool no_sink = false;
    // Start the host's sending counter (and the viewer's receiving one) here.
    std::uint64_t counter = 0;
    // Shrink the host's send buffer and the viewer's receive buffer to this many bytes, so that
    // a viewer that stops reading stalls the host's sends within a frame or two.
    std::optional<int> socket_buffer = std::nullopt;
    // Pass the host's bytes to the viewer at this many bytes a second, through a tap that stands
    // for a slow link (see link()).
    std::optional<std::size_t> link_rate = std::nullopt;
};

class Session {
  public:
    explicit Session(Options options = {}, std::shared_ptr<FakeScreenScript> screen =
                                               std::make_shared<FakeScreenScript>())
        : screen_(std::move(screen)), input_(std::make_shared<InputRecord>()) {
        tcp::acceptor acceptor(runtime::executor(),
                               tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        auto host_socket = std::make_shared<tcp::socket>(runtime::executor());
        std::shared_ptr<tcp::socket> viewer_socket;
        if (options.link_rate) {
            // The viewer dials the tap, which dials the host's end.
            link_ = std::make_unique<velto_test::TcpTap>(runtime::executor(),
                                                         acceptor.local_endpoint().port());
            link_->set_downstream_rate(*options.link_rate);
            const std::string address = link_->address();
            viewer_socket = std::make_shared<tcp::socket>(runtime::executor());
            viewer_socket->connect(tcp::endpoint(
                boost::asio::ip::address_v4::loopback(),
                static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)))));
            *host_socket = acceptor.accept();
        } else {
            host_socket->connect(acceptor.local_endpoint());
            viewer_socket = std::make_shared<tcp::socket>(acceptor.accept());
        }
        if (options.socket_buffer) {
            host_socket->set_option(tcp::socket::send_buffer_size(*options.socket_buffer));
            viewer_socket->set_option(tcp::socket::receive_buffer_size(*options.socket_buffer));
        }

        session::channel::Sender host_tx(host_socket, key(0x11));
        session::channel::Receiver host_rx(host_socket, key(0x22));
        viewer_tx_.emplace(viewer_socket, key(0x22));
        session::channel::Receiver viewer_rx(viewer_socket, key(0x11));
        host_tx.set_counter_for_testing(options.counter);
        viewer_rx.set_counter_for_testing(options.counter);

        auto [reader_tx, reader_rx] = runtime::channel<peer::ReaderItem>(256);
        rx_.emplace(std::move(reader_rx));
        reader_.emplace(runtime::spawn_task(peer::reader_task(std::move(viewer_rx), reader_tx)));

        std::optional<peer::host::AskSender> asks;
        if (options.ask_capacity) {
            auto [ask_tx, ask_rx] =
                runtime::channel<peer::host::PermissionAsk>(*options.ask_capacity);
            ask_tx_.emplace(ask_tx);
            asks.emplace(std::move(ask_tx));
            asks_.emplace(std::move(ask_rx));
        }
        host_.emplace(runtime::spawn_task(peer::host::run_host(
            std::move(host_tx), std::move(host_rx), velto_test::make_fake_screen(screen_),
            options.no_sink ? nullptr : velto_test::make_recording_input(input_), HOST_NAME,
            options.fps, options.view_only, std::move(asks), wait_for_stop(stop_))));
    }

    FakeScreenScript& screen() { return *screen_; }
    InputRecord& input() { return *input_; }
    // The slow link, when the options asked for one.
    velto_test::TcpTap& link() { return *link_; }
    runtime::Notify& stop() { return *stop_; }
    std::optional<runtime::Receiver<peer::host::PermissionAsk>>& asks() { return asks_; }
    // Another sender into the loop's ask channel, standing in for other askers.
    peer::host::AskSender& ask_sender() { return *ask_tx_; }

    // The next message from the host; throws when the connection ended instead.
    awaitable<SessionMsg> next() {
        auto item = co_await rx_->recv();
        if (!item) throw std::runtime_error("viewer: the host closed the connection");
        if (!*item) throw std::runtime_error("viewer: " + item->error().message());
        co_return std::move(**item);
    }

    // The next message within `limit` of scaled time; throws when none came.
    awaitable<SessionMsg> next_within(runtime::Duration limit) {
        auto event = co_await runtime::select(*rx_, runtime::Deadline(runtime::now() + limit));
        if (event.index() == 1) throw std::runtime_error("viewer: nothing arrived in time");
        auto item = std::get<0>(std::move(event));
        if (!item || !*item) throw std::runtime_error("viewer: the connection ended");
        co_return std::move(**item);
    }

    // The next message that is not a frame.
    awaitable<std::string> next_control() {
        for (;;) {
            SessionMsg message = co_await next();
            if (!std::holds_alternative<msg::Frame>(message)) co_return describe(message);
        }
    }

    awaitable<msg::Frame> next_frame() {
        for (;;) {
            SessionMsg message = co_await next();
            if (auto* frame = std::get_if<msg::Frame>(&message)) co_return std::move(*frame);
            throw std::runtime_error("viewer: expected a frame, got " + describe(message));
        }
    }

    // Whether `period` of scaled time passes without a message.
    awaitable<bool> quiet(runtime::Duration period) {
        auto event = co_await runtime::select(*rx_, runtime::Deadline(runtime::now() + period));
        co_return event.index() == 1;
    }

    awaitable<void> send(const SessionMsg& message) {
        auto sent = co_await viewer_tx_->send(message);
        if (!sent) throw std::runtime_error("viewer send: " + sent.error().message());
    }

    // Sends the probe and returns the first non-frame message after it.
    awaitable<std::string> probe() {
        co_await send(PROBE);
        co_return co_await next_control();
    }

    // Sends the next record under the wrong counter, so the host cannot open it.
    awaitable<void> send_garbled(const SessionMsg& message) {
        viewer_tx_->set_counter_for_testing(viewer_tx_->counter() + 1);
        co_await send(message);
    }

    // Stops reading the connection for good, while it stays open.
    void stop_reading() { reader_.reset(); }

    // How the session ended, or nothing when it had not ended within `limit` of real time.
    awaitable<std::optional<std::string>> end_within(std::chrono::milliseconds limit) {
        auto event =
            co_await runtime::select(*host_, runtime::Deadline(runtime::now() + scaled(limit)));
        if (event.index() == 1) co_return std::nullopt;
        auto ended = std::get<0>(std::move(event));
        if (!ended) co_return "the host session task failed";
        co_return describe(*ended);
    }

    // Closes the viewer's end of the connection between two records.
    void hang_up() {
        viewer_tx_.reset();
        reader_.reset();
    }

    awaitable<End> end() {
        auto ended = co_await host_->join();
        if (!ended) throw std::runtime_error("the host session task failed");
        co_return std::move(*ended);
    }

    // Everything the host sent until its goodbye or the end of the connection, as texts; an
    // error item last. Like a real viewer, this one hangs up on the goodbye.
    awaitable<std::vector<std::string>> rest() {
        std::vector<std::string> messages;
        for (;;) {
            auto item = co_await rx_->recv();
            if (!item) co_return messages;
            if (!*item) {
                messages.push_back("error " + item->error().message());
                co_return messages;
            }
            messages.push_back(describe(**item));
            if (std::holds_alternative<SessionMsg::Bye>(**item)) {
                hang_up();
                co_return messages;
            }
        }
    }

  private:
    // Outlives the connection it carries.
    std::unique_ptr<velto_test::TcpTap> link_;
    std::shared_ptr<FakeScreenScript> screen_;
    std::shared_ptr<InputRecord> input_;
    std::shared_ptr<runtime::Notify> stop_ = runtime::Notify::create();
    std::optional<session::channel::Sender> viewer_tx_;
    std::optional<peer::ReaderReceiver> rx_;
    std::optional<runtime::AbortOnDrop<void>> reader_;
    std::optional<peer::host::AskSender> ask_tx_;
    std::optional<runtime::Receiver<peer::host::PermissionAsk>> asks_;
    std::optional<runtime::Task<End>> host_;
};

// Skips the host's description and permissions.
awaitable<void> skip_start(Session& session) {
    co_await session.next();
    co_await session.next();
}

// Ends a session that should still be running and checks that it ends as stopped.
awaitable<void> stop_and_check(Session& session) {
    // Everything the viewer sent is read first: a host that closes with unread data resets the
    // connection, and the viewer may then lose the goodbye.
    EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
    session.stop().notify_one();
    const auto rest = co_await session.rest();
    EXPECT_FALSE(rest.empty());
    if (!rest.empty()) {
        EXPECT_EQ(rest.back(), "Bye(stopped by host)");
    }
    EXPECT_EQ(describe(co_await session.end()), "end Stopped");
}

template <class Body>
void run(Body body) {
    velto_test::run_blocking(body());
}

class HostLoop : public testing::Test {
  protected:
    void SetUp() override { runtime::set_time_scale(1); }
    void TearDown() override { runtime::set_time_scale(1); }
};

// ---------------------------------------------------------------------------
// Pure parts.

struct PeriodCase {
    std::uint32_t fps;
    std::chrono::milliseconds period;
};

TEST(FramePeriod, FollowsTheSetting) {
    const PeriodCase cases[] = {{0, 1000ms}, {1, 1000ms}, {2, 500ms},   {3, 333ms},
                                {20, 50ms},  {60, 16ms},  {1000, 16ms}, {UINT32_MAX, 16ms}};
    for (const auto& c : cases) {
        EXPECT_EQ(peer::host::frame_period(c.fps), runtime::Duration(c.period)) << c.fps;
    }
}

// Pictures taken as soon as the cap allows (a screen that never stops changing): after a burst of
// at most three, one a period, on the dot, whatever the phase of the first.
TEST(FramePace, KeepsAScreenThatNeverStopsChangingToTheFrameRate) {
    const runtime::Duration period = 50ms;
    for (const runtime::Duration start : {runtime::Duration(0ms), runtime::Duration(17ms)}) {
        peer::host::FramePace pace(period);
        runtime::Instant clock = runtime::Instant{} + 1h + start;
        std::vector<runtime::Instant> taken;
        for (int n = 0; n < 400; ++n) {
            clock = std::max(clock, pace.earliest());
            taken.push_back(clock);
            pace.taken(clock);
        }
        EXPECT_EQ(taken[1], taken[0]);
        EXPECT_EQ(taken[2], taken[0]);
        EXPECT_EQ(taken[3], taken[0] + period);
        for (std::size_t n = 4; n < taken.size(); ++n) {
            ASSERT_EQ(taken[n] - taken[n - 1], period) << n;
        }
        // Any second of it holds at most 20 + 3 pictures, and ten seconds at most 200 + 3.
        for (const auto& [window, most] :
             {std::pair{runtime::Duration(1s), 23}, std::pair{runtime::Duration(10s), 203}}) {
            for (std::size_t first = 0; first < taken.size(); ++first) {
                const auto in_window =
                    std::count_if(taken.begin() + static_cast<std::ptrdiff_t>(first), taken.end(),
                                  [&](runtime::Instant at) { return at < taken[first] + window; });
                ASSERT_LE(in_window, most) << first;
            }
        }
    }
}

// A screen that changes a little less often than the frame rate (19.9 times a second against 20)
// is taken as each change is drawn, never held back, after a first picture at any phase, whether
// each picture takes its time to finish and when one change is taken in two parts.
TEST(FramePace, TakesAScreenSlowerThanTheCapAsItChanges) {
    const runtime::Duration period = 50ms;
    const runtime::Duration change = 50250us;
    const struct Case {
        const char* what;
        runtime::Duration first_after;  // the first picture after the first change
        runtime::Duration busy;         // from a change to the moment its picture counts
        int split;                      // this change (from 1) is taken twice; 0: none
    } cases[] = {
        {"first picture long after a change", 49ms, 1ms, 0},
        {"first picture just after a change", 1ms, 1ms, 0},
        {"pictures that take 12 ms", 30ms, 12ms, 0},
        {"a change taken in two parts", 30ms, 5ms, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer::host::FramePace pace(period);
        const runtime::Instant zero = runtime::Instant{} + 1h;
        pace.taken(zero + c.first_after);
        for (int n = 1; n < 400; ++n) {
            const runtime::Instant drawn = zero + n * change;
            ASSERT_LE(pace.earliest(), drawn) << n;
            pace.taken(drawn + c.busy);
            if (n == c.split) {
                ASSERT_LE(pace.earliest(), drawn + c.busy) << n;
                pace.taken(drawn + 2 * c.busy);
            }
        }
    }
}

struct TextCase {
    HostEnd end;
    std::string text;
};

TEST(HostEndText, QuotesTheReasonAsALiteral) {
    const TextCase cases[] = {
        {HostEnd::Stopped{}, "Stopped"},
        {HostEnd::ViewerLeft{"closed by viewer"}, R"(ViewerLeft("closed by viewer"))"},
        {HostEnd::ViewerLeft{""}, R"(ViewerLeft(""))"},
        {HostEnd::ViewerLeft{R"(say "hi")"}, R"(ViewerLeft("say \"hi\""))"},
        {HostEnd::ViewerLeft{R"(C:\dir\)"}, R"(ViewerLeft("C:\\dir\\"))"},
        {HostEnd::ViewerLeft{"a\nb\rc\td"}, R"(ViewerLeft("a\nb\rc\td"))"},
        {HostEnd::ViewerLeft{std::string("nul\0end", 7)}, R"(ViewerLeft("nul\0end"))"},
        {HostEnd::ViewerLeft{"bell\x07 esc\x1b del\x7f"},
         R"(ViewerLeft("bell\u{7} esc\u{1b} del\u{7f}"))"},
        {HostEnd::ViewerLeft{"next\u0085line"}, R"(ViewerLeft("next\u{85}line"))"},
        {HostEnd::ViewerLeft{"zero\u200bwidth nb\u00a0sp sep\u2028"},
         R"(ViewerLeft("zero\u{200b}width nb\u{a0}sp sep\u{2028}"))"},
        {HostEnd::ViewerLeft{"bom\ufeff private\ue000"},
         R"(ViewerLeft("bom\u{feff} private\u{e000}"))"},
        {HostEnd::ViewerLeft{"görüşme kapandı ✓ 😀 'tek'"},
         R"(ViewerLeft("görüşme kapandı ✓ 😀 'tek'"))"},
        {HostEnd::ViewerLeft{"bad\xff byte"}, "ViewerLeft(\"bad\uFFFD byte\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer::host::to_string(c.end), c.text);
}

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// A viewer's goodbye can be a whole record long; the text that reaches the application is cut
// after escaping, never inside an escape or a character.
TEST(HostEndText, CutsAReasonOfAWholeRecord) {
    const std::size_t record = 16 * 1024 * 1024;
    const TextCase cases[] = {
        {HostEnd::ViewerLeft{std::string(1024, 'a')},
         "ViewerLeft(\"" + std::string(1024, 'a') + "\")"},
        {HostEnd::ViewerLeft{std::string(record, 'a')},
         "ViewerLeft(\"" + std::string(1024, 'a') + "…\")"},
        // Five characters per escape: 205 of them pass the limit.
        {HostEnd::ViewerLeft{std::string(record, '\x01')},
         "ViewerLeft(\"" + repeated("\\u{1}", 205) + "…\")"},
        {HostEnd::ViewerLeft{repeated("ş", record / 2)},
         "ViewerLeft(\"" + repeated("ş", 1024) + "…\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer::host::to_string(c.end), c.text);
}

TEST(LockedScreen, AJobThatThrowsPoisonsTheLockForEveryLaterJob) {
    peer::host::LockedScreen locked(peer::host::Screen{
        .source = velto_test::make_fake_screen(std::make_shared<FakeScreenScript>()),
        .encoder = codec::Encoder(),
        .selected = 0});
    auto throws = [](peer::host::Screen&) -> std::expected<int, peer::PeerError> {
        throw std::runtime_error("holder failed");
    };
    EXPECT_THROW(locked.with(throws), std::runtime_error);
    bool ran = false;
    auto later = [&ran](peer::host::Screen&) -> std::expected<int, peer::PeerError> {
        ran = true;
        return 1;
    };
    const auto result = locked.with(later);
    EXPECT_FALSE(ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "a worker thread failed");
}

// A source that says where its picture changed, as the X11 source learns it from the server.
class DamagedSource final : public capture::ScreenSource {
  public:
    std::expected<std::vector<msg::MonitorInfo>, capture::CaptureError> monitors() override {
        return std::vector<msg::MonitorInfo>{{.name = "D", .width = 128, .height = 96}};
    }
    std::expected<msg::Geometry, capture::CaptureError> geometry(std::size_t) override {
        return msg::Geometry{.x = 0, .y = 0, .width = 128, .height = 96};
    }
    std::expected<capture::Image, capture::CaptureError> capture(std::size_t) override {
        return picture;
    }
    std::expected<capture::Damage, capture::CaptureError> capture_changes(
        std::size_t, capture::KeptImage& kept, std::chrono::milliseconds wait) override {
        waited = wait;
        kept.own() = picture;
        return damage;
    }

    capture::Image picture = velto_test::solid_image(128, 96, 0x808080FF);
    capture::Damage damage;
    std::chrono::milliseconds waited{-1};
};

// The screen compares only where the source says the picture changed; a change left out there is
// found once the source reports it, and a keyframe takes everything without waiting.
TEST(HostScreen, EncodesWhereTheSourceSaysThePictureChanged) {
    auto owned = std::make_unique<DamagedSource>();
    DamagedSource& source = *owned;
    peer::host::Screen screen{
        .source = std::move(owned), .encoder = codec::Encoder(), .selected = 0};
    const struct Step {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> paint;
        capture::Damage damage;
        bool keyframe;
        std::vector<codec::Rect> tiles;
    } steps[] = {
        {"first, a keyframe",
         {},
         {},
         true,
         {{0, 0, 64, 64}, {64, 0, 64, 64}, {0, 64, 64, 32}, {64, 64, 64, 32}}},
        {"two changes, one reported",
         {{5, 5}, {100, 80}},
         {false, {{0, 0, 64, 64}}},
         false,
         {{0, 0, 64, 64}}},
        {"nothing reported", {}, {false, {}}, false, {}},
        {"the other one reported", {}, {false, {{64, 64, 64, 32}}}, false, {{64, 64, 64, 32}}},
        {"everything may have changed", {{70, 10}}, {}, false, {{64, 0, 64, 64}}},
        {"a keyframe of an unchanged picture",
         {},
         {false, {}},
         true,
         {{0, 0, 64, 64}, {64, 0, 64, 64}, {0, 64, 64, 32}, {64, 64, 64, 32}}},
    };
    std::uint8_t shade = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& [x, y] : step.paint) {
            source.picture.pixels[(std::size_t{y} * 128 + x) * 4] = ++shade;
        }
        source.damage = step.damage;
        auto frame = screen.next_frame(step.keyframe, codec::Effort::Fast, 250ms);
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        EXPECT_EQ(source.waited, step.keyframe ? 0ms : 250ms);
        EXPECT_EQ(frame->read, step.damage.everything || !step.damage.areas.empty());
        std::vector<codec::Rect> tiles;
        for (const auto& tile : frame->frame.tiles())
            tiles.push_back({tile.x, tile.y, tile.w, tile.h});
        EXPECT_EQ(tiles, step.tiles);
    }
}

// ---------------------------------------------------------------------------
// Start and pacing.

TEST_F(HostLoop, StartsWithItsDescriptionPermissionsAndAnImmediateKeyframe) {
    // A clock a thousand times slower than real time makes the 1 s period 1000 s long: only a
    // first tick that is due at once lets a frame through within the wait below.
    runtime::set_time_scale(0.001);
    auto screen = std::make_shared<FakeScreenScript>();
    screen->set_monitors({velto_test::fake_monitor("Left", 100, 70, -100, false),
                          velto_test::fake_monitor("Main", 128, 96, 0, true)});
    const capture::Image image = velto_test::noise_image(100, 70, 7);
    screen->set_image(0, image);
    Session session({.fps = 1}, screen);
    run([&]() -> awaitable<void> {
        const SessionMsg info = co_await session.next();
        EXPECT_EQ(info, SessionMsg(msg::HostInfo{
                            .name = HOST_NAME,
                            .os = "linux",
                            .monitors = {velto_test::fake_monitor("Left", 100, 70).info,
                                         velto_test::fake_monitor("Main", 128, 96, 0, true).info},
                            .shared = 0}));
        EXPECT_EQ(describe(co_await session.next()), "Permissions(true, false)");

        const SessionMsg first = co_await session.next_within(20ms);
        EXPECT_EQ(describe(first), "Frame(1, 100x70, key, 4 tiles)");
        codec::Decoder decoder;
        EXPECT_TRUE(decoder.apply(std::get<msg::Frame>(first)));
        EXPECT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels));
        co_await stop_and_check(session);
    });
    EXPECT_FALSE(session.screen().source_alive());
    EXPECT_FALSE(session.input().sink_alive());
}

// A screen that changes between any two captures, so that every capture makes a frame.
std::shared_ptr<FakeScreenScript> changing_screen() {
    auto screen = std::make_shared<FakeScreenScript>();
    screen->set_painter(
        [](std::size_t, std::uint64_t n) { return velto_test::moving_image(128, 96, n); });
    return screen;
}

TEST_F(HostLoop, WithoutAcknowledgementsExactlyTwoFramesGoOut) {
    runtime::set_time_scale(10);
    Session session({}, changing_screen());
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        EXPECT_EQ((co_await session.next_frame()).seq, 1u);
        EXPECT_EQ((co_await session.next_frame()).seq, 2u);
        // Twenty periods in which every capture would have changed the screen.
        EXPECT_TRUE(co_await session.quiet(1s));
        EXPECT_EQ(session.screen().captures_started(), 2u);
        co_await stop_and_check(session);
    });
}

// A change goes out as it is drawn, not on a fixed schedule: with a period of 1,000 s, the
// keyframe and the two changes the cap lets run ahead of it go out at once, and then nothing
// until the period has passed.
TEST_F(HostLoop, ChangesGoOutAsTheyComeAsFarAsTheFrameRateAllows) {
    runtime::set_time_scale(0.001);
    Session session({.fps = 1}, changing_screen());
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        for (std::uint64_t seq = 1; seq <= 3; ++seq) {
            const SessionMsg frame = co_await session.next_within(20ms);
            EXPECT_EQ(std::get<msg::Frame>(frame).seq, seq);
            co_await session.send(ack(seq));
        }
        // A millisecond of scaled time is a second of real time.
        EXPECT_TRUE(co_await session.quiet(1ms));
        EXPECT_EQ(session.screen().captures_started(), 3u);
        co_await stop_and_check(session);
    });
}

struct AckCase {
    const char* name;
    std::vector<std::uint64_t> acks;
    // Frames that go out afterwards, before captures pause again.
    std::vector<std::uint64_t> frames;
};

void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class FlowControl : public HostLoop, public testing::WithParamInterface<AckCase> {};

// Frames 7 and 8 unacknowledged, then the case's acknowledgements.
TEST_P(FlowControl, AcknowledgementsAreCumulative) {
    runtime::set_time_scale(10);
    Session session({}, changing_screen());
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        for (std::uint64_t seq = 1; seq <= 8; ++seq) {
            EXPECT_EQ((co_await session.next_frame()).seq, seq);
            if (seq <= 6) co_await session.send(ack(seq));
        }
        EXPECT_TRUE(co_await session.quiet(1s));
        for (const std::uint64_t seq : GetParam().acks) {
            co_await session.send(ack(seq));
        }
        for (const std::uint64_t seq : GetParam().frames) {
            EXPECT_EQ((co_await session.next_frame()).seq, seq);
        }
        EXPECT_TRUE(co_await session.quiet(1s));
        co_await stop_and_check(session);
    });
}

INSTANTIATE_TEST_SUITE_P(HostLoop, FlowControl,
                         testing::Values(AckCase{"oldest_frees_one", {7}, {9}},
                                         AckCase{"newest_clears_both", {8}, {9, 10}},
                                         AckCase{"above_all_clears_both", {100}, {9, 10}},
                                         AckCase{"below_all_changes_nothing", {3}, {}},
                                         AckCase{"repeated_changes_nothing", {6, 6}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen of text-like content that changes everywhere at every capture: dense compression
// writes it in far fewer bytes than fast compression.
std::shared_ptr<FakeScreenScript> text_screen() {
    auto screen = std::make_shared<FakeScreenScript>();
    screen->set_painter([](std::size_t, std::uint64_t n) {
        capture::Image image = velto_test::solid_image(256, 192, 0xFFFFFFFF);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                if ((x * 7 + y * 3 + n * 5) % 23 < 4 && y % 12 < 9) {
                    std::uint8_t* pixel = &image.pixels[(std::size_t{y} * image.width + x) * 4];
                    pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>(0x20 + x / 9 % 5);
                }
            }
        }
        return image;
    });
    return screen;
}

// Whether a frame that carries the whole screen was compressed densely: in clearly fewer bytes
// than fast compression makes of the same picture.
bool dense(const msg::Frame& frame, codec::Decoder& decoder) {
    EXPECT_TRUE(decoder.apply(frame).has_value());
    codec::Encoder fast;
    auto again = fast.encode(frame.width, frame.height, decoder.canvas(), true);
    EXPECT_TRUE(again && *again);
    if (!again || !*again) return false;
    EXPECT_EQ(frame.tiles.size(), (*again)->tiles.size());
    std::size_t sent = 0;
    std::size_t fast_bytes = 0;
    for (const auto& tile : frame.tiles) sent += tile.data.size();
    for (const auto& tile : (*again)->tiles) fast_bytes += tile.data.size();
    return static_cast<double>(sent) < 0.85 * static_cast<double>(fast_bytes);
}

struct LinkCase {
    const char* name;
    // Bytes a second of the link (none: as fast as the connection goes).
    std::optional<std::size_t> rate;
    // How long the viewer takes with each frame before it acknowledges it; it reads them as
    // they come.
    std::chrono::milliseconds viewer;
    // The link's rate from frame 25 on, if it changes (0: as fast as the connection goes).
    std::optional<std::size_t> later_rate;
    // How the last frames are compressed.
    bool wanted_dense;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class Compression : public HostLoop, public testing::WithParamInterface<LinkCase> {};

// Of the last eight frames at most two (an effort measured again) are made otherwise.
TEST_P(Compression, IsDenseOnlyWhileTheLinkHoldsFramesBack) {
    const LinkCase& c = GetParam();
    Session session({.link_rate = c.rate}, text_screen());
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        codec::Decoder decoder;
        const std::uint64_t frames = c.later_rate ? 40 : 25;
        std::vector<bool> dense_frames;
        for (std::uint64_t seq = 1; seq <= frames; ++seq) {
            if (seq == 25 && c.later_rate) session.link().set_downstream_rate(*c.later_rate);
            const msg::Frame frame = co_await session.next_frame();
            EXPECT_EQ(frame.seq, seq);
            dense_frames.push_back(dense(frame, decoder));
            if (c.viewer.count() > 0) co_await runtime::sleep(c.viewer);
            co_await session.send(ack(seq));
        }
        const auto others = std::count(dense_frames.end() - 8, dense_frames.end(), !c.wanted_dense);
        EXPECT_LE(others, 2) << testing::PrintToString(dense_frames);
        co_await stop_and_check(session);
    });
}

// The fast frames of this screen take about 115 ms at 250 kB/s, the dense ones about 57: more
// than the frame period either way, so the link holds frames back.
INSTANTIATE_TEST_SUITE_P(
    HostLoop, Compression,
    testing::Values(LinkCase{"slow_link_dense", 250'000, 0ms, std::nullopt, true},
                    LinkCase{"slow_viewer_fast", std::nullopt, 150ms, std::nullopt, false},
                    LinkCase{"recovered_link_fast", 250'000, 0ms, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLoop, ACaptureThatFindsNoChangeSendsNothing) {
    runtime::set_time_scale(10);
    Session session;
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        EXPECT_EQ(describe(co_await session.next()), "Frame(1, 128x96, key, 4 tiles)");
        const std::uint64_t seen = session.screen().captures_started();
        EXPECT_TRUE(co_await off_loop(
            [&] { return session.screen().wait_captures_started(seen + 3, GUARD); }));
        // The unchanged captures neither sent anything nor counted as frames in flight: one
        // change goes out as frame 2, and only then do captures pause.
        session.screen().set_image(0, velto_test::moving_image(128, 96, 3));
        EXPECT_EQ(describe(co_await session.next()), "Frame(2, 128x96, delta, 1 tiles)");
        const std::uint64_t paused_at = session.screen().captures_started();
        EXPECT_TRUE(co_await session.quiet(1s));
        EXPECT_EQ(session.screen().captures_started(), paused_at);
        co_await stop_and_check(session);
    });
}

TEST_F(HostLoop, AKeyframeRequestDuringACaptureMakesTheFollowingCaptureAKeyframe) {
    Session session;
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        EXPECT_EQ(describe(co_await session.next()), "Frame(1, 128x96, key, 4 tiles)");
        co_await session.send(ack(1));

        session.screen().hold();
        session.screen().set_image(0, velto_test::moving_image(128, 96, 0));
        EXPECT_TRUE(co_await off_loop([&] { return session.screen().wait_held_capture(GUARD); }));
        co_await session.send(SessionMsg::KeyframeRequest{});
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        session.screen().release();

        // The running capture sends only the change; the next one every tile, though nothing
        // changed.
        EXPECT_EQ(describe(co_await session.next()), "Frame(2, 128x96, delta, 1 tiles)");
        co_await session.send(ack(2));
        EXPECT_EQ(describe(co_await session.next()), "Frame(3, 128x96, key, 4 tiles)");
        co_await stop_and_check(session);
    });
}

// ---------------------------------------------------------------------------
// Permissions and input.

TEST_F(HostLoop, WithoutViewOnlyControlIsGrantedAtOnceAndInputApplied) {
    Session session;
    run([&]() -> awaitable<void> {
        co_await session.next();
        EXPECT_EQ(describe(co_await session.next()), "Permissions(true, false)");
        co_await session.send(request(PermissionKind::Control));
        EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, true, none)");
        co_await session.send(request(PermissionKind::Elevated));
        EXPECT_EQ(co_await session.next_control(), PROBE_ANSWER);
        co_await session.send(move_to(10, 20));
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        const auto applied = session.input().applied();
        EXPECT_EQ(applied.size(), 1u);
        if (!applied.empty()) {
            EXPECT_EQ(applied[0].event, msg::InputEvent(msg::InputEvent::Move{10, 20}));
            EXPECT_EQ(applied[0].monitor, (msg::Geometry{0, 0, 128, 96}));
        }
        EXPECT_TRUE(session.asks()->try_recv() == std::nullopt);
        co_await stop_and_check(session);
    });
}

enum class Reply { Yes, No, Dropped, Unanswered };

struct AskCase {
    const char* name;
    Reply reply;
    bool granted;
};

void PrintTo(const AskCase& c, std::ostream* os) {
    *os << c.name;
}

class AskTheLocalUser : public HostLoop, public testing::WithParamInterface<AskCase> {};

TEST_P(AskTheLocalUser, ViewOnlyControlIsAskedForAndGatesInput) {
    const Reply reply = GetParam().reply;
    // The 60 s a question may wait pass in 6 s. Faster, the host's 20 s send stall limit would
    // shrink to a few milliseconds, which a loaded sanitizer build misses, and the host would
    // hang up before the question timed out.
    if (reply == Reply::Unanswered) runtime::set_time_scale(10);
    Session session({.fps = 1, .view_only = true});
    run([&]() -> awaitable<void> {
        co_await session.next();
        EXPECT_EQ(describe(co_await session.next()), "Permissions(false, false)");
        co_await session.send(move_to(1, 1));
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        EXPECT_TRUE(session.input().applied().empty());

        co_await session.send(request(PermissionKind::Control));
        auto ask = co_await session.asks()->recv();
        if (!ask) throw std::runtime_error("no question reached the local user");
        EXPECT_EQ(ask->kind, PermissionKind::Control);
        if (reply != Reply::Unanswered) {
            co_await session.send(request(PermissionKind::Control));
            EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, false, Pending)");
        }

        switch (reply) {
            case Reply::Yes:
                ask->reply.send(true);
                break;
            case Reply::No:
                ask->reply.send(false);
                break;
            case Reply::Dropped:
                ask.reset();
                break;
            case Reply::Unanswered:
                break;
        }
        if (GetParam().granted) {
            EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, true, none)");
            EXPECT_EQ(co_await session.next_control(), "Permissions(true, false)");
        } else {
            EXPECT_EQ(co_await session.next_control(),
                      "PermissionAnswer(Control, false, Declined)");
        }
        co_await session.send(move_to(2, 2));
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        EXPECT_EQ(session.input().applied().size(), GetParam().granted ? 1u : 0u);

        // Once answered, the question is closed: granted control stays, a refusal can be asked
        // again.
        co_await session.send(request(PermissionKind::Control));
        if (GetParam().granted) {
            EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, true, none)");
        } else {
            auto again = co_await session.asks()->recv();
            EXPECT_TRUE(again.has_value());
            again.reset();
            EXPECT_EQ(co_await session.next_control(),
                      "PermissionAnswer(Control, false, Declined)");
        }
        co_await stop_and_check(session);
    });
}

INSTANTIATE_TEST_SUITE_P(HostLoop, AskTheLocalUser,
                         testing::Values(AskCase{"yes", Reply::Yes, true},
                                         AskCase{"no", Reply::No, false},
                                         AskCase{"reply_dropped", Reply::Dropped, false},
                                         AskCase{"no_answer_in_60_s", Reply::Unanswered, false}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Asker { None, Full, Gone };

struct NoAskCase {
    const char* name;
    Asker asker;
};

void PrintTo(const NoAskCase& c, std::ostream* os) {
    *os << c.name;
}

class NobodyToAsk : public HostLoop, public testing::WithParamInterface<NoAskCase> {};

TEST_P(NobodyToAsk, ControlIsDeclinedAtOnce) {
    const Asker asker = GetParam().asker;
    std::optional<std::size_t> capacity;
    if (asker != Asker::None) capacity = asker == Asker::Full ? 1 : 2;
    Session session({.fps = 1, .view_only = true, .ask_capacity = capacity});
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        if (asker == Asker::Gone) session.asks().reset();
        if (asker == Asker::Full) {
            // The one place is taken by a question the local user has not picked up yet.
            auto [reply, unused] = runtime::oneshot<bool>();
            EXPECT_EQ(session.ask_sender().try_send({PermissionKind::Control, std::move(reply)}),
                      runtime::TrySend::Ok);
        }
        co_await session.send(request(PermissionKind::Control));
        EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, false, Declined)");
        // Nothing is left open: the next request is not told that one is pending.
        co_await session.send(request(PermissionKind::Control));
        EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, false, Declined)");
        co_await stop_and_check(session);
    });
}

INSTANTIATE_TEST_SUITE_P(HostLoop, NobodyToAsk,
                         testing::Values(NoAskCase{"no_ask_sender", Asker::None},
                                         NoAskCase{"ask_channel_full", Asker::Full},
                                         NoAskCase{"ask_channel_closed", Asker::Gone}),
                         [](const auto& info) { return std::string(info.param.name); });

class WithoutASink : public HostLoop, public testing::WithParamInterface<bool> {};

TEST_P(WithoutASink, TheSessionIsViewOnlyAndControlCannotBeGranted) {
    Session session({.fps = 1, .view_only = GetParam(), .no_sink = true});
    run([&]() -> awaitable<void> {
        co_await session.next();
        EXPECT_EQ(describe(co_await session.next()), "Permissions(false, false)");
        co_await session.send(move_to(1, 1));
        co_await session.send(request(PermissionKind::Control));
        EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, false, Unsupported)");
        // Asked again, the same answer: nothing was left open, and nobody was asked.
        co_await session.send(request(PermissionKind::Control));
        EXPECT_EQ(co_await session.next_control(), "PermissionAnswer(Control, false, Unsupported)");
        EXPECT_TRUE(session.asks()->try_recv() == std::nullopt);
        co_await stop_and_check(session);
    });
}

INSTANTIATE_TEST_SUITE_P(HostLoop, WithoutASink, testing::Bool(),
                         [](const auto& info) { return info.param ? "view_only" : "control"; });

TEST_F(HostLoop, AnInputFailureIsLoggedAndTheSessionGoesOn) {
    const logging::Capture log(*logging::Filter::parse("warn"));
    Session session;
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        session.input().fail_with(input::InputError::invalid(input::text_too_long));
        co_await session.send(typed("x"));
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        session.input().fail_with(std::nullopt);
        co_await session.send(move_to(5, 5));
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        EXPECT_EQ(session.input().applied().size(), 2u);
        co_await stop_and_check(session);
    });
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" WARN peer::host: input not applied: event refused: text too long"))
        << lines[0];
}

// ---------------------------------------------------------------------------
// Monitor selection.

enum class Change { None, OneMonitorLeft, ListFails };

struct SelectCase {
    const char* name;
    std::uint32_t index;
    Change change;
    // What follows the selection: the host's answers, and the first frame after it (if any).
    std::vector<std::string> replies;
    std::optional<std::string> frame;
    // Where input lands afterwards (none: the session ended).
    std::optional<msg::Geometry> input_monitor;
};

void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.name;
}

class SelectMonitor : public HostLoop, public testing::WithParamInterface<SelectCase> {};

TEST_P(SelectMonitor, DescribesTheHostAgainAndSendsAKeyframe) {
    const SelectCase& c = GetParam();
    auto screen = std::make_shared<FakeScreenScript>();
    screen->set_monitors({velto_test::fake_monitor("Main", 128, 96, 0, true),
                          velto_test::fake_monitor("Side", 64, 48, 128)});
    Session session({}, screen);
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        EXPECT_EQ(describe(co_await session.next()), "Frame(1, 128x96, key, 4 tiles)");
        co_await session.send(ack(1));
        if (c.change == Change::OneMonitorLeft) {
            session.screen().set_monitors({velto_test::fake_monitor("Main", 128, 96, 0, true)});
        }
        if (c.change == Change::ListFails) {
            session.screen().fail_monitors(capture::CaptureError::system("display gone"));
        }
        co_await session.send(SessionMsg::SelectMonitor{c.index});
        if (!c.input_monitor) {
            EXPECT_EQ(describe(co_await session.end()),
                      "error screen capture failed: display gone");
            EXPECT_TRUE((co_await session.rest()).empty());
            co_return;
        }
        co_await session.send(PROBE);
        // A capture starts as soon as the frame rate allows, so the keyframe may come before or
        // after the answer to the probe.
        std::vector<std::string> replies;
        std::optional<std::string> frame;
        while (replies.size() < c.replies.size() || (c.frame && !frame)) {
            const SessionMsg message = co_await session.next();
            if (!std::holds_alternative<msg::Frame>(message)) {
                replies.push_back(describe(message));
            } else if (!frame) {
                frame = describe(message);
            }
        }
        EXPECT_EQ(replies, c.replies);
        if (c.frame) {
            EXPECT_EQ(frame, c.frame);
        }
        co_await session.send(move_to(0, 0));
        EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
        const auto applied = session.input().applied();
        if (!applied.empty()) {
            EXPECT_EQ(applied.back().monitor, *c.input_monitor);
        }
        co_await stop_and_check(session);
    });
}

const msg::Geometry MAIN{0, 0, 128, 96};
const msg::Geometry SIDE{128, 0, 64, 48};

INSTANTIATE_TEST_SUITE_P(
    HostLoop, SelectMonitor,
    testing::Values(
        SelectCase{"second",
                   1,
                   Change::None,
                   {"HostInfo(test-host, linux, 2 monitors, shared 1)", PROBE_ANSWER},
                   "Frame(2, 64x48, key, 1 tiles)",
                   SIDE},
        SelectCase{"same_again",
                   0,
                   Change::None,
                   {"HostInfo(test-host, linux, 2 monitors, shared 0)", PROBE_ANSWER},
                   "Frame(2, 128x96, key, 4 tiles)",
                   MAIN},
        SelectCase{"count_is_out_of_range", 2, Change::None, {PROBE_ANSWER}, std::nullopt, MAIN},
        SelectCase{"beyond_the_start_count", 7, Change::None, {PROBE_ANSWER}, std::nullopt, MAIN},
        SelectCase{"gone_since_the_start",
                   1,
                   Change::OneMonitorLeft,
                   {"HostInfo(test-host, linux, 1 monitors, shared 0)", PROBE_ANSWER},
                   "Frame(2, 128x96, key, 4 tiles)",
                   MAIN},
        SelectCase{"list_fails", 1, Change::ListFails, {}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Ends.

using Script = awaitable<void> (*)(Session&);

struct EndCase {
    const char* name;
    Options options;
    void (*prepare)(FakeScreenScript&);
    Script script;
    // How the session ends, and everything the viewer receives after its start messages.
    std::string end;
    std::vector<std::string> after_start;
};

void nothing(FakeScreenScript&) {}

awaitable<void> idle(Session&) {
    co_return;
}

awaitable<void> viewer_says_bye(Session& session) {
    co_await session.send(bye("closed by viewer"));
}

// Reads the first frame first: a close with unread data would be a reset, not a clean end.
awaitable<void> viewer_hangs_up(Session& session) {
    co_await session.next();
    session.hang_up();
}

awaitable<void> host_stops(Session& session) {
    session.stop().notify_one();
    co_return;
}

awaitable<void> viewer_garbles(Session& session) {
    co_await session.send_garbled(SessionMsg::KeyframeRequest{});
}

template <class M>
awaitable<void> viewer_sends(Session& session) {
    const SessionMsg message{M{}};
    co_await session.send(message);
}

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class Ends : public HostLoop, public testing::WithParamInterface<EndCase> {};

TEST_P(Ends, EachCauseEndsTheSessionItsOwnWay) {
    const EndCase& c = GetParam();
    auto screen = std::make_shared<FakeScreenScript>();
    c.prepare(*screen);
    Session session(c.options, screen);
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        // The first frame, unless the capture that would make it fails.
        EXPECT_TRUE(
            co_await off_loop([&] { return session.screen().wait_captures_started(1, GUARD); }));
        co_await c.script(session);
        EXPECT_EQ(describe(co_await session.end()), c.end);
        if (c.script == viewer_hangs_up) co_return;
        auto rest = co_await session.rest();
        if (!rest.empty() && rest.front() == "Frame(1, 128x96, key, 4 tiles)") {
            rest.erase(rest.begin());
        }
        EXPECT_EQ(rest, c.after_start);
    });
    // A capture may still be finishing with the screen; the input sink went with the loop.
    EXPECT_FALSE(session.input().sink_alive());
}

void failing_capture(FakeScreenScript& screen) {
    screen.fail_captures(capture::CaptureError::system("boom"));
}
void short_image(FakeScreenScript& screen) {
    screen.set_image(0, capture::Image{.width = 128, .height = 96, .pixels = {1, 2, 3}});
}
void throwing_capture(FakeScreenScript& screen) {
    screen.throw_on_capture(true);
}

const std::string UNEXPECTED = "error unexpected message during the handshake";

INSTANTIATE_TEST_SUITE_P(
    HostLoop, Ends,
    testing::Values(
        EndCase{"viewer_bye",
                {},
                nothing,
                viewer_says_bye,
                R"(end ViewerLeft("closed by viewer"))",
                {}},
        EndCase{"viewer_hangs_up",
                {},
                nothing,
                viewer_hangs_up,
                R"(end ViewerLeft("connection closed"))",
                {}},
        EndCase{"host_stops", {}, nothing, host_stops, "end Stopped", {"Bye(stopped by host)"}},
        EndCase{"record_fails_to_decrypt",
                {},
                nothing,
                viewer_garbles,
                "error a record failed to decrypt",
                {}},
        EndCase{"viewer_sends_frame", {}, nothing, viewer_sends<msg::Frame>, UNEXPECTED, {}},
        EndCase{
            "viewer_sends_confirm", {}, nothing, viewer_sends<SessionMsg::Confirm>, UNEXPECTED, {}},
        EndCase{"viewer_sends_host_info", {}, nothing, viewer_sends<msg::HostInfo>, UNEXPECTED, {}},
        EndCase{"viewer_sends_permissions",
                {},
                nothing,
                viewer_sends<SessionMsg::Permissions>,
                UNEXPECTED,
                {}},
        EndCase{"viewer_sends_permission_answer",
                {},
                nothing,
                viewer_sends<SessionMsg::PermissionAnswer>,
                UNEXPECTED,
                {}},
        EndCase{"capture_fails",
                {},
                failing_capture,
                idle,
                "error screen capture failed: boom",
                {"Bye(screen capture failed: boom)"}},
        EndCase{"image_does_not_encode",
                {},
                short_image,
                idle,
                "error pixel buffer is 3 bytes, expected 49152",
                {"Bye(pixel buffer is 3 bytes, expected 49152)"}},
        EndCase{"capture_fails_abnormally",
                {},
                throwing_capture,
                idle,
                "error a worker thread failed",
                {}},
        // Two records left on the key: the start messages take them and the first frame finds
        // the counter at its end; no goodbye comes, so the send error is the end.
        EndCase{"frame_cannot_be_sent",
                {.counter = MAX_COUNTER - 2},
                nothing,
                idle,
                "error too many records on one key",
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLoop, StopEndsTheSessionEvenWhenItsGoodbyeCannotBeSent) {
    // The start messages use up the key; the capture waits so that no frame tries first.
    auto screen = std::make_shared<FakeScreenScript>();
    screen->hold();
    Session session({.counter = MAX_COUNTER - 2}, screen);
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        EXPECT_TRUE(co_await off_loop([&] { return session.screen().wait_held_capture(GUARD); }));
        session.stop().notify_one();
        EXPECT_EQ(describe(co_await session.end()), "end Stopped");
        session.screen().release();
        EXPECT_TRUE((co_await session.rest()).empty());
    });
}

TEST_F(HostLoop, AStopThatCameBeforeTheStartEndsTheSessionAfterItsStartMessages) {
    Session session;
    session.stop().notify_one();
    run([&]() -> awaitable<void> {
        EXPECT_EQ(describe(co_await session.next()),
                  "HostInfo(test-host, linux, 1 monitors, shared 0)");
        EXPECT_EQ(describe(co_await session.next()), "Permissions(true, false)");
        EXPECT_EQ(describe(co_await session.end()), "end Stopped");
        const auto rest = co_await session.rest();
        EXPECT_FALSE(rest.empty());
        if (!rest.empty()) {
            EXPECT_EQ(rest.back(), "Bye(stopped by host)");
        }
    });
}

// A viewer still sending when the host stops must get the goodbye all the same: a host that
// closed with the viewer's records unread would reset the connection and the goodbye with it.
TEST_F(HostLoop, TheGoodbyeOfAStopSurvivesRecordsTheHostHasNotReadYet) {
    for (const int unread : {200, 2000}) {
        Session session;
        run([&]() -> awaitable<void> {
            co_await skip_start(session);
            for (int i = 0; i < unread; ++i) {
                const SessionMsg nothing_new = ack(0);
                co_await session.send(nothing_new);
            }
            session.stop().notify_one();
            const auto rest = co_await session.rest();
            EXPECT_FALSE(rest.empty()) << unread;
            if (!rest.empty()) {
                EXPECT_EQ(rest.back(), "Bye(stopped by host)") << unread;
            }
            EXPECT_EQ(describe(co_await session.end()), "end Stopped") << unread;
        });
    }
}

TEST_F(HostLoop, AScreenThatCannotBeDescribedEndsTheSessionBeforeAnythingIsSent) {
    auto screen = std::make_shared<FakeScreenScript>();
    screen->fail_monitors(capture::CaptureError::system("no display"));
    Session session({}, screen);
    run([&]() -> awaitable<void> {
        EXPECT_EQ(describe(co_await session.end()), "error screen capture failed: no display");
        EXPECT_TRUE((co_await session.rest()).empty());
    });
    EXPECT_FALSE(session.screen().source_alive());
    EXPECT_FALSE(session.input().sink_alive());
}

// ---------------------------------------------------------------------------
// A screen too large for one record.

TEST_F(HostLoop, AFourKNoiseScreenStreamsInPiecesThatEachFitARecord) {
    auto screen = std::make_shared<FakeScreenScript>();
    screen->set_monitors({velto_test::fake_monitor("Big", 3840, 2160, 0, true)});
    const capture::Image image = velto_test::noise_image(3840, 2160, 42);
    screen->set_image(0, image);
    Session session({}, screen);
    run([&]() -> awaitable<void> {
        co_await skip_start(session);
        codec::Decoder decoder;
        std::size_t tiles = 0;
        std::vector<std::string> pieces;
        // Every tile of the keyframe: 60 columns by 34 rows.
        while (tiles < 60 * 34) {
            const msg::Frame piece = co_await session.next_frame();
            pieces.push_back(fmt::format("{} {}x{} {}", piece.seq, piece.width, piece.height,
                                         piece.key ? "key" : "delta"));
            tiles += piece.tiles.size();
            EXPECT_TRUE(decoder.apply(piece));
            co_await session.send(ack(piece.seq));
        }
        EXPECT_EQ(tiles, 60u * 34u);
        // Over 33 MB of tiles need at least two records; only the first piece is a keyframe.
        EXPECT_GE(pieces.size(), 2u);
        std::vector<std::string> expected;
        for (std::size_t i = 1; i <= pieces.size(); ++i) {
            expected.push_back(fmt::format("{} 3840x2160 {}", i, i == 1 ? "key" : "delta"));
        }
        EXPECT_EQ(pieces, expected);
        EXPECT_TRUE(std::ranges::equal(decoder.canvas(), image.pixels));
        co_await stop_and_check(session);
    });
}

// ---------------------------------------------------------------------------
// A viewer that stops reading.

// A screen whose every capture differs everywhere, so that each frame is megabytes.
std::shared_ptr<FakeScreenScript> noisy_screen() {
    auto screen = std::make_shared<FakeScreenScript>();
    screen->set_monitors({velto_test::fake_monitor("Noisy", 1024, 768, 0, true)});
    screen->set_painter([](std::size_t, std::uint64_t number) {
        return velto_test::noise_image(1024, 768, number);
    });
    return screen;
}

// Presses a key, makes sure the host applied it, then stops reading while acknowledging every
// frame, so that the host keeps sending into a connection nobody empties.
awaitable<void> press_and_stop_reading(Session& session) {
    co_await skip_start(session);
    const SessionMsg shift_down = SessionMsg::Input{
        msg::InputEvent::Key{msg::Key::Named{msg::NamedKey{msg::NamedKey::Kind::Shift, 0}}, true}};
    co_await session.send(shift_down);
    EXPECT_EQ(co_await session.probe(), PROBE_ANSWER);
    EXPECT_EQ(session.input().applied().size(), 1u);
    session.stop_reading();
    for (int i = 0; i < 8; ++i) {
        co_await session.send(ack(MAX_COUNTER));
        co_await runtime::sleep(scaled(20ms));
    }
}

struct StallCase {
    const char* name;
    double time_scale;
    // Whether the host ends the session once its sends have stalled.
    bool stop;
    std::string end;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class StalledViewer : public HostLoop, public testing::WithParamInterface<StallCase> {};

TEST_P(StalledViewer, EndsTheSessionAndLetsGoOfHeldKeys) {
    const StallCase& c = GetParam();
    runtime::set_time_scale(c.time_scale);
    Session session(Options{.socket_buffer = 8192}, noisy_screen());
    run([&]() -> awaitable<void> {
        co_await press_and_stop_reading(session);
        // Long enough for the host to fill both buffers and wait inside a send.
        co_await runtime::sleep(scaled(300ms));
        if (c.stop) session.stop().notify_one();
        const auto ended = co_await session.end_within(10s);
        EXPECT_EQ(ended.value_or("still running"), c.end);
    });
    EXPECT_FALSE(session.input().sink_alive());
}

INSTANTIATE_TEST_SUITE_P(
    HostLoop, StalledViewer,
    testing::Values(
        // The stop overtakes the send at once; the cut-short record leaves no room for a goodbye.
        StallCase{"stop_during_a_send", 1.0, true, "end Stopped"},
        // Nobody stops it: the send that does not move for the stall limit ends it.
        StallCase{"send_without_progress", 40.0, false,
                  "error connection: the other side stopped reading"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
