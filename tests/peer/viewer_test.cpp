// The viewer session against a scripted host over the loopback relay: real sign-in, real records.
#include "peer/viewer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/encoder.hpp"
#include "logging/log.hpp"
#include "peer/error.hpp"
#include "peer/reader.hpp"
#include "peer/send.hpp"
#include "peer/text.hpp"
#include "proto/frame.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tests/peer/signed_in_pair.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Lets the sanitizer's allocator refuse a huge canvas the way the system would.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=512";
}
#endif

namespace {

using namespace std::chrono_literals;
using peer::PeerError;
using peer::viewer::ViewerCommand;
using peer::viewer::ViewerEnd;
using peer::viewer::ViewerEvent;
using proto::messages::SessionMsg;
using velto_test::run_blocking;
using Result = std::expected<ViewerEnd, PeerError>;

// An RGBA test picture that differs with `seed`.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i * 31 / 7) ^ (i >> 9) ^ seed);
    }
    return pixels;
}

// `part` written `times` times.
std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Paints a w × h block at x, y of a `width`-wide picture with one value.
void paint(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y,
           std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    for (std::uint32_t row = y; row < y + h; ++row) {
        for (std::uint32_t col = x; col < x + w; ++col) {
            for (std::size_t c = 0; c < 4; ++c)
                pixels[(std::size_t{row} * width + col) * 4 + c] = value;
        }
    }
}

// The session as the connect command sets it up, with the scripted host on the other end.
struct ViewerSession : testing::Test {
    void SetUp() override {
        // The sign-in takes its usual time limits: at a hundredth of them a loaded machine (or
        // a sanitizer build) may not finish the key exchange in time. The session's own waits
        // run fast.
        pair.emplace(peer_test::sign_in(relay));
        runtime::set_time_scale(100);
        auto [host_tx, host_rx] = runtime::channel<peer::ReaderItem>(64);
        host_reader.emplace(runtime::spawn_task(
            peer::reader_task(std::move(pair->link.receiver), std::move(host_tx))));
        from_viewer.emplace(std::move(host_rx));

        auto [command_tx, command_rx] =
            runtime::channel<ViewerCommand>(peer::viewer::COMMAND_CAPACITY);
        auto [event_tx, event_rx] = runtime::channel<ViewerEvent>(peer::viewer::EVENT_CAPACITY);
        commands.emplace(std::move(command_tx));
        events.emplace(std::move(event_rx));
        session.emplace(runtime::spawn_task(peer::viewer::run_viewer(
            std::move(pair->viewer.sender), std::move(pair->viewer.receiver), decoder,
            std::move(command_rx), std::move(event_tx))));
    }
    void TearDown() override { runtime::set_time_scale(1); }

    void host_sends(const SessionMsg& message) {
        ASSERT_TRUE(run_blocking(pair->link.sender.send(message)).has_value());
    }
    // The next message from the viewer; nothing when the connection ended (cleanly or not).
    std::optional<SessionMsg> host_hears() {
        auto item = run_blocking(from_viewer->recv());
        if (!item || !*item) return std::nullopt;
        return std::move(**item);
    }
    // The same, giving up after `wait` of scaled time.
    std::optional<SessionMsg> host_hears_within(runtime::Duration wait) {
        auto item = run_blocking(runtime::timeout(wait, from_viewer->recv()));
        if (!item || !*item || !**item) return std::nullopt;
        return std::move(***item);
    }
    void command(ViewerCommand command) {
        ASSERT_TRUE(run_blocking(commands->send(std::move(command))));
    }
    std::optional<ViewerEvent> next_event() { return run_blocking(events->recv()); }
    Result result() {
        auto joined = run_blocking(session->join());
        if (!joined) throw std::runtime_error("the session task failed");
        return std::move(*joined);
    }
    // Makes the decoder's lock look like the frame pump failed while holding it.
    void poison_decoder() {
        try {
            auto guard = decoder->lock();
            throw std::runtime_error("the pump failed");
        } catch (const std::runtime_error&) {
        }
    }

