// The frame layer on real socket pairs: limits, clean and unclean ends of
// the stream, and I/O failures with their kinds.
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "proto/envelope.hpp"

namespace {

namespace asio = boost::asio;
using proto::Bytes;
using proto::IoKind;
using proto::ProtoError;
using Socket = asio::local::stream_protocol::socket;
using ReadResult = std::expected<std::optional<Bytes>, ProtoError>;
using WriteResult = std::expected<void, ProtoError>;

// Gives each test a fresh connected pair of local stream sockets on one context; the tests write
// to a_ and read from b_. Coroutines advance only while io_.run() is running, so everything
// happens on the test's own thread.
class FrameLayer : public testing::Test {
  protected:
    FrameLayer() : a_(io_), b_(io_) { asio::local::connect_pair(a_, b_); }

    // Runs one coroutine to completion on the test's context.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        // An exception from the coroutine is rethrown inside the handler, so it leaves through
        // io_.run() and fails the test rather than leaving result empty for the dereference below.
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result = std::move(value);
        });
        io_.run();
        // A context that has run out of work stays stopped, and a later run() would return at once
        // without doing anything, so it is restarted for the next call.
        io_.restart();
        return std::move(*result);
    }

    // Blocks until everything is written although nobody is reading yet, so it suits only a few
    // bytes that fit in the socket's buffer.
    void send_raw(const Bytes& bytes) { asio::write(a_, asio::buffer(bytes)); }

    // Everything the peer sent until it closed.
    Bytes drain(Socket& from) {
        Bytes out;
        boost::system::error_code ec;
        // With no completion condition the read goes on until an error, so the other end must be
        // closed first or this blocks for ever. End of file is the expected way out.
        asio::read(from, asio::dynamic_buffer(out), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return out;
    }

    // Declared before the sockets built on it, so that it is constructed first and destroyed last.
    asio::io_context io_;
    Socket a_;
    Socket b_;
};

TEST_F(FrameLayer, EmptyBodyIsFourZeroBytes) {
    const Bytes empty;
    ASSERT_TRUE(run(proto::frame::write_frame(a_, empty)).has_value());
    a_.close();
    const Bytes wire = drain(b_);
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0}));
}

TEST_F(FrameLayer, EmptyBodyReadsBackEmptyAndDecodesAsEmptyMessage) {
    send_raw({0, 0, 0, 0});
    // The result has two layers: the expected tells an I/O or limit error from success, and the
    // optional inside tells a frame from the end of the stream. An empty frame is therefore a
    // present, empty body.
    const ReadResult read = run(proto::frame::read_frame(b_));
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->has_value());
    EXPECT_TRUE((*read)->empty());
    const auto decoded = proto::decode<proto::messages::SessionMsg>(**read);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "empty message");
}

TEST_F(FrameLayer, PingTravelsAsSixBytesAndFramesFollowEachOther) {
    const auto ping =
        proto::encode(proto::messages::RelayRequest{proto::messages::RelayRequest::Ping{}});
    ASSERT_TRUE(ping.has_value());
    const Bytes second{9, 8, 7};
    ASSERT_TRUE(run(proto::frame::write_frame(a_, *ping)).has_value());
    ASSERT_TRUE(run(proto::frame::write_frame(a_, second)).has_value());

    // Takes exactly the first frame off the stream: a four-byte length, most significant byte
    // first, holding 2, then the two body bytes. The second frame stays for read_frame.
    Bytes header(6);
    asio::read(b_, asio::buffer(header));
    EXPECT_EQ(header, (Bytes{0, 0, 0, 2, 1, 4}));
    const ReadResult next = run(proto::frame::read_frame(b_));
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(**next, second);
}

TEST_F(FrameLayer, BodyOfExactlyTheLimitIsWrittenAndRead) {
    Bytes body(proto::frame::MAX_FRAME);
    // Marks one byte in every 4093, with values that change from mark to mark (0, 253, 250 and so
    // on), so that lost or shifted chunks show up in the comparison. The last byte gets its own
    // mark to pin the end.
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<std::uint8_t>(i);
    body.back() = 0x5A;

    std::optional<WriteResult> written;
    std::optional<ReadResult> read;
    // Writer and reader have to share one run of the context. A body this large is more than a
    // socket buffer usually holds, so a write run on its own would wait for a reader that never
    // starts.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { written = co_await proto::frame::write_frame(a_, body); },
        asio::detached);
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { read = co_await proto::frame::read_frame(b_); },
        asio::detached);
    io_.run();

    ASSERT_TRUE(written && written->has_value());
    // Checks in turn that the coroutine finished, that it met no error, and that it got a frame
    // and not the end of the stream.
    ASSERT_TRUE(read && read->has_value() && read->value().has_value());
    EXPECT_TRUE(*read->value() == body);
}

