// The session reader over a real signed-in connection, the parting reason after a failed send,
// and the peer engine's error texts.
#include "peer/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "peer/error.hpp"
#include "proto/frame.hpp"
#include "proto/wire.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "session/channel.hpp"
#include "session/record_pool.hpp"
#include "tests/peer/signed_in_pair.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using peer::PeerError;
using peer::ReaderItem;
using proto::messages::SessionMsg;
using session::SessionError;
using velto_test::run_blocking;

using namespace std::chrono_literals;

SessionError io_error(proto::IoKind kind, std::string text) {
    return SessionError(proto::ProtoError(proto::ProtoError::Io{kind, std::move(text)}));
}

SessionMsg frame(std::uint64_t seq) {
    return proto::messages::Frame{seq, 64, 64, false, {}};
}

// ---------------------------------------------------------------------------
// Error texts.

struct TextCase {
    const char* name;
    PeerError error;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(PeerErrorText, ShowsTheWrappedErrorUnchanged) {
    EXPECT_EQ(GetParam().error.message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, PeerErrorText,
    testing::Values(
        TextCase{"worker", PeerError::Worker{}, "a worker thread failed"},
        TextCase{"capture", capture::CaptureError::no_monitor(2), "no monitor 2"},
        TextCase{"session", SessionError(SessionError::Exhausted{}), "too many records on one key"},
        TextCase{"session_io", io_error(proto::IoKind::Other, "timed out"),
                 "connection: timed out"},
        TextCase{"codec", codec::CodecError(codec::CodecError::NeedKeyframe{}),
                 codec::CodecError(codec::CodecError::NeedKeyframe{}).message()},
        TextCase{"client",
                 relay::client::ClientError(relay::client::ClientError::Refused{
                     proto::messages::RelayErrorCode::Offline}),
                 relay::client::ClientError(relay::client::ClientError::Refused{
                                                proto::messages::RelayErrorCode::Offline})
                     .message()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The parting reason, driven through a reader channel the test fills itself.

struct PartingCase {
    const char* name;
    std::vector<ReaderItem> queued;  // already in the channel when the send fails
    enum Feed {
        Ended,    // the reader task is gone: the channel closes after the queued items
        Silent,   // the reader task lives on but nothing more arrives
        Chatter,  // the reader keeps delivering frames, never a Bye
    } feed;
    SessionError error;  // what the failed send reported
    std::variant<std::string, PeerError> expected;
};

void PrintTo(const PartingCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerLeft : public testing::TestWithParam<PartingCase> {
  protected:
    void TearDown() override { runtime::set_time_scale(1); }
};

TEST_P(PeerLeft, FindsTheReasonTheHostGave) {
    const PartingCase& c = GetParam();
    // Cases that must not wait at all run on a clock that is almost stopped: if they waited for
    // a time limit, they would not finish.
    const bool at_once = c.feed == PartingCase::Ended ||
                         (std::holds_alternative<std::string>(c.expected) &&
                          std::get<std::string>(c.expected) != peer::CONNECTION_CLOSED);
    runtime::set_time_scale(at_once ? 1e-6 : 1000);

    auto [tx, rx] = runtime::channel<ReaderItem>(64);
    for (const ReaderItem& item : c.queued) ASSERT_EQ(tx.try_send(item), runtime::TrySend::Ok);
    std::optional<runtime::Task<void>> feeder;
    if (c.feed == PartingCase::Ended) {
        auto dropped = std::move(tx);
    } else if (c.feed == PartingCase::Chatter) {
        feeder.emplace(
            runtime::spawn_task([](peer::ReaderSender out) -> boost::asio::awaitable<void> {
                for (std::uint64_t seq = 100;; ++seq) {
                    ReaderItem item(frame(seq));  // named: see the note in peer/reader.cpp
                    if (!co_await out.send(std::move(item))) co_return;
                    co_await runtime::sleep(100ms);
                }
            }(std::move(tx))));
    }

    const auto result = run_blocking(peer::peer_left(c.error, rx));
    if (const auto* reason = std::get_if<std::string>(&c.expected)) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, *reason);
    } else {
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error(), std::get<PeerError>(c.expected));
    }
    if (feeder) {
        { const auto gone = std::move(rx); }  // stops the feeder
        EXPECT_TRUE(run_blocking(feeder->join()).has_value());
    }
}

const SessionError broken_pipe = io_error(proto::IoKind::BrokenPipe, "Broken pipe");
const SessionError timed_out = io_error(proto::IoKind::Other, "Connection timed out");

INSTANTIATE_TEST_SUITE_P(
    Peer, PeerLeft,
    testing::Values(
        PartingCase{"bye_behind_two_frames_is_found_at_once",
                    {frame(1), frame(2), SessionMsg(SessionMsg::Bye{"stopped by host"})},
                    PartingCase::Silent,
                    broken_pipe,
                    std::string("stopped by host")},
        PartingCase{"bye_after_an_error_item",
                    {ReaderItem(std::unexpect, SessionError::Decrypt{}),
                     SessionMsg(SessionMsg::Bye{"gitti"})},
                    PartingCase::Silent,
                    SessionError::Exhausted{},
                    std::string("gitti")},
        PartingCase{"nothing_arrives",
                    {},
                    PartingCase::Silent,
                    broken_pipe,
                    std::string(peer::CONNECTION_CLOSED)},
        PartingCase{"reader_already_ended",
                    {},
                    PartingCase::Ended,
                    broken_pipe,
                    std::string(peer::CONNECTION_CLOSED)},
        PartingCase{"frames_then_the_end",
                    {frame(1)},
                    PartingCase::Ended,
                    io_error(proto::IoKind::UnexpectedEof, "early eof"),
                    std::string(peer::CONNECTION_CLOSED)},
        PartingCase{"reset",
                    {},
                    PartingCase::Ended,
                    io_error(proto::IoKind::ConnectionReset, "Connection reset by peer"),
                    std::string(peer::CONNECTION_CLOSED)},
        PartingCase{"aborted",
                    {},
                    PartingCase::Ended,
                    io_error(proto::IoKind::ConnectionAborted, "aborted"),
                    std::string(peer::CONNECTION_CLOSED)},
        PartingCase{"not_connected",
                    {},
                    PartingCase::Ended,
                    io_error(proto::IoKind::NotConnected, "not connected"),
                    std::string(peer::CONNECTION_CLOSED)},
        PartingCase{"counter_exhausted",
                    {},
                    PartingCase::Silent,
                    SessionError::Exhausted{},
                    PeerError(SessionError::Exhausted{})},
        PartingCase{"other_io_failure", {}, PartingCase::Ended, timed_out, PeerError(timed_out)},
        PartingCase{"a_chattering_peer_cannot_hold_it_forever",
                    {},
                    PartingCase::Chatter,
                    broken_pipe,
                    std::string(peer::CONNECTION_CLOSED)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The reader task over a real connection.

struct ReaderCase {
    const char* name;
    // What the host does after the sign-in.
    std::function<void(velto_test::HostLink&)> host;
    std::vector<SessionMsg> messages;        // expected message items, in order
    std::optional<SessionError> last_error;  // expected error item after them
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderOverRelay : public testing::Test {
  protected:
    velto_test::TestRelay relay{runtime::executor()};
};

class ReaderTask : public ReaderOverRelay, public testing::WithParamInterface<ReaderCase> {};

void send(velto_test::HostLink& host, SessionMsg message) {
    ASSERT_TRUE(run_blocking(host.sender.send(message)).has_value());
}

TEST_P(ReaderTask, ForwardsMessagesThenAtMostOneErrorThenCloses) {
    const ReaderCase& c = GetParam();
    auto pair = peer_test::sign_in(relay);
    auto [tx, rx] = runtime::channel<ReaderItem>(8);
    auto reader =
        runtime::spawn_task(peer::reader_task(std::move(pair.viewer.receiver), std::move(tx)));
    c.host(pair.link);

    for (const SessionMsg& expected : c.messages) {
        auto item = run_blocking(rx.recv());
        ASSERT_TRUE(item.has_value());
        ASSERT_TRUE(item->has_value()) << item->error().message();
        EXPECT_EQ(**item, expected);
    }
    if (c.last_error) {
        auto item = run_blocking(rx.recv());
        ASSERT_TRUE(item.has_value());
        ASSERT_FALSE(item->has_value());
        EXPECT_EQ(item->error(), *c.last_error) << item->error().message();
    }
    EXPECT_FALSE(run_blocking(rx.recv()).has_value()) << "the channel stays open";
    EXPECT_TRUE(run_blocking(reader.join()).has_value());
}

const SessionMsg host_info = proto::messages::HostInfo{"ofis", "Linux", {}, 0};
const SessionMsg bye = SessionMsg::Bye{"stopped by host"};

INSTANTIATE_TEST_SUITE_P(Peer, ReaderTask,
                         testing::Values(ReaderCase{"clean_close_at_a_record_boundary",
                                                    [](velto_test::HostLink& host) {
                                                        send(host, host_info);
                                                        send(host, bye);
                                                        host.raw.shutdown_send();
                                                    },
                                                    {host_info, bye},
                                                    std::nullopt},
                                         ReaderCase{
                                             "record_that_does_not_decrypt",
                                             [](velto_test::HostLink& host) {
                                                 send(host, host_info);
                                                 const std::vector<std::uint8_t> garbage(40, 0x5a);
                                                 host.raw.write_frame(40, garbage);
                                                 send(host,
                                                      bye);  // more data follows; nobody reads it
                                             },
                                             {host_info},
                                             SessionError::Decrypt{}},
                                         ReaderCase{"close_inside_a_record",
                                                    [](velto_test::HostLink& host) {
                                                        const std::vector<std::uint8_t> part(10, 1);
                                                        host.raw.write_frame(64, part);
                                                        host.raw.shutdown_send();
                                                    },
                                                    {},
                                                    SessionError(proto::frame::early_eof())}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderOverRelay, StopsOnceTheSessionDroppedTheChannel) {
    auto pair = peer_test::sign_in(relay);
    auto [tx, rx] = runtime::channel<ReaderItem>(1);
    auto reader =
        runtime::spawn_task(peer::reader_task(std::move(pair.viewer.receiver), std::move(tx)));
    send(pair.link, host_info);
    ASSERT_TRUE(run_blocking(rx.recv()).has_value());
    { auto dropped = std::move(rx); }
    send(pair.link, host_info);
    // Ended on its own, not aborted: join yields a value.
    EXPECT_TRUE(run_blocking(reader.join()).has_value());
}

// A record channel over a loopback connection with small socket buffers, so that what the
// reader leaves unread stays in the connection; its receiving half reads into `pool`.
struct SmallBufferedLink {
    explicit SmallBufferedLink(
        std::shared_ptr<session::RecordPool> pool = session::RecordPool::create()) {
        using tcp = boost::asio::ip::tcp;
        tcp::acceptor acceptor(runtime::executor(),
                               tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        auto writer_socket = std::make_shared<tcp::socket>(runtime::executor());
        writer_socket->connect(acceptor.local_endpoint());
        auto reader_socket = std::make_shared<tcp::socket>(acceptor.accept());
        writer_socket->set_option(tcp::socket::send_buffer_size(65536));
        reader_socket->set_option(tcp::socket::receive_buffer_size(65536));
        writer_socket->set_option(tcp::no_delay(true));
        session::channel::Key key{};
        key.fill(7);
        writer.emplace(writer_socket, key);
        receiver.emplace(reader_socket, key, std::move(pool));
    }
    std::optional<session::channel::Sender> writer;
    std::optional<session::channel::Receiver> receiver;
};

// A peer that sends large messages faster than the session takes them: the reader keeps at most
// READER_BUDGET bytes of them waiting and leaves the rest in the connection, so the peer's sends
// stall instead of the host's memory growing; everything still arrives, in order.
TEST(ReaderBudget, LargeMessagesWaitInTheConnectionNotInMemory) {
    SmallBufferedLink link;
    session::channel::Sender& writer = *link.writer;
    session::channel::Receiver receiver = std::move(*link.receiver);

    constexpr std::size_t COUNT = 10;
    constexpr std::size_t SIZE = 4 * 1024 * 1024;
    auto [tx, rx] = runtime::channel<ReaderItem>(64);
    const runtime::AbortOnDrop reader(
        runtime::spawn_task(peer::reader_task(std::move(receiver), std::move(tx))));
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    auto writing = runtime::spawn_task(
        [](session::channel::Sender& out,
           std::shared_ptr<std::atomic<std::size_t>> count) -> boost::asio::awaitable<bool> {
            for (std::size_t i = 0; i < COUNT; ++i) {
                const SessionMsg large = SessionMsg::Bye{std::string(SIZE, char('a' + i))};
                if (!co_await out.send(large)) co_return false;
                ++*count;
            }
            co_return true;
        }(writer, sent));

    std::this_thread::sleep_for(1s);
    // Four wait in the channel (16 MiB), one in the reader's hand, one in the sender's write.
    EXPECT_LE(sent->load(), 6u);
    for (std::size_t i = 0; i < COUNT; ++i) {
        auto item = run_blocking(rx.recv());
        ASSERT_TRUE(item.has_value() && item->has_value());
        const auto* bye = std::get_if<SessionMsg::Bye>(&**item);
        ASSERT_NE(bye, nullptr);
        EXPECT_EQ(bye->reason.size(), SIZE);
        EXPECT_EQ(bye->reason.front(), char('a' + i));
    }
    EXPECT_EQ(run_blocking(writing.join()), std::optional<bool>(true));
}

// A frame's tiles are views that keep their whole record buffer alive: a host that follows each
// large frame with one-tile frames must not make the viewer hold a large buffer for each small
// frame while counting it as a few bytes. What the pool has lent stays within the reader's budget,
// the frame the session is using and the one the reader has read but has no room for yet (it
// learns a record's size only by reading it).
TEST(ReaderBudget, SmallFramesAfterLargeOnesKeepNoMoreThanTheBudget) {
    const auto pool = session::RecordPool::create();
    SmallBufferedLink link(pool);
    constexpr std::size_t ROUNDS = 6;
    constexpr std::size_t SMALL_PER_LARGE = 3;
    proto::messages::Frame large{.seq = 0, .width = 1920, .height = 1408, .key = true, .tiles = {}};
    for (std::uint32_t i = 0; i < 640; ++i) {
        large.tiles.push_back({.x = i % 30 * 64,
                               .y = i / 30 * 64,
                               .w = 64,
                               .h = 64,
                               .data = std::vector<std::uint8_t>(16 * 1024, std::uint8_t(i))});
    }
    const proto::messages::Frame small{.seq = 0,
                                       .width = 1920,
                                       .height = 1408,
                                       .key = false,
                                       .tiles = {{0, 0, 64, 64, {1, 2, 3}}}};
    // The record buffer of a large frame: its record and an eighth to spare.
    const std::size_t large_record =
        proto::wire::encoded_size(SessionMsg(large)) + session::channel::TAG_BYTES + 64;
    const std::size_t in_use = large_record + large_record / 8;
    ASSERT_LT(in_use, peer::READER_BUDGET);

    auto [tx, rx] = runtime::channel<ReaderItem>(64);
    const runtime::AbortOnDrop reader(
        runtime::spawn_task(peer::reader_task(std::move(*link.receiver), std::move(tx))));
    auto writing =
        runtime::spawn_task([](session::channel::Sender& out, proto::messages::Frame large,
                               proto::messages::Frame small) -> boost::asio::awaitable<bool> {
            std::uint64_t seq = 0;
            for (std::size_t round = 0; round < ROUNDS; ++round) {
                // Named first: g++ 12 may destroy a temporary in a co_await expression twice.
                large.seq = ++seq;
                const SessionMsg large_message(large);
                if (!co_await out.send(large_message)) co_return false;
                for (std::size_t i = 0; i < SMALL_PER_LARGE; ++i) {
                    small.seq = ++seq;
                    const SessionMsg small_message(small);
                    if (!co_await out.send(small_message)) co_return false;
                }
            }
            co_return true;
        }(*link.writer, large, small));

    std::size_t most = 0;
    for (std::uint64_t seq = 1; seq <= ROUNDS * (1 + SMALL_PER_LARGE); ++seq) {
        auto item = run_blocking(rx.recv());
        ASSERT_TRUE(item.has_value() && item->has_value());
        const auto* frame = std::get_if<proto::messages::Frame>(&**item);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->seq, seq);
        EXPECT_EQ(frame->tiles.size(), (seq - 1) % (1 + SMALL_PER_LARGE) == 0 ? 640u : 1u);
        // Held until the reader has filled what it may: what the pool lends stands still.
        std::size_t lent = pool->lent_bytes();
        for (int still = 0, waited = 0; still < 10 && waited < 500; ++waited) {
            std::this_thread::sleep_for(10ms);
            const std::size_t now = pool->lent_bytes();
            still = now == lent ? still + 1 : 0;
            lent = now;
        }
        most = std::max(most, pool->lent_bytes());
        EXPECT_LE(pool->lent_bytes(), peer::READER_BUDGET + 2 * in_use) << "frame " << seq;
    }
    EXPECT_EQ(run_blocking(writing.join()), std::optional<bool>(true));
    // Large frames did wait beside the one in use: the bound was within reach.
    EXPECT_GE(most, 3 * in_use - in_use / 8);
}

}  // namespace