    velto_test::TestRelay relay{runtime::executor()};
    std::optional<peer_test::SignedInPair> pair;
    std::optional<runtime::AbortOnDrop<void>> host_reader;
    std::optional<peer::ReaderReceiver> from_viewer;
    peer::viewer::SharedDecoder decoder = std::make_shared<peer::viewer::DecoderLock>();
    std::optional<runtime::Sender<ViewerCommand>> commands;
    std::optional<runtime::Receiver<ViewerEvent>> events;
    std::optional<runtime::Task<Result>> session;
};

TEST_F(ViewerSession, FramesKeepTheCanvasEqualToTheHostsPicture) {
    constexpr std::uint32_t width = 200, height = 130;  // edge tiles are partial
    codec::Encoder encoder;
    auto pixels = picture(width, height, 1);
    for (std::uint8_t step = 0; step < 6; ++step) {
        if (step > 0) paint(pixels, width, 37u * step % 170, 23u * step % 100, 30, 30, step);
        auto frame = encoder.encode(width, height, pixels, false);
        ASSERT_TRUE(frame.has_value() && frame->has_value());
        host_sends(**frame);
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{(*frame)->seq}));
        auto event = next_event();
        ASSERT_TRUE(event.has_value());
        const auto* applied = std::get_if<ViewerEvent::Frame>(&*event);
        ASSERT_NE(applied, nullptr);
        EXPECT_EQ(applied->seq, (*frame)->seq);
        EXPECT_EQ(applied->key, step == 0);
        EXPECT_EQ(applied->width, width);
        EXPECT_EQ(applied->height, height);
        EXPECT_EQ(applied->rects.size(), (*frame)->tiles.size());
    }
    auto guard = decoder->lock();
    ASSERT_TRUE(guard.has_value());
    const auto canvas = (*guard)->canvas();
    EXPECT_TRUE(std::equal(canvas.begin(), canvas.end(), pixels.begin(), pixels.end()));
}

TEST_F(ViewerSession, HostMessagesReachThePageSideInArrivalOrder) {
    const proto::messages::HostInfo info{"ofis-pc", "Linux", {{"DP-1", 1920, 1080, true}}, 0};
    const SessionMsg::PermissionAnswer answer{proto::messages::PermissionKind::Elevated, false,
                                              proto::messages::DenyReason::Unsupported};
    host_sends(SessionMsg::Permissions{true, false});
    host_sends(info);
    host_sends(answer);
    EXPECT_EQ(next_event(), ViewerEvent(ViewerEvent::Permissions{true, false}));
    EXPECT_EQ(next_event(), ViewerEvent(ViewerEvent::Info{info}));
    EXPECT_EQ(next_event(), ViewerEvent(ViewerEvent::PermissionAnswer{
                                answer.permission, answer.granted, answer.reason}));
}

// The host's names reach the page and the list of computers; a host can make them megabytes.
TEST_F(ViewerSession, LongNamesInTheHostsDescriptionReachThePageSideCut) {
    const std::string long_name = repeated("ğ", 1 << 20);
    const std::string kept = repeated("ğ", peer::MAX_PEER_TEXT) + "…";
    host_sends(proto::messages::HostInfo{
        long_name, long_name, {{long_name, 1920, 1080, true}, {"HDMI-1", 800, 600, false}}, 1});
    EXPECT_EQ(next_event(),
              ViewerEvent(ViewerEvent::Info{proto::messages::HostInfo{
                  kept, kept, {{kept, 1920, 1080, true}, {"HDMI-1", 800, 600, false}}, 1}}));
}