// However a frame's bytes come in (with its header, after it, or partly with it and partly
// later), the read returns the whole body, and the frame after it is read intact.
TEST_F(FrameLayer, ABodyIsReadWholeHoweverItsBytesArrive) {
    // The split points below count from the start of the header: 4 ends just after it, and 7
    // leaves three of the six body bytes for later.
    const Bytes frame{0, 0, 0, 6, 1, 2, 3, 4, 5, 6};
    const Bytes next{0, 0, 0, 1, 7};
    const struct Case {
        const char* what;
        // Bytes of `frame` written at once; the rest follows after a pause.
        std::size_t first;
    } cases[] = {
        {"header and body at once", frame.size()},
        {"header first, body later", 4},
        {"header and part of the body first", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Socket a(io_);
        Socket b(io_);
        asio::local::connect_pair(a, b);
        std::optional<ReadResult> read;
        std::optional<ReadResult> after;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                read = co_await proto::frame::read_frame(b);
                // The second read shows that the first took no bytes beyond its own frame, since
                // anything taken too many would be missing here.
                after = co_await proto::frame::read_frame(b);
            },
            asio::detached);
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                asio::write(a, asio::buffer(frame.data(), c.first));
                // Waiting hands the thread back to the context, so the reader gets to see the
                // first part alone before the rest is written.
                asio::steady_timer pause(io_, std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::use_awaitable);
                // When the whole frame went out at once this writes zero bytes, and only the next
                // frame follows the pause.
                asio::write(a, asio::buffer(frame.data() + c.first, frame.size() - c.first));
                asio::write(a, asio::buffer(next));
                // A reader that lost track ends on the close instead of waiting for ever.
                a.close();
            },
            asio::detached);
        io_.run();
        io_.restart();

        ASSERT_TRUE(read && read->has_value() && read->value().has_value());
        EXPECT_EQ(*read->value(), (Bytes{1, 2, 3, 4, 5, 6}));
        ASSERT_TRUE(after && after->has_value() && after->value().has_value());
        EXPECT_EQ(*after->value(), (Bytes{7}));
    }
}

TEST_F(FrameLayer, LengthOverTheLimitIsRefusedAndTheBodyLeftUnread) {
    // The length 0x01000001 is 16777217, one more than the limit.
    send_raw({0x01, 0x00, 0x00, 0x01, 'r', 'e', 's', 't'});
    a_.close();
    const ReadResult read = run(proto::frame::read_frame(b_));
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error() == ProtoError{ProtoError::FrameTooLarge{16777217}});
    EXPECT_EQ(read.error().message(), "frame of 16777217 bytes is over the 16777216 byte limit");
    // Only the four header bytes were consumed, so the body is still there to be drained.
    EXPECT_EQ(drain(b_), (Bytes{'r', 'e', 's', 't'}));
}

// A reader that knows its frames are small lowers the limit: a frame of exactly that length is
// read, one byte more is refused at its header, with the body left in the stream.
TEST_F(FrameLayer, ALoweredLimitHoldsAtItsBoundary) {
    send_raw({0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x04, 'r', 'e', 's', 't'});
    a_.close();
    // The limit belongs to the call, not the stream, so each read passes it again.
    const ReadResult at_limit = run(proto::frame::read_frame(b_, 3));
    ASSERT_TRUE(at_limit.has_value() && at_limit->has_value());
    EXPECT_EQ(**at_limit, (Bytes{'a', 'b', 'c'}));
    const ReadResult over = run(proto::frame::read_frame(b_, 3));
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE((over.error() == ProtoError{ProtoError::FrameTooLarge{4, 3}}));
    EXPECT_EQ(over.error().message(), "frame of 4 bytes is over the 3 byte limit");
    EXPECT_EQ(drain(b_), (Bytes{'r', 'e', 's', 't'}));
}

