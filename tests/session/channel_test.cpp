/*
 * Runs the sending and receiving halves of an encrypted record channel over loopback sockets and
 * checks bytes, errors and counters. A test spawns coroutines on an io_context, and io.run()
 * returns once they have finished, so results are read only after it. Sender output is collected
 * as raw frames by read_all() and opened with open(); Receiver input is made with seal() and
 * usually goes through Feed. Both helpers call libsodium directly, so a mistake shared by Sender
 * and Receiver would still show. The counter links the steps: a record opens only under the key
 * and counter that sealed it, so records must be sealed in the order they are read.
 */
#include "session/channel.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "proto/constants.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "proto/frame_envelope.hpp"
#include "tests/session/loopback.hpp"

namespace {

using namespace session_test;
using proto::Bytes;
using proto::messages::SessionMsg;
using session::SessionError;
using session::channel::Key;
using session::channel::Receiver;
using session::channel::Sender;
using RecvResult = std::expected<std::optional<SessionMsg>, SessionError>;

// The counter value that no record may use. The last usable one is MAX - 1, that is 2^64 - 2.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

Key key_of(std::uint8_t fill) {
    Key key{};
    key.fill(fill);
    return key;
}

// The two directions of a connection have keys of their own. Both count from 0, so under one
// shared key the two sides would seal different records with the same nonce.
const Key KEY = key_of(0x11);
const Key OTHER_DIRECTION = key_of(0x22);

// Seals a plaintext the way the wire format says, independently of Sender.
Bytes seal(const Key& key, std::uint64_t counter, const Bytes& plain) {
    // The 16 extra bytes hold the Poly1305 tag, which this call writes right after the ciphertext:
    // 3 bytes of plaintext give a record of 19.
    Bytes out(plain.size() + 16);
    const auto nonce = session::channel::nonce(counter);
    unsigned long long length = 0;
    // The label goes in as associated data: it is authenticated but not sent, so a record opens
    // only for a reader that supplies the same label.
    crypto_aead_chacha20poly1305_ietf_encrypt(
        out.data(), &length, plain.data(), plain.size(),
        reinterpret_cast<const unsigned char*>(proto::constants::RECORD_LABEL.data()),
        proto::constants::RECORD_LABEL.size(), nullptr, nonce.data(), key.data());
    return out;
}

// The reverse of seal(). Returns nothing when the record is too short or its tag does not match,
// so a test can also assert that a record does not open under a given counter.
std::optional<Bytes> open(const Key& key, std::uint64_t counter, const Bytes& sealed) {
    // Sizes are unsigned: without this check a 15-byte record would make the subtraction below
    // wrap round to a huge allocation.
    if (sealed.size() < 16) {
        return std::nullopt;
    }
    Bytes out(sealed.size() - 16);
    const auto nonce = session::channel::nonce(counter);
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            out.data(), &length, nullptr, sealed.data(), sealed.size(),
            reinterpret_cast<const unsigned char*>(proto::constants::RECORD_LABEL.data()),
            proto::constants::RECORD_LABEL.size(), nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

Bytes envelope(const SessionMsg& message) {
    // Dereferenced unchecked, so the message must be one that encodes.
    return *proto::encode(message);
}

// Takes its bytes by value, so the caller's record stays intact; `at` must lie inside it. One
// changed bit is enough to break authentication.
Bytes flipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x04;
    return bytes;
}

// Reads every frame until the end of the stream.
asio::awaitable<void> read_all(tcp::socket& socket, std::vector<Bytes>& frames) {
    for (;;) {
        auto frame = co_await proto::frame::read_frame(socket);
        EXPECT_TRUE(frame.has_value());
        // An error and a clean end both stop the loop; the expectation above tells them apart. The
        // loop ends only when the peer closes, so the sending coroutine has to let go of its
        // socket.
        if (!frame || !*frame) {
            co_return;
        }
        frames.push_back(std::move(**frame));
    }
}

TEST(Nonce, IsFourZeroBytesThenTheCounterBigEndian) {
    using N = session::channel::Nonce;
    // Eight different bytes show the order: the highest byte of the counter comes first, straight
    // after the four zeros.
    EXPECT_EQ(session::channel::nonce(0x0102030405060708), (N{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(session::channel::nonce(1), (N{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Sender, WritesEachRecordAsOneFrameSealedUnderItsCounter) {
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    std::vector<Bytes> frames;
    spawn(io, [&]() -> asio::awaitable<void> {
        // The socket moves into the Sender, which lives in this coroutine. When the coroutine ends
        // the socket closes, and that is the end of stream read_all() waits for.
        Sender sender(std::make_shared<tcp::socket>(std::move(a)), KEY);
        const SessionMsg confirm = SessionMsg::Confirm{true};
        const SessionMsg ack = SessionMsg::FrameAck{7};
        const auto first = co_await sender.send(confirm);
        const auto second = co_await sender.send(ack);
        // Inside coroutines the checks are EXPECT, not ASSERT: a failing ASSERT runs a plain
        // `return`, which a coroutine may not contain.
        EXPECT_TRUE(first && second);
        EXPECT_EQ(sender.counter(), 2u);
    });
    spawn(io, [&]() { return read_all(b, frames); });
    io.run();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 19u);  // 3 bytes of plaintext and the tag
    // The plaintext is version 1, the message's tag, then its content: tag 0 and `true` for
    // Confirm, tag 3 and 7 for FrameAck.
    EXPECT_EQ(open(KEY, 0, frames[0]), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(open(KEY, 1, frames[1]), (Bytes{0x01, 0x03, 0x07}));
    // The second record must not open under the first one's counter, which proves that the counter
    // really enters the seal.
    EXPECT_EQ(open(KEY, 0, frames[1]), std::nullopt);
}

// Feeds raw frame bodies to a Receiver and collects what it makes of them,
// up to and including the first error or the end of the stream.
struct Feed {
    // Each result has one of three states: an error, a value holding a message, or a value holding
    // nothing for a clean end of the stream. Only the last entry can be other than a message.
    std::vector<RecvResult> results;
    std::uint64_t counter_after = 0;

    // Does all its work in the constructor. The coroutines refer to locals and parameters, which
    // is sound because io.run() finishes them before the constructor returns.
    explicit Feed(const std::vector<Bytes>& bodies, std::uint64_t start_counter = 0) {
        asio::io_context io;
        auto [a, b] = loopback_pair(io);
        spawn(io, [&]() -> asio::awaitable<void> {
            for (const auto& body : bodies) {
                const auto written = co_await proto::frame::write_frame(a, body);
                EXPECT_TRUE(written.has_value());
            }
            // Without the close, a Receiver that accepted every body would wait for another record
            // and io.run() would not return.
            a.close();
        });
        spawn(io, [&]() -> asio::awaitable<void> {
            Receiver receiver(std::make_shared<tcp::socket>(std::move(b)), KEY);
            // Must come before the first recv(), as the counter decides which nonce opens the
            // record.
            receiver.set_counter_for_testing(start_counter);
            for (;;) {
                auto got = co_await receiver.recv();
                const bool last = !got || !*got;
                results.push_back(std::move(got));
                if (last) {
                    break;
                }
            }
            // Read after the loop, so it is also recorded when the last result was an error.
            counter_after = receiver.counter();
        });
        io.run();
    }
};

struct RefusedRecord {
    const char* name;
    std::vector<Bytes> bodies;
    std::size_t accepted;  // records read before the failing one
};

// Test names already say which case failed; print just that.
void PrintTo(const RefusedRecord& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverRefuses : public testing::TestWithParam<RefusedRecord> {};

TEST_P(ReceiverRefuses, WithDecryptAndKeepsItsCounter) {
    const auto& c = GetParam();
    const Feed feed(c.bodies);
    // The accepted records plus the failing one. Bodies after the failure are not read, as Feed
    // stops at the first error.
    ASSERT_EQ(feed.results.size(), c.accepted + 1);
    for (std::size_t i = 0; i < c.accepted; ++i) {
        EXPECT_TRUE(feed.results[i] && *feed.results[i]) << i;
    }
    const auto& last = feed.results.back();
    ASSERT_FALSE(last.has_value());
    // Every case gives the same error, including bodies too short to hold a tag.
    EXPECT_EQ(last.error(), SessionError(SessionError::Decrypt{}));
    EXPECT_EQ(last.error().message(), "a record failed to decrypt");
    // Only accepted records count: after one good record and its replay the counter is 1, not 2.
    EXPECT_EQ(feed.counter_after, c.accepted);
}

const Bytes BYE = envelope(SessionMsg::Bye{"closed by viewer"});

// In Replayed the second copy was sealed under 0 but is opened under 1. In Reordered the record
// for counter 1 arrives while 0 is expected, so it fails at once and nothing is accepted.
// OtherDirection has the right counter but the wrong key.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverRefuses,
    testing::Values(RefusedRecord{"Replayed", {seal(KEY, 0, BYE), seal(KEY, 0, BYE)}, 1},
                    RefusedRecord{"Reordered", {seal(KEY, 1, BYE), seal(KEY, 0, BYE)}, 0},
                    RefusedRecord{"FlippedBitInBody", {flipped(seal(KEY, 0, BYE), 2)}, 0},
                    RefusedRecord{"FlippedBitInTag", {flipped(seal(KEY, 0, BYE), 20)}, 0},
                    RefusedRecord{"OtherDirection", {seal(OTHER_DIRECTION, 0, BYE)}, 0},
                    RefusedRecord{"Empty", {Bytes{}}, 0},
                    RefusedRecord{"FifteenBytes", {Bytes(15, 0)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames whose tiles differ in every record, of sizes that grow and shrink, so that a record read
// into memory a tile still points into would show as changed tiles.
std::vector<SessionMsg> changing_frames() {
    const std::size_t tile_bytes[] = {5000, 70, 20000, 20000, 1, 9000, 30000, 64, 12000};
    std::vector<SessionMsg> out;
    std::uint8_t fill = 1;
    for (const std::size_t bytes : tile_bytes) {
        proto::messages::Frame frame{
            .seq = out.size(), .width = 128, .height = 64, .key = true, .tiles = {}};
        frame.tiles.push_back({0, 0, 64, 64, Bytes(bytes, fill++)});
        // The fill value rises with each tile, so no two tiles hold the same bytes. The + 1 keeps
        // this tile from being empty: a first tile of 1 byte gives 1 / 2 + 1 = 1.
        frame.tiles.push_back({64, 0, 64, 64, Bytes(bytes / 2 + 1, fill++)});
        out.emplace_back(std::move(frame));
    }
    return out;
}

TEST(Receiver, FramesKeepTheirTilesWhileLaterRecordsAreRead) {
    const auto frames = changing_frames();
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        records.push_back(seal(KEY, i, envelope(frames[i])));
    }
    // Every message still held when the last record has been read.
    const Feed kept(records);
    // One result for each frame and one for the clean end of the stream.
    ASSERT_EQ(kept.results.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(kept.results[i] && *kept.results[i]) << i;
        EXPECT_EQ(**kept.results[i], frames[i]) << i;
    }
    // Every message dropped as soon as it was read, so each record reuses the memory of one
    // before it; one kept now and then, so that records are read around it.
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    spawn(io, [&]() -> asio::awaitable<void> {
        for (const auto& record : records) {
            EXPECT_TRUE(co_await proto::frame::write_frame(a, record));
        }
        a.close();
    });
    std::size_t checked = 0;
    spawn(io, [&]() -> asio::awaitable<void> {
        Receiver receiver(std::make_shared<tcp::socket>(std::move(b)), KEY);
        std::optional<SessionMsg> held;
        std::size_t held_index = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto got = co_await receiver.recv();
            EXPECT_TRUE(got && *got) << i;
            // The expectation only records a failure, so the coroutine has to leave before the
            // empty result is dereferenced.
            if (!got || !*got) co_return;
            EXPECT_EQ(**got, frames[i]) << i;
            // With nine frames this holds frame 1 while 2 to 5 are read, checks it at i = 5, then
            // holds frame 5 until the loop is over.
            if (i % 4 == 1) {
                if (held) {
                    EXPECT_EQ(*held, frames[held_index]) << held_index;
                }
                // Moved only after the comparison above, since the move leaves `got` without its
                // content.
                held = std::move(**got);
                held_index = i;
            }
            ++checked;
        }
        if (held) {
            EXPECT_EQ(*held, frames[held_index]) << held_index;
        }
    });
    io.run();
    // Catches a coroutine that left early and so skipped its remaining checks.
    EXPECT_EQ(checked, frames.size());
}

TEST(Receiver, ARefusedRecordDoesNotMoveTheCounter) {
    const Feed feed({flipped(seal(KEY, 0, BYE), 2)});
    ASSERT_FALSE(feed.results.back().has_value());
    // The counter stayed at 0, so the genuine record 0 would still open.
    EXPECT_EQ(feed.counter_after, 0u);
}

TEST(Receiver, CloseBetweenRecordsEndsTheStream) {
    const Feed feed({seal(KEY, 0, BYE), seal(KEY, 1, BYE)});
    // Two messages, then the end of the stream as a value that holds no message, not as an error.
    ASSERT_EQ(feed.results.size(), 3u);
    EXPECT_EQ(**feed.results[0], SessionMsg(SessionMsg::Bye{"closed by viewer"}));
    EXPECT_EQ(**feed.results[1], SessionMsg(SessionMsg::Bye{"closed by viewer"}));
    ASSERT_TRUE(feed.results[2].has_value());
    EXPECT_FALSE(feed.results[2]->has_value());
}

TEST(Receiver, CloseInsideARecordIsAProtocolError) {
    const auto record = seal(KEY, 0, BYE);
    // The frame header is four bytes long. A cut at 2 leaves part of it, a cut at 4 leaves all of
    // it with none of the promised body.
    const struct {
        const char* name;
        std::size_t cut;  // bytes of the frame (header included) that arrive
        bool clean_end;
    } cases[] = {
        {"InsideHeader", 2, true},  // no frame began: a clean end
        {"AfterHeader", 4, false},
        {"InsideBody", 4 + record.size() / 2, false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [a, b] = loopback_pair(io);
        // The frame is built in place: g++ 12 misreads growing a vector by insert() under
        // ThreadSanitizer as writing out of bounds (-Warray-bounds).
        Bytes wire(4 + record.size());
        // The length is a four-byte big-endian number, so the last byte alone is enough while the
        // record is shorter than 256 bytes.
        wire[3] = static_cast<std::uint8_t>(record.size());
        std::copy(record.begin(), record.end(), wire.begin() + 4);
        wire.resize(c.cut);
        // A blocking write before anyone reads: the few bytes fit in the socket buffers, so it
        // does not wait for the Receiver.
        asio::write(a, asio::buffer(wire));
        a.close();
        std::optional<RecvResult> got;
        spawn(io, [&]() -> asio::awaitable<void> {
            Receiver receiver(std::make_shared<tcp::socket>(std::move(b)), KEY);
            got = co_await receiver.recv();
        });
        io.run();
        ASSERT_TRUE(got.has_value());
        if (c.clean_end) {
            ASSERT_TRUE(got->has_value()) << c.name;
            EXPECT_FALSE(got->value().has_value()) << c.name;
        } else {
            ASSERT_FALSE(got->has_value()) << c.name;
            EXPECT_EQ(got->error().message(), "connection: early eof") << c.name;
            EXPECT_TRUE(std::holds_alternative<SessionError::Proto>(got->error())) << c.name;
        }
    }
}

TEST(Receiver, APlaintextThatIsNotASessionMessageIsAProtocolErrorAfterTheCounterMoved) {
    // Version 1 followed by 0x0B, a tag no message has. The record itself is sealed properly, so
    // decryption succeeds and only decoding fails.
    const Feed feed({seal(KEY, 0, Bytes{0x01, 0x0B})});
    ASSERT_FALSE(feed.results.back().has_value());
    EXPECT_EQ(feed.results.back().error(),
              SessionError(
                  proto::ProtoError(proto::ProtoError::Malformed{proto::WireError::UnknownTag})));
    // The record was opened, so its counter is used up even though its content was refused.
    EXPECT_EQ(feed.counter_after, 1u);
}

TEST(Receiver, TheLastCounterIsNeverUsed) {
    // The second record is sealed correctly under MAX, so only the counter's value can be the
    // reason for refusing it. Using MAX would make the next counter wrap to 0 and repeat nonces
    // under the same key.
    const Feed feed({seal(KEY, MAX - 1, BYE), seal(KEY, MAX, BYE)}, MAX - 1);
    ASSERT_EQ(feed.results.size(), 2u);
    EXPECT_TRUE(feed.results[0] && *feed.results[0]);
    ASSERT_FALSE(feed.results[1].has_value());
    EXPECT_EQ(feed.results[1].error(), SessionError(SessionError::Exhausted{}));
}

TEST(Sender, SendsOnceMoreAtTwoToTheSixtyFourMinusTwoThenIsExhausted) {
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    std::vector<Bytes> frames;
    // The outer optional tells a send that was never reached from one that returned an error.
    std::optional<std::expected<void, SessionError>> first;
    std::optional<std::expected<void, SessionError>> second;
    spawn(io, [&]() -> asio::awaitable<void> {
        Sender sender(std::make_shared<tcp::socket>(std::move(a)), KEY);
        sender.set_counter_for_testing(MAX - 1);
        const SessionMsg ack = SessionMsg::FrameAck{1};
        first = co_await sender.send(ack);
        second = co_await sender.send(ack);
        // The refused send leaves the counter at MAX, so it does not wrap and later sends stay
        // refused.
        EXPECT_EQ(sender.counter(), MAX);
    });
    spawn(io, [&]() { return read_all(b, frames); });
    io.run();
    EXPECT_TRUE(first && first->has_value());
    ASSERT_TRUE(second && !second->has_value());
    EXPECT_EQ(second->error().message(), "too many records on one key");
    ASSERT_EQ(frames.size(), 1u);  // nothing written for the refused one
    EXPECT_EQ(open(KEY, MAX - 1, frames[0]), (Bytes{0x01, 0x03, 0x01}));
}

// A parting message whose envelope is exactly `size` bytes: version, tag,
// a four-byte length and the text.
SessionMsg bye_of_envelope_size(std::size_t size) {
    // `size` must be at least 6, or the unsigned subtraction wraps. For 16'777'200 the text has
    // 16'777'194 characters.
    return SessionMsg::Bye{std::string(size - 6, 'a')};
}

TEST(Sender, RefusesARecordOverTheFrameLimitAndWritesNothing) {
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    std::vector<Bytes> frames;
    std::optional<std::expected<void, SessionError>> at_limit;
    std::optional<std::expected<void, SessionError>> over_limit;
    spawn(io, [&]() -> asio::awaitable<void> {
        Sender sender(std::make_shared<tcp::socket>(std::move(a)), KEY);
        // The limit applies to the sealed record: 16'777'200 + 16 is 16'777'216 and just fits, one
        // byte more makes 16'777'217.
        const auto largest = bye_of_envelope_size(16'777'200);
        const auto too_large = bye_of_envelope_size(16'777'201);
        // Guards the arithmetic of bye_of_envelope_size(): were the envelope shorter than
        // intended, the case would not be over the limit.
        EXPECT_EQ(proto::encode(too_large)->size(), 16'777'201u);
        at_limit = co_await sender.send(largest);
        over_limit = co_await sender.send(too_large);
        // send() moves the counter for the refused record too: one step for each of the two calls.
        EXPECT_EQ(sender.counter(), 2u);
    });
    spawn(io, [&]() { return read_all(b, frames); });
    io.run();
    EXPECT_TRUE(at_limit && at_limit->has_value());
    ASSERT_TRUE(over_limit && !over_limit->has_value());
    EXPECT_EQ(over_limit->error(),
              SessionError(proto::ProtoError(proto::ProtoError::FrameTooLarge{16'777'217})));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 16'777'216u);
}

// A frame written out beforehand goes out as the record send() makes of the same message, under
// the next counter; one over the frame limit is refused before the counter moves.
TEST(Sender, SealsAWrittenOutEnvelopeAsTheRecordOfItsMessage) {
    // The second tile is what remains at the corner of a 100 by 70 frame: 64 + 36 = 100 and 64 + 6
    // = 70.
    const proto::messages::Frame frame{
        .seq = 3,
        .width = 100,
        .height = 70,
        .key = true,
        .tiles = {{0, 0, 64, 64, Bytes(300, 0x5A)}, {64, 64, 36, 6, Bytes(20, 0xA5)}}};
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    std::vector<Bytes> frames;
    std::optional<std::expected<void, SessionError>> too_large;
    spawn(io, [&]() -> asio::awaitable<void> {
        Sender sender(std::make_shared<tcp::socket>(std::move(a)), KEY);
        // This local hides the envelope() function inside the coroutine; the checks after io.run()
        // use the function.
        proto::FrameEnvelope envelope;
        envelope.start(frame.width, frame.height, frame.key);
        for (const auto& tile : frame.tiles) {
            envelope.add_tile(tile.x, tile.y, tile.w, tile.h, tile.data);
        }
        EXPECT_TRUE(co_await sender.send(SessionMsg{frame}));
        EXPECT_TRUE(
            co_await sender.send_envelope(envelope.finish(frame.seq, session::channel::TAG_BYTES)));
        // send_envelope() takes the plaintext with TAG_BYTES of room behind it. The error checked
        // below gives the length without that room: MAX_FRAME + 1.
        Bytes over(proto::frame::MAX_FRAME + 1 + session::channel::TAG_BYTES);
        too_large = co_await sender.send_envelope(over);
        // Two records were sent and the refused one took no counter, unlike a refusal by send().
        EXPECT_EQ(sender.counter(), 2u);
    });
    spawn(io, [&]() { return read_all(b, frames); });
    io.run();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(open(KEY, 0, frames[0]), envelope(SessionMsg{frame}));
    EXPECT_EQ(open(KEY, 1, frames[1]), envelope(SessionMsg{frame}));
    ASSERT_TRUE(too_large && !too_large->has_value());
    EXPECT_EQ(too_large->error(), SessionError(proto::ProtoError(proto::ProtoError::FrameTooLarge{
                                      proto::frame::MAX_FRAME + 1})));
}

// Sealing works through the plaintext in blocks of many sizes; records of lengths around each
// block boundary, and a screen frame's worth, open with the reference construction.
TEST(Sender, RecordsOfEveryLengthOpenWithTheReferenceConstruction) {
    const std::vector<std::size_t> lengths = {1,   2,   15,  16,   17,   63,   64,    65,
                                              127, 128, 129, 255,  256,  257,  511,   512,
                                              513, 767, 768, 1023, 1024, 4097, 65537, 1048579};
    std::vector<Bytes> plains;
    for (const std::size_t length : lengths) {
        Bytes plain(length);
        // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138,
        // 13 and so on. Neighbouring 64-byte blocks differ, and a swapped or repeated one would
        // show.
        for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
        plains.push_back(std::move(plain));
    }
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    std::vector<Bytes> frames;
    spawn(io, [&]() -> asio::awaitable<void> {
        Sender sender(std::make_shared<tcp::socket>(std::move(a)), KEY);
        for (const Bytes& plain : plains) {
            // A copy, so that `plains` still holds the original for the comparison at the end. The
            // added bytes are the room for the tag.
            Bytes record = plain;
            record.resize(plain.size() + session::channel::TAG_BYTES);
            EXPECT_TRUE(co_await sender.send_envelope(record));
        }
    });
    spawn(io, [&]() { return read_all(b, frames); });
    io.run();
    ASSERT_EQ(frames.size(), plains.size());
    for (std::size_t i = 0; i < plains.size(); ++i) {
        // These plaintexts are not messages, so they are opened as raw frames and never decoded.
        // The index is also the counter, as the records were sent in this order.
        EXPECT_EQ(open(KEY, i, frames[i]), plains[i]) << "length " << lengths[i];
    }
}

TEST(Channel, BothHalvesOfOneConnectionRunAtOnceOnSeveralThreads) {
    asio::io_context io;
    auto [a, b] = loopback_pair(io);
    auto left = std::make_shared<tcp::socket>(std::move(a));
    auto right = std::make_shared<tcp::socket>(std::move(b));
    constexpr std::uint64_t count = 200;
    // Plain integers are enough: each is changed by one receiving coroutine only and read after
    // both threads are done.
    std::uint64_t left_got = 0;
    std::uint64_t right_got = 0;
    // Each side sends and receives concurrently: the send loop and the
    // receive loop of one socket are separate tasks. Both halves are built
    // before either runs, as the handshake does.
    auto pump = [&](std::shared_ptr<tcp::socket> socket, const Key& out_key, const Key& in_key,
                    std::uint64_t& got) {
        auto sender = std::make_shared<Sender>(socket, out_key);
        auto receiver = std::make_shared<Receiver>(socket, in_key);
        // The shared pointers are captured by value because pump() returns before io.run() starts,
        // when its own locals are gone. `got` may stay a reference, as it names a variable of the
        // test.
        spawn(io, [sender]() -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < count; ++i) {
                const SessionMsg ack = SessionMsg::FrameAck{i};
                const auto sent = co_await sender->send(ack);
                EXPECT_TRUE(sent.has_value());
            }
        });
        spawn(io, [receiver, &got]() -> asio::awaitable<void> {
            // Reads exactly as many messages as the peer sends rather than waiting for the end of
            // the stream, so neither side depends on the other closing first.
            for (std::uint64_t i = 0; i < count; ++i) {
                auto message = co_await receiver->recv();
                EXPECT_TRUE(message && *message);
                if (message && *message) {
                    EXPECT_EQ(**message, SessionMsg(SessionMsg::FrameAck{i}));
                    ++got;
                }
            }
        });
    };
    // The keys are swapped between the sides: what the left one seals with KEY the right one opens
    // with KEY.
    pump(std::move(left), KEY, OTHER_DIRECTION, left_got);
    pump(std::move(right), OTHER_DIRECTION, KEY, right_got);
    std::thread helper([&] { io.run(); });
    io.run();
    // Has to come before the counts are read: io.run() can return here while the helper thread is
    // still finishing.
    helper.join();
    EXPECT_EQ(left_got, count);
    EXPECT_EQ(right_got, count);
}

}  // namespace