// A record of a few tens of kilobytes can list thousands of monitors, each of which the page
// would turn into a list entry every time the host describes itself.
TEST_F(ViewerSession, ADescriptionOfThousandsOfMonitorsReachesThePageSideWithTheFirstOnes) {
    proto::messages::HostInfo info{"ofis-pc", "Linux", {}, 5000};
    for (std::uint32_t i = 0; i < 13000; ++i) {
        info.monitors.push_back({"m" + std::to_string(i), 800 + i, 600, i == 0});
    }
    host_sends(info);
    auto kept = info;
    kept.monitors.resize(peer::MAX_MONITORS);
    const auto event = next_event();
    ASSERT_TRUE(event && std::holds_alternative<ViewerEvent::Info>(*event));
    const auto& reported = std::get<ViewerEvent::Info>(*event).info;
    EXPECT_EQ(reported.monitors.size(), peer::MAX_MONITORS);
    EXPECT_TRUE(reported == kept);
}

TEST_F(ViewerSession, CommandsReachTheHostInOrder) {
    const proto::messages::InputEvent move = proto::messages::InputEvent::Move{100, 200};
    command(ViewerCommand::Input{move});
    command(ViewerCommand::SelectMonitor{1});
    command(ViewerCommand::RequestPermission{proto::messages::PermissionKind::Control});
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::Input{move}));
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::SelectMonitor{1}));
    EXPECT_EQ(host_hears(),
              SessionMsg(SessionMsg::PermissionRequest{proto::messages::PermissionKind::Control}));
}

TEST_F(ViewerSession, DeltaFrameBeforeAnyKeyframeIsAcknowledgedAndAsksForAKeyframe) {
    codec::Encoder encoder;
    const auto pixels = picture(64, 64, 2);
    auto key = encoder.encode(64, 64, pixels, false);
    ASSERT_TRUE(key.has_value() && key->has_value());
    proto::messages::Frame delta = **key;
    delta.key = false;
    host_sends(delta);
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{delta.seq}));
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::KeyframeRequest{}));

    proto::messages::Frame keyframe = **key;
    keyframe.seq = delta.seq + 1;
    host_sends(keyframe);
    EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{keyframe.seq}));
    // The first event is the keyframe's: the refused frame reported nothing.
    auto event = next_event();
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(std::holds_alternative<ViewerEvent::Frame>(*event));
    EXPECT_EQ(std::get<ViewerEvent::Frame>(*event).seq, keyframe.seq);
}

// A host can send frames that do not apply as fast as the connection carries them: the log gets
// the first one and then how many followed, not a line for each.
TEST_F(ViewerSession, FramesThatDoNotApplyAreLoggedOnceAndThenCounted) {
    runtime::set_time_scale(1);
    logging::Capture log(*logging::Filter::parse("peer::viewer=warn"));
    codec::Encoder encoder;
    auto key = encoder.encode(64, 64, picture(64, 64, 5), false);
    ASSERT_TRUE(key.has_value() && key->has_value());
    constexpr std::uint64_t REFUSED = 50;
    for (std::uint64_t seq = 1; seq <= REFUSED; ++seq) {
        proto::messages::Frame delta = **key;  // a delta before any keyframe never applies
        delta.key = false;
        delta.seq = seq;
        host_sends(delta);
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{seq}));
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::KeyframeRequest{}));
    }
    command(ViewerCommand::Disconnect{});
    EXPECT_EQ(result(), Result(ViewerEnd::Disconnected{}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_TRUE(
        lines[0].ends_with(" WARN peer::viewer: frame 1 not applied: "
                           "a keyframe is needed first"))
        << lines[0];
    EXPECT_TRUE(
        lines[1].ends_with(" WARN peer::viewer: 49 frames not applied, the last (50): "
                           "a keyframe is needed first"))
        << lines[1];
}

TEST_F(ViewerSession, FullEventChannelStopsAcknowledgements) {
    constexpr std::uint32_t width = 128, height = 64;
    constexpr std::uint64_t frames = 8;
    codec::Encoder encoder;
    auto pixels = picture(width, height, 3);
    for (std::uint64_t i = 0; i < frames; ++i) {
        paint(pixels, width, 64 * (i % 2), 0, 8, 8, static_cast<std::uint8_t>(i + 100));
        auto frame = encoder.encode(width, height, pixels, false);
        ASSERT_TRUE(frame.has_value() && frame->has_value());
        host_sends(**frame);
    }
    // Four events fill the channel; the fifth frame is acknowledged, then its event waits.
    const std::uint64_t acknowledged = peer::viewer::EVENT_CAPACITY + 1;
    for (std::uint64_t seq = 1; seq <= acknowledged; ++seq) {
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{seq}));
    }
    EXPECT_EQ(host_hears_within(50s), std::nullopt) << "acknowledged while the page was behind";

    // Each event taken lets one more frame through.
    for (std::uint64_t seq = acknowledged + 1; seq <= frames; ++seq) {
        ASSERT_TRUE(next_event().has_value());
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{seq}));
    }
}