// Reading into the caller's memory: the memory is asked for once per frame, for exactly the
// body's length, and only after the length has passed both limits; over a limit nothing is
// asked for and the body stays in the stream.
TEST_F(FrameLayer, ReadingIntoTheCallersMemoryAsksForItOnlyAfterTheLimits) {
    send_raw({0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x00,  // 3 bytes, empty
              0x00, 0x00, 0x00, 0x04, 'r', 'e', 's', 't'});
    a_.close();
    // The filler 0xEE makes a write past the requested length visible in the final comparison.
    Bytes memory(8, 0xEE);
    std::vector<std::size_t> asked;
    // Records each request and hands out the front of the same memory. The limit of 3 in the cases
    // keeps the length within the eight bytes that first() can give.
    const auto room = [&](std::size_t length) {
        asked.push_back(length);
        return std::span<std::uint8_t>(memory).first(length);
    };
    using IntoResult = std::expected<std::optional<std::size_t>, ProtoError>;
    // The cases depend on their order, as each one reads the next frame of the same stream. An
    // expected list of {0} means the memory is asked for even for an empty body, while {} means it
    // is not asked for at all.
    const struct {
        const char* name;
        std::size_t max_length;
        IntoResult want;
        std::vector<std::size_t> asked;
    } cases[] = {
        {"Fits", 3, IntoResult{std::size_t{3}}, {3}},
        {"Empty", 3, IntoResult{std::size_t{0}}, {0}},
        {"OverTheLoweredLimit",
         3,
         std::unexpected(ProtoError{ProtoError::FrameTooLarge{4, 3}}),
         {}},
    };
    for (const auto& c : cases) {
        asked.clear();
        const IntoResult read = run(proto::frame::read_frame_into(b_, room, c.max_length));
        EXPECT_TRUE(read == c.want) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    // The empty frame came after the first and left its three bytes as they were.
    EXPECT_EQ(memory, (Bytes{'a', 'b', 'c', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(drain(b_), (Bytes{'r', 'e', 's', 't'}));
}

TEST_F(FrameLayer, WritingOverTheLimitWritesNothing) {
    const Bytes body(proto::frame::MAX_FRAME + 1);
    // This can run without a reader because the length is refused before anything is sent; the
    // empty drain below shows that not even a header went out.
    const WriteResult written = run(proto::frame::write_frame(a_, body));
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error() == ProtoError{ProtoError::FrameTooLarge{16777217}});
    a_.close();
    EXPECT_TRUE(drain(b_).empty());
}

TEST_F(FrameLayer, StreamEndingInsideTheHeaderIsACleanEnd) {
    // Covers zero to three of the four header bytes. Even a partly received header counts as the
    // end of the stream: the read succeeds with an empty optional.
    for (std::size_t sent = 0; sent < 4; ++sent) {
        SCOPED_TRACE(sent);
        Socket a(io_);
        Socket b(io_);
        asio::local::connect_pair(a, b);
        const Bytes partial{0, 0, 0, 5};
        asio::write(a, asio::buffer(partial.data(), sent));
        a.close();
        const ReadResult read = run(proto::frame::read_frame(b));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_FALSE(read->has_value());
    }
}

TEST_F(FrameLayer, StreamEndingInsideTheBodyIsEarlyEof) {
    // Once the header is complete, ten bytes have been promised, so a close after none or three of
    // them is an error and no longer a clean end.
    const std::vector<Bytes> cuts = {
        {0, 0, 0, 10},           // header, no body
        {0, 0, 0, 10, 1, 2, 3},  // header and part of the body
    };
    for (const Bytes& cut : cuts) {
        Socket a(io_);
        Socket b(io_);
        asio::local::connect_pair(a, b);
        asio::write(a, asio::buffer(cut));
        a.close();
        const ReadResult read = run(proto::frame::read_frame(b));
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(
            (read.error() == ProtoError{ProtoError::Io{IoKind::UnexpectedEof, "early eof"}}));
        EXPECT_EQ(read.error().message(), "connection: early eof");
    }
}

TEST_F(FrameLayer, WritingToAClosedPeerIsBrokenPipe) {
    b_.close();
    const Bytes body{1, 2, 3};
    const WriteResult written = run(proto::frame::write_frame(a_, body));
    ASSERT_FALSE(written.has_value());
    const auto* io = std::get_if<ProtoError::Io>(&written.error());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, IoKind::BrokenPipe);
    // The text is taken from the error itself, since only its presence and the prefix are fixed
    // here, not its wording.
    EXPECT_EQ(written.error().message(), "connection: " + io->text);
    EXPECT_FALSE(io->text.empty());
}

TEST(FrameLayerTcp, ResetWhileReadingIsAnIoErrorOfItsKind) {
    // A peer that aborts (RST) instead of closing is no clean end: the
    // reader reports it with the kind the session uses to call it a
    // closed connection.
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then takes from local_endpoint().
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    // The explicit length is needed because the literal begins with a null byte. Two header bytes
    // followed by an ordinary close would read as a clean end, so the error expected below can
    // come only from the reset.
    asio::write(server, asio::buffer(std::string_view("\x00\x00", 2)));
    // Lingering with a timeout of zero makes close() abort the connection with a reset instead of
    // ending it in the normal way.
    server.set_option(asio::socket_base::linger(true, 0));
    server.close();

    std::optional<ReadResult> read;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { read = co_await proto::frame::read_frame(client); },
        asio::detached);
    io.run();
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    const auto* error = std::get_if<ProtoError::Io>(&read->error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, IoKind::ConnectionReset);
    EXPECT_EQ(read->error().message(), "connection: " + error->text);
}

}  // namespace