TEST_F(ViewerSession, PageSideGoneFramesAreStillAppliedAndAcknowledged) {
    events.reset();
    host_sends(proto::messages::HostInfo{"ofis-pc", "Linux", {}, 0});
    codec::Encoder encoder;
    auto pixels = picture(64, 64, 4);
    for (std::uint64_t i = 0; i < peer::viewer::EVENT_CAPACITY + 2; ++i) {
        paint(pixels, 64, 0, 0, 4, 4, static_cast<std::uint8_t>(i));
        auto frame = encoder.encode(64, 64, pixels, false);
        ASSERT_TRUE(frame.has_value() && frame->has_value());
        host_sends(**frame);
        EXPECT_EQ(host_hears(), SessionMsg(SessionMsg::FrameAck{(*frame)->seq}));
    }
    auto guard = decoder->lock();
    ASSERT_TRUE(guard.has_value());
    const auto canvas = (*guard)->canvas();
    EXPECT_TRUE(std::equal(canvas.begin(), canvas.end(), pixels.begin(), pixels.end()));
}

// Lowers the process's address-space limit so that a 1 GiB canvas cannot be had; restores it.
class AddressSpaceCap {
  public:
    explicit AddressSpaceCap(std::uint64_t headroom) {
#if !defined(__SANITIZE_ADDRESS__)
        getrlimit(RLIMIT_AS, &saved_);
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        rlimit capped = saved_;
        capped.rlim_cur = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
        setrlimit(RLIMIT_AS, &capped);
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceCap() {
#if !defined(__SANITIZE_ADDRESS__)
        setrlimit(RLIMIT_AS, &saved_);
#endif
    }

  private:
    rlimit saved_{};
};

TEST_F(ViewerSession, CanvasThatCannotBeAllocatedEndsTheSession) {
    const Result ended = [&] {
        const AddressSpaceCap cap(256u << 20);
        host_sends(proto::messages::Frame{1, codec::MAX_SIDE, codec::MAX_SIDE, true, {}});
        return result();
    }();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), PeerError(codec::CodecError(
                                 codec::CodecError::NoMemory{codec::MAX_SIDE, codec::MAX_SIDE})));
    EXPECT_EQ(ended.error().message(), "not enough memory for a 16384x16384 screen");
}

// ---------------------------------------------------------------------------
// How a session ends.

struct EndCase {
    const char* name;
    std::function<void(ViewerSession&)> act;
    std::variant<ViewerEnd, PeerError> expected;
    std::optional<SessionMsg> host_hears;  // the viewer's last words, if any
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class ViewerEnds : public ViewerSession, public testing::WithParamInterface<EndCase> {};

TEST_P(ViewerEnds, EndsWithTheRightResultAndReleasesEverything) {
    const EndCase& c = GetParam();
    c.act(*this);
    const Result ended = result();
    if (const auto* end = std::get_if<ViewerEnd>(&c.expected)) {
        ASSERT_TRUE(ended.has_value()) << ended.error().message();
        EXPECT_EQ(*ended, *end);
    } else {
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(ended.error(), std::get<PeerError>(c.expected));
        EXPECT_EQ(ended.error().message(), std::get<PeerError>(c.expected).message());
    }
    if (c.host_hears) {
        EXPECT_EQ(host_hears(), c.host_hears);
    }
    // The session let go of the connection and of the page side's channel.
    EXPECT_EQ(host_hears(), std::nullopt);
    if (events) {
        EXPECT_EQ(next_event(), std::nullopt);
    }
}

const SessionMsg goodbye = SessionMsg::Bye{peer::viewer::CLOSED_BY_VIEWER};
const std::string host_text = "Oturum sonlandırıldı: bağlantı kapatıldı";

proto::messages::Frame small_keyframe() {
    codec::Encoder encoder;
    return **encoder.encode(64, 64, picture(64, 64, 5), false);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, ViewerEnds,
    testing::Values(
        EndCase{"disconnect_command",
                [](ViewerSession& s) { s.command(ViewerCommand::Disconnect{}); },
                ViewerEnd::Disconnected{}, goodbye},
        EndCase{"command_channel_closed", [](ViewerSession& s) { s.commands.reset(); },
                ViewerEnd::Disconnected{}, goodbye},
        EndCase{"host_says_bye", [](ViewerSession& s) { s.host_sends(SessionMsg::Bye{host_text}); },
                ViewerEnd::HostLeft{host_text}, std::nullopt},
        EndCase{"host_says_a_bye_of_megabytes",
                [](ViewerSession& s) { s.host_sends(SessionMsg::Bye{std::string(4 << 20, 'x')}); },
                ViewerEnd::HostLeft{std::string(peer::MAX_PEER_TEXT, 'x') + "…"}, std::nullopt},
        EndCase{"host_says_bye_and_closes",
                [](ViewerSession& s) {
                    s.host_sends(SessionMsg::Bye{"stopped by host"});
                    s.pair->link.raw.shutdown_send();
                },
                ViewerEnd::HostLeft{"stopped by host"}, std::nullopt},
        EndCase{"host_closes_cleanly", [](ViewerSession& s) { s.pair->link.raw.shutdown_send(); },
                ViewerEnd::HostLeft{peer::CONNECTION_CLOSED}, std::nullopt},
        EndCase{"host_closes_mid_record",
                [](ViewerSession& s) {
                    const std::vector<std::uint8_t> part(10, 7);
                    s.pair->link.raw.write_frame(100, part);
                    s.pair->link.raw.shutdown_send();
                },
                PeerError(session::SessionError(proto::frame::early_eof())), std::nullopt},
        EndCase{"record_fails_to_decrypt",
                [](ViewerSession& s) {
                    const std::vector<std::uint8_t> noise(48, 0xa5);
                    s.pair->link.raw.write_frame(48, noise);
                },
                PeerError(session::SessionError(session::SessionError::Decrypt{})), std::nullopt},
        EndCase{"message_only_a_host_receives",
                [](ViewerSession& s) { s.host_sends(SessionMsg::FrameAck{1}); },
                PeerError(session::SessionError(session::SessionError::Unexpected{})),
                std::nullopt},
        EndCase{"decoder_lock_poisoned",
                [](ViewerSession& s) {
                    s.poison_decoder();
                    s.host_sends(small_keyframe());
                },
                PeerError(PeerError::Worker{}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The user's disconnect against a host that stopped reading.

// A viewer session on a direct connection whose buffers can be made small, with the host's end
// read only when the test says so.
class DirectSession {
  public:
    explicit DirectSession(std::optional<int> socket_buffer, peer::viewer::HangUp hang_up) {
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(runtime::executor(),
                               tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        host_socket_ = std::make_shared<tcp::socket>(runtime::executor());
        host_socket_->connect(acceptor.local_endpoint());
        auto viewer_socket = std::make_shared<tcp::socket>(acceptor.accept());
        if (socket_buffer) {
            viewer_socket->set_option(tcp::socket::send_buffer_size(*socket_buffer));
            host_socket_->set_option(tcp::socket::receive_buffer_size(*socket_buffer));
        }
        auto [command_tx, command_rx] =
            runtime::channel<ViewerCommand>(peer::viewer::COMMAND_CAPACITY);
        auto [event_tx, event_rx] = runtime::channel<ViewerEvent>(peer::viewer::EVENT_CAPACITY);
        commands_.emplace(std::move(command_tx));
        events_.emplace(std::move(event_rx));
        session_.emplace(runtime::spawn_task(peer::viewer::run_viewer(
            session::channel::Sender(viewer_socket, key(0x22)),
            session::channel::Receiver(viewer_socket, key(0x11)),
            std::make_shared<peer::viewer::DecoderLock>(), std::move(command_rx),
            std::move(event_tx), std::move(hang_up))));
    }

    // Starts reading the host's end; the messages come out of heard().
    void host_reads() {
        auto [tx, rx] = runtime::channel<peer::ReaderItem>(1024);
        from_viewer_.emplace(std::move(rx));
        host_reader_.emplace(runtime::spawn_task(
            peer::reader_task(session::channel::Receiver(host_socket_, key(0x22)), std::move(tx))));
    }

    // Hands `count` moves and then a Disconnect to the session as the page would, each waiting
    // for room; stops early once the session is gone.
    void page_sends(std::uint16_t count) {
        page_ = runtime::spawn_task(
            [](runtime::Sender<ViewerCommand> commands, std::uint16_t count) -> awaitable<void> {
                for (std::uint16_t i = 0; i < count; ++i) {
                    ViewerCommand move = ViewerCommand::Input{msg_move(i)};
                    if (!co_await commands.send(std::move(move))) co_return;
                }
                ViewerCommand disconnect = ViewerCommand::Disconnect{};
                (void)co_await commands.send(std::move(disconnect));
            }(*commands_, count));
    }

    Result result() {
        auto joined = run_blocking(session_->join());
        if (!joined) throw std::runtime_error("the session task failed");
        return std::move(*joined);
    }

    // Closes the host's end with a reset, the way a relay that goes away drops it.
    void host_resets() {
        boost::system::error_code ignored;
        host_socket_->set_option(boost::asio::socket_base::linger(true, 0), ignored);
        host_socket_->close(ignored);
    }

    // Everything the host read until the connection ended.
    std::vector<SessionMsg> heard() {
        std::vector<SessionMsg> messages;
        for (;;) {
            auto item = run_blocking(from_viewer_->recv());
            if (!item || !*item) return messages;
            messages.push_back(std::move(**item));
        }
    }

    static proto::messages::InputEvent msg_move(std::uint16_t i) {
        return proto::messages::InputEvent::Move{i, static_cast<std::uint16_t>(i / 7)};
    }

  private:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    static session::channel::Key key(std::uint8_t fill) {
        session::channel::Key k{};
        k.fill(fill);
        return k;
    }

    std::shared_ptr<boost::asio::ip::tcp::socket> host_socket_;
    std::optional<runtime::Sender<ViewerCommand>> commands_;
    std::optional<runtime::Receiver<ViewerEvent>> events_;
    std::optional<runtime::Task<Result>> session_;
    std::optional<runtime::Task<void>> page_;
    std::optional<runtime::AbortOnDrop<void>> host_reader_;
    std::optional<peer::ReaderReceiver> from_viewer_;
};

struct HangUpCase {
    const char* name;
    bool host_stalls;  // the host reads nothing until the session has ended
    bool hang_up;      // the page raises the hang-up before its commands
    std::variant<ViewerEnd, PeerError> expected;
    bool goodbye;  // the host hears every move and then the viewer's goodbye
};

void PrintTo(const HangUpCase& c, std::ostream* out) {
    *out << c.name;
}

class DisconnectWhileStalled : public testing::TestWithParam<HangUpCase> {
  protected:
    void TearDown() override { runtime::set_time_scale(1); }
};

TEST_P(DisconnectWhileStalled, EndsAsTheUserAskedWithoutWaitingForTheStallLimit) {
    const HangUpCase& c = GetParam();
    // Fast enough that the stall limit passes in a second; the grace still needs a stalled send.
    if (c.host_stalls) runtime::set_time_scale(20);
    auto hang_up = c.hang_up ? runtime::Notify::create() : nullptr;
    // The stalled host's buffers fill with a few hundred moves; the reading host's never fill.
    DirectSession session(c.host_stalls ? std::optional<int>(4096) : std::nullopt, hang_up);
    if (!c.host_stalls) session.host_reads();
    if (hang_up) hang_up->notify_one();
    const std::uint16_t moves = c.host_stalls ? 60000 : 300;
    session.page_sends(moves);

    const Result ended = session.result();
    if (const auto* end = std::get_if<ViewerEnd>(&c.expected)) {
        ASSERT_TRUE(ended.has_value()) << ended.error().message();
        EXPECT_EQ(*ended, *end);
    } else {
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(ended.error().message(), std::get<PeerError>(c.expected).message());
    }

    if (c.host_stalls) session.host_reads();
    const std::vector<SessionMsg> heard = session.heard();
    if (c.goodbye) {
        ASSERT_FALSE(heard.empty());
    }
    // Whatever arrived arrived in order; a send cut short is followed by nothing.
    const std::size_t inputs = heard.size() - (c.goodbye ? 1 : 0);
    for (std::size_t i = 0; i < inputs; ++i) {
        ASSERT_EQ(
            heard[i],
            SessionMsg(SessionMsg::Input{DirectSession::msg_move(static_cast<std::uint16_t>(i))}))
            << "message " << i;
    }
    if (c.goodbye) {
        EXPECT_EQ(inputs, moves);
        EXPECT_EQ(heard.back(), goodbye);
    } else {
        EXPECT_LT(inputs, moves);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peer, DisconnectWhileStalled,
    testing::Values(
        // The hang-up overtakes nothing while the host reads: the moves go first, then goodbye.
        HangUpCase{"host_reads", false, true, ViewerEnd::Disconnected{}, true},
        // The hang-up ends the session once the send has stood still for the grace.
        HangUpCase{"host_stalls_hang_up", true, true, ViewerEnd::Disconnected{}, false},
        // Without it the Disconnect waits behind the stalled send until the stall limit.
        HangUpCase{"host_stalls_no_hang_up", true, false,
                   PeerError(session::SessionError(proto::ProtoError(proto::ProtoError::Io{
                       proto::IoKind::Other, peer::STALLED}))),
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// A reset connection ends the session as a clean close does, however the viewer finds out:
// reading (nothing to send) or sending (the page keeps moving the pointer).
TEST(ViewerReset, ResetConnectionEndsAsConnectionClosed) {
    for (const bool page_sends : {false, true}) {
        DirectSession session(std::nullopt, nullptr);
        if (page_sends) session.page_sends(60000);
        session.host_resets();
        const Result ended = session.result();
        ASSERT_TRUE(ended.has_value()) << page_sends << ": " << ended.error().message();
        EXPECT_EQ(*ended, ViewerEnd(ViewerEnd::HostLeft{peer::CONNECTION_CLOSED})) << page_sends;
    }
}

// What the application gets of a host's text: all of it up to the limit, else the first
// characters and the mark; a character is never split, whatever its length in bytes.
TEST(PeerText, KeepsAtMostTheLimitOfWholeCharacters) {
    struct Case {
        std::string text;
        std::string kept;
    };
    const std::size_t limit = peer::MAX_PEER_TEXT;
    const Case cases[] = {
        {"", ""},
        {"declined by host", "declined by host"},
        {std::string(limit, 'a'), std::string(limit, 'a')},
        {std::string(limit + 1, 'a'), std::string(limit, 'a') + "…"},
        {repeated("ş", limit), repeated("ş", limit)},
        {repeated("ş", limit + 1), repeated("ş", limit) + "…"},
        {"x" + repeated("😀", limit), "x" + repeated("😀", limit - 1) + "…"},
        {repeated("a\n\"\t", limit), repeated("a\n\"\t", limit / 4) + "…"},
        {std::string(16 << 20, 'z'), std::string(limit, 'z') + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peer::cut_text(c.text), c.kept) << c.text.substr(0, 16);
    }
}

}  // namespace
