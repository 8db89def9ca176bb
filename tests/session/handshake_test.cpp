/*
 * Runs the sign-in between a viewer and a host over loopback sockets, with both ends as coroutines
 * on one io_context, and checks the outcome each end reports. The viewer's handshake sends a hello
 * first, whereas the host reads that hello in a separate step before it starts its own handshake.
 * Both then exchange key messages, derive direction keys from the secret and an identity that
 * binds mode, device and token, and confirm them with one encrypted record each way. The failure
 * tests replace one end by a fake peer that follows this order up to a chosen point and then sends
 * something wrong.
 */
#include "session/handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/constants.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "tests/session/loopback.hpp"

namespace {

using namespace session_test;
using proto::messages::AuthHello;
using proto::messages::AuthMode;
using proto::messages::SessionMsg;
using session::Halves;
using session::Role;
using session::SessionError;
using session::Token;
using session::code::Code;
using session::secret::Password;
using session::secret::PasswordKey;
using Result = std::expected<Halves, SessionError>;

constexpr std::uint32_t DEVICE = 123456789;
constexpr Token TOKEN = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Meant for literals that Code::parse accepts, because the optional is dereferenced without a
// check.
Code code(const char* text) {
    return *Code::parse(text);
}

Password password(const char* text) {
    return *Password::create(text);
}

// The span only points into the text, so the text must outlive every use of it, including a write
// that is still suspended.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads and drops frames until the peer closes; what a fake peer does once it
// has said its piece.
asio::awaitable<void> drain(tcp::socket& socket) {
    // An error and an orderly end of the stream both stop the loop. Reading on matters: closing a
    // TCP socket with unread input can reset the connection, and the side under test might then
    // see the reset instead of the message it was sent. The loop ends only when the other side
    // lets go of its socket.
    for (;;) {
        auto frame = co_await proto::frame::read_frame(socket);
        if (!frame || !*frame) {
            co_return;
        }
    }
}

asio::awaitable<void> write_raw(tcp::socket& socket, std::span<const std::uint8_t> body) {
    auto written = co_await proto::frame::write_frame(socket, body);
    EXPECT_TRUE(written.has_value());
}

template <class Message>
asio::awaitable<void> write_message(tcp::socket& socket, const Message& message) {
    const auto encoded = proto::encode(message);
    co_await write_raw(socket, *encoded);
}

// Runs the viewer's handshake against the host session's steps: read the
// hello, then answer with `host_secret`, or close when it has none. The
// context outlives the halves, so they can be used afterwards on it.
struct SignIn {
    // Declared first so that it is destroyed last, after the results whose halves still hold
    // sockets on it.
    asio::io_context io;
    // Stays empty if the host coroutine never got past reading; otherwise it holds the hello or
    // the error.
    std::optional<std::expected<AuthHello, SessionError>> hello;
    std::optional<Result> viewer;
    // Stays empty when the hello failed or the host was given no secret, because its handshake is
    // then never started.
    std::optional<Result> host;

    SignIn(session::secret::Secret viewer_secret,
           std::optional<session::secret::Secret> host_secret, Token host_token = TOKEN) {
        auto [v, h] = loopback_pair(io);
        spawn(io, [&]() -> asio::awaitable<void> {
            viewer.emplace(co_await session::handshake(std::move(v), Role::Viewer,
                                                       std::move(viewer_secret), DEVICE, TOKEN));
        });
        spawn(io, [&]() -> asio::awaitable<void> {
            // The socket is moved into the coroutine so that it closes when the coroutine returns.
            // Left in the constructor's `h`, it would stay open and the viewer would wait for an
            // answer while run() waits for the viewer.
            auto stream = std::move(h);
            hello.emplace(co_await session::read_auth_hello(stream));
            if (!*hello || !host_secret) {
                co_return;  // the stream closes as the coroutine ends
            }
            host.emplace(co_await session::handshake(std::move(stream), Role::Host,
                                                     std::move(*host_secret), DEVICE, host_token));
        });
        // Both coroutines refer to locals of this constructor, so they have to finish before it
        // returns. run() comes back once no work is left and marks the context as stopped;
        // restart() clears that so a test can spawn more work and run it again.
        io.run();
        io.restart();
    }
};

template <class Variant>
void expect_error(const std::optional<Result>& result) {
    // The outer optional tells whether the coroutine finished at all, the inner expected whether
    // it failed. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(std::holds_alternative<Variant>(result->error())) << result->error().message();
}

// --- Identity ----------------------------------------------------------------

std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(Identity, CodeModeIsPrefixWordDeviceAndToken) {
    const auto id = session::identity(AuthMode::Code, DEVICE, TOKEN);
    EXPECT_EQ(id, concat({bytes_of(proto::constants::IDENTITY_PREFIX), bytes_of("code|123456789|"),
                          TOKEN}));
    // The prefix takes 15 bytes, "code|123456789|" another 15 and the token 16, which makes 46.
    EXPECT_EQ(id.size(), 46u);
}

TEST(Identity, PasswordModeDiffersAndReachesSixtySixBytesWithTheSalt) {
    const auto id = session::identity(AuthMode::Password, DEVICE, TOKEN);
    EXPECT_EQ(id, concat({bytes_of(proto::constants::IDENTITY_PREFIX),
                          bytes_of("password|123456789|"), TOKEN}));
    // `exchange` appends the 16 salt bytes in password mode.
    EXPECT_EQ(id.size() + 16, 66u);
    EXPECT_NE(id, session::identity(AuthMode::Code, DEVICE, TOKEN));
}

TEST(Identity, DeviceIdIsPlainDecimal) {
    const auto id = session::identity(AuthMode::Code, 100000000, TOKEN);
    EXPECT_EQ(id, concat({bytes_of(proto::constants::IDENTITY_PREFIX), bytes_of("code|100000000|"),
                          TOKEN}));
}

// --- Sign-in over loopback -----------------------------------------------------

TEST(Handshake, MatchingCodeGivesWorkingHalvesThatContinueAtRecordOne) {
    // The host's code is typed in lower case with a hyphen; parsing brings both to the same text,
    // so they derive the same keys.
    SignIn run(code("ABCD2345"), code("abcd-2345"));
    ASSERT_TRUE(run.viewer && run.viewer->has_value()) << run.viewer->error().message();
    ASSERT_TRUE(run.host && run.host->has_value()) << run.host->error().message();
    ASSERT_TRUE(run.hello && run.hello->has_value());
    EXPECT_EQ(**run.hello, (AuthHello{1, AuthMode::Code}));

    auto& viewer = **run.viewer;
    auto& host = **run.host;
    // Record 0 of each direction was spent on the confirmation, so the next one to send or receive
    // is number 1.
    EXPECT_EQ(viewer.sender.counter(), 1u);
    EXPECT_EQ(viewer.receiver.counter(), 1u);
    EXPECT_EQ(host.sender.counter(), 1u);
    EXPECT_EQ(host.receiver.counter(), 1u);

    std::optional<SessionMsg> at_host;
    std::optional<SessionMsg> at_viewer;
    // The halves are used on the same context that ran the handshake. Both ends send before they
    // receive, so neither waits for the other to speak first.
    spawn(run.io, [&]() -> asio::awaitable<void> {
        const SessionMsg ack = SessionMsg::FrameAck{7};
        const auto sent = co_await viewer.sender.send(ack);
        EXPECT_TRUE(sent.has_value());
        auto got = co_await viewer.receiver.recv();
        // A failed receive leaves the optional empty, which compares unequal to the expected
        // message below and so shows up as a failure there.
        if (got && *got) at_viewer = std::move(**got);
    });
    spawn(run.io, [&]() -> asio::awaitable<void> {
        const SessionMsg bye = SessionMsg::Bye{"bye"};
        const auto sent = co_await host.sender.send(bye);
        EXPECT_TRUE(sent.has_value());
        auto got = co_await host.receiver.recv();
        if (got && *got) at_host = std::move(**got);
    });
    run.io.run();
    EXPECT_EQ(at_host, SessionMsg(SessionMsg::FrameAck{7}));
    EXPECT_EQ(at_viewer, SessionMsg(SessionMsg::Bye{"bye"}));
    EXPECT_EQ(viewer.sender.counter(), 2u);
    EXPECT_EQ(host.receiver.counter(), 2u);
}

TEST(Handshake, CodesDifferingInOneCharacterAreAWrongSecretOnBothSides) {
    // Different codes do not stop the key exchange itself; they leave the two sides with different
    // keys, so the mismatch comes to light in the confirmation records, and on both sides.
    SignIn run(code("ABCD2345"), code("ABCD2346"));
    expect_error<SessionError::WrongSecret>(run.viewer);
    expect_error<SessionError::WrongSecret>(run.host);
    EXPECT_EQ(run.viewer->error().message(), "wrong code or password");
}

TEST(Handshake, ADifferentConnectionTokenIsAWrongSecret) {
    Token other = TOKEN;
    // Flips the lowest bit of the last byte, 15 to 14. The token is part of the identity that goes
    // into the key exchange, so equal codes no longer lead to equal keys.
    other[15] ^= 1;
    SignIn run(code("ABCD2345"), code("ABCD2345"), other);
    expect_error<SessionError::WrongSecret>(run.viewer);
    expect_error<SessionError::WrongSecret>(run.host);
}

TEST(Handshake, PasswordModeSucceedsWithTheRightPasswordOnly) {
    const auto stored = PasswordKey::create(password("correct horse"));
    {
        // `stored` is const and copied into each run, so the same key serves the right password
        // here and the wrong one below.
        SignIn run(password("correct horse"), stored);
        EXPECT_EQ(**run.hello, (AuthHello{1, AuthMode::Password}));
        ASSERT_TRUE(run.viewer && run.viewer->has_value()) << run.viewer->error().message();
        ASSERT_TRUE(run.host && run.host->has_value()) << run.host->error().message();
    }
    {
        SignIn run(password("correct horsf"), stored);
        expect_error<SessionError::WrongSecret>(run.viewer);
        expect_error<SessionError::WrongSecret>(run.host);
    }
}

TEST(Handshake, HostWithoutAKeyClosesAndTheViewerSeesRefused) {
    // Without a secret the host coroutine returns right after the hello. The viewer sees only the
    // stream end before it gets an answer, which it reports as Refused, not as a wrong secret.
    SignIn run(password("correct horse"), std::nullopt);
    EXPECT_EQ(**run.hello, (AuthHello{1, AuthMode::Password}));
    expect_error<SessionError::Refused>(run.viewer);
    EXPECT_EQ(run.viewer->error().message(), "the other side did not accept this sign-in");
}

TEST(Handshake, HelloVersionTwoIsRefused) {
    asio::io_context io;
    auto [v, h] = loopback_pair(io);
    std::optional<std::expected<AuthHello, SessionError>> hello;
    std::optional<Result> viewer;
    const auto secret = code("ABCD2345");
    spawn(io, [&]() -> asio::awaitable<void> {
        // A future viewer: its hello says version 2, then it goes on as usual.
        const AuthHello future{2, AuthMode::Code};
        // handshake() would send a hello of its own, so the test writes this one by hand and
        // continues with exchange(), the part that follows the hello.
        co_await write_message(v, future);
        viewer.emplace(co_await session::exchange(std::move(v), bytes_of(secret.text()),
                                                  AuthMode::Code, DEVICE, TOKEN, std::nullopt,
                                                  Role::Viewer));
    });
    spawn(io, [&]() -> asio::awaitable<void> {
        hello.emplace(co_await session::read_auth_hello(h));
        // The host ends the connection; sending side first, so the viewer
        // sees the end of the stream whatever it had in flight.
        h.shutdown(tcp::socket::shutdown_send);
        h.close();
    });
    io.run();
    ASSERT_TRUE(hello.has_value());
    ASSERT_FALSE(hello->has_value());
    // The host's error names the version it read, while the viewer learns only that the connection
    // ended.
    EXPECT_EQ(hello->error(), SessionError(SessionError::Version{2}));
    EXPECT_EQ(hello->error().message(), "sign-in version 2 is not supported");
    expect_error<SessionError::Refused>(viewer);
}

TEST(Handshake, ReadAuthHelloReportsTheEndAndBrokenHellos) {
    // A valid code-mode hello has the body 01 01 00: protocol version, hello version, mode. The
    // three byte cases each spoil one thing: a first byte of 2, an unknown mode 2, and one byte
    // too many, which is reported as Truncated. An empty frame differs from no frame at all: the
    // first is a protocol error, the second a plain Closed.
    const struct {
        const char* name;
        std::optional<std::vector<std::uint8_t>> body;  // none: just close
        SessionError error;
    } cases[] = {
        {"Closed", std::nullopt, SessionError::Closed{}},
        {"EmptyFrame", std::vector<std::uint8_t>{}, proto::ProtoError(proto::ProtoError::Empty{})},
        {"OldVersionByte", std::vector<std::uint8_t>{0x02, 0x01, 0x00},
         proto::ProtoError(proto::ProtoError::UnsupportedVersion{2})},
        {"UnknownMode", std::vector<std::uint8_t>{0x01, 0x01, 0x02},
         proto::ProtoError(proto::ProtoError::Malformed{proto::WireError::UnknownTag})},
        {"TrailingByte", std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x00},
         proto::ProtoError(proto::ProtoError::Malformed{proto::WireError::Truncated})},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [v, h] = loopback_pair(io);
        std::optional<std::expected<AuthHello, SessionError>> hello;
        spawn(io, [&]() -> asio::awaitable<void> {
            if (c.body) {
                co_await write_raw(v, *c.body);
            }
            // Closing after the write lets the host still read the frame that was sent; with no
            // body, the close is all it sees.
            v.close();
        });
        spawn(io, [&]() -> asio::awaitable<void> {
            hello.emplace(co_await session::read_auth_hello(h));
        });
        io.run();
        ASSERT_TRUE(hello && !hello->has_value()) << c.name;
        EXPECT_EQ(hello->error(), c.error) << c.name << ": " << hello->error().message();
    }
}

// A key-exchange message that is not a peer's: the test's fake peer sends it
// instead of its own.
std::vector<std::uint8_t> bad_message(const std::string& kind) {
    // Starting from a real message means each kind spoils a single property: the length, the
    // marker in byte 0, or the value after the marker. A kind not listed here comes back
    // unaltered, so the strings must match those in the table below.
    const auto real = session::spake2::Symmetric::start(bytes_of("ABCD2345"), bytes_of("id"));
    std::vector<std::uint8_t> m(real.message().begin(), real.message().end());
    if (kind == "ThirtyTwoBytes") {
        m.pop_back();
    } else if (kind == "SideMarkerA") {
        m[0] = 0x41;
    } else if (kind == "Identity") {
        // Keeps the length and the marker byte and replaces the rest by a 1 followed by zeros, so
        // only the value itself can be the reason for refusal.
        std::fill(m.begin() + 1, m.end(), 0);
        m[1] = 1;
    }
    return m;
}

class BadKeyExchangeMessage : public testing::TestWithParam<std::tuple<Role, std::string>> {};

TEST_P(BadKeyExchangeMessage, FailsTheKeyExchange) {
    const auto [tested, kind] = GetParam();
    asio::io_context io;
    auto [v, h] = loopback_pair(io);
    std::optional<Result> result;
    const auto secret = code("ABCD2345");
    const auto bad = bad_message(kind);
    if (tested == Role::Viewer) {
        spawn(io, [&]() -> asio::awaitable<void> {
            result.emplace(
                co_await session::handshake(std::move(v), Role::Viewer, secret, DEVICE, TOKEN));
        });
        spawn(io, [&]() -> asio::awaitable<void> {
            // The fake host need not read the hello first: its message waits in the socket buffer
            // until the viewer reads it.
            co_await write_raw(h, bad);
            co_await drain(h);
        });
    } else {
        spawn(io, [&]() -> asio::awaitable<void> {
            // The host's handshake starts after the hello, so a valid one has to come first or the
            // failure would arise too early.
            const AuthHello hello{1, AuthMode::Code};
            co_await write_message(v, hello);
            co_await write_raw(v, bad);
            co_await drain(v);
        });
        spawn(io, [&]() -> asio::awaitable<void> {
            auto stream = std::move(h);
            const auto hello = co_await session::read_auth_hello(stream);
            EXPECT_TRUE(hello.has_value());
            result.emplace(
                co_await session::handshake(std::move(stream), Role::Host, secret, DEVICE, TOKEN));
        });
    }
    io.run();
    expect_error<SessionError::KeyExchange>(result);
    EXPECT_EQ(result->error().message(), "key exchange failed");
}

// Two roles times three kinds give six tests, named for example ViewerSideMarkerA.
INSTANTIATE_TEST_SUITE_P(Table, BadKeyExchangeMessage,
                         testing::Combine(testing::Values(Role::Viewer, Role::Host),
                                          testing::Values("ThirtyTwoBytes", "SideMarkerA",
                                                          "Identity")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Role::Viewer ? "Viewer"
                                                                                        : "Host") +
                                    std::get<1>(info.param);
                         });

// Where in the sign-in the peer announces a frame far larger than any handshake message.
enum class Oversized {
    Hello,             // the viewer's hello, read by the host
    Salt,              // the host's salt, read by a password viewer
    HostKeyMessage,    // the host's key-exchange message, read by a code viewer
    ViewerKeyMessage,  // the viewer's key-exchange message, read by the host
    HostConfirmation,  // the host's confirmation record, read by the viewer
};

// True for the two messages that the viewer sends, since it is the host that reads them.
bool host_is_tested(Oversized at) {
    return at == Oversized::Hello || at == Oversized::ViewerKeyMessage;
}

// Plays the other side up to `at`, then sends a header announcing 16 MiB and one body byte, and
// ends its sending direction: a reader that took the header waits for the body only until then.
asio::awaitable<void> oversized_peer(tcp::socket socket, Oversized at) {
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    const auto secret = code("ABCD2345");
    // For Hello nothing is sent beforehand. For Salt and HostKeyMessage reading the hello is
    // enough: the same oversized frame then takes the place of whichever message the viewer waits
    // for, which depends on its secret.
    if (at == Oversized::ViewerKeyMessage) {
        co_await write_message(*connection, AuthHello{1, AuthMode::Code});
    } else if (at != Oversized::Hello) {
        const auto hello = co_await session::read_auth_hello(*connection);
        EXPECT_TRUE(hello.has_value());
    }
    // To get as far as the confirmation, the peer has to complete its half of the key exchange:
    // send a proper key message and take the viewer's.
    if (at == Oversized::HostConfirmation) {
        const auto id = session::identity(AuthMode::Code, DEVICE, TOKEN);
        const auto spake = session::spake2::Symmetric::start(bytes_of(secret.text()), id);
        co_await write_raw(*connection, spake.message());
        const auto peer = co_await proto::frame::read_frame(*connection);
        EXPECT_TRUE(peer && *peer);
    }
    // The first four bytes are the length, high byte first: 0x01000000 is 16,777,216. The fifth is
    // the single body byte.
    const std::array<std::uint8_t, 5> announced{0x01, 0x00, 0x00, 0x00, 0x5A};
    co_await asio::async_write(*connection, asio::buffer(announced), asio::use_awaitable);
    connection->shutdown(tcp::socket::shutdown_send);
    co_await drain(*connection);
}

// The side that reads the oversized frame; its error.
asio::awaitable<std::optional<SessionError>> oversized_reader(tcp::socket socket, Oversized at) {
    if (host_is_tested(at)) {
        const auto hello = co_await session::read_auth_hello(socket);
        if (!hello) co_return hello.error();
        auto halves = co_await session::handshake(std::move(socket), Role::Host, code("ABCD2345"),
                                                  DEVICE, TOKEN);
        if (!halves) co_return halves.error();
        co_return std::nullopt;
    }
    session::secret::Secret secret = code("ABCD2345");
    // A password makes the viewer wait for the salt before any key message; with a code it goes
    // straight to the key exchange.
    if (at == Oversized::Salt) secret = password("correct horse");
    auto halves = co_await session::handshake(std::move(socket), Role::Viewer, std::move(secret),
                                              DEVICE, TOKEN);
    if (!halves) co_return halves.error();
    co_return std::nullopt;
}

// Every body is allocated as soon as its header arrives. The sign-in's messages are a few bytes
// long, so whoever sends a header announcing more before the sign-in is done is refused at the
// header, instead of making its reader hold megabytes while it waits for the body.
TEST(Handshake, AFrameAnnouncingMoreThanAHandshakeMessageIsRefusedAtItsHeader) {
    const struct {
        const char* name;
        Oversized at;
    } cases[] = {
        {"hello", Oversized::Hello},
        {"salt", Oversized::Salt},
        {"host's key-exchange message", Oversized::HostKeyMessage},
        {"viewer's key-exchange message", Oversized::ViewerKeyMessage},
        {"host's confirmation", Oversized::HostConfirmation},
    };
    const SessionError refused =
        proto::ProtoError(proto::ProtoError::FrameTooLarge{16'777'216, 1024});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [v, h] = loopback_pair(io);
        // An empty outer optional means the reader never finished, an empty inner one that the
        // sign-in went through; the ASSERT below rejects both.
        std::optional<std::optional<SessionError>> error;
        tcp::socket& tested = host_is_tested(c.at) ? h : v;
        tcp::socket& peer = host_is_tested(c.at) ? v : h;
        spawn(io, [&]() -> asio::awaitable<void> {
            error.emplace(co_await oversized_reader(std::move(tested), c.at));
        });
        spawn(io, [&]() { return oversized_peer(std::move(peer), c.at); });
        io.run();
        ASSERT_TRUE(error && *error);
        EXPECT_TRUE(**error == refused);
        EXPECT_EQ((*error)->message(), "frame of 16777216 bytes is over the 1024 byte limit");
    }
}

// A host that knows the code but answers with `first` as its first record.
asio::awaitable<void> fake_host(tcp::socket socket, const Code& secret, SessionMsg first) {
    // The sender and the reads of this coroutine work on the same connection, hence the shared
    // pointer.
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    const auto hello = co_await session::read_auth_hello(*connection);
    EXPECT_TRUE(hello.has_value());
    auto id = session::identity(AuthMode::Code, DEVICE, TOKEN);
    const auto spake = session::spake2::Symmetric::start(bytes_of(secret.text()), id);
    co_await write_raw(*connection, spake.message());
    auto peer = co_await proto::frame::read_frame(*connection);
    const auto shared = spake.finish(**peer);
    const auto keys = session::direction_keys(*shared, id);
    // The record is sealed with the right key for this direction, so the viewer can open it and
    // must judge it by its content. A wrong key would give WrongSecret and never reach that check.
    session::channel::Sender sender(connection, keys->host_to_viewer);
    const auto sent = co_await sender.send(first);
    EXPECT_TRUE(sent.has_value());
    co_await drain(*connection);
}

TEST(Handshake, AReflectedOrForeignConfirmationIsUnexpected) {
    // The first is a confirmation with a value the viewer does not accept from a host, the second
    // a message that is no confirmation at all.
    const SessionMsg firsts[] = {SessionMsg::Confirm{true}, SessionMsg::KeyframeRequest{}};
    for (const auto& first : firsts) {
        asio::io_context io;
        auto [v, h] = loopback_pair(io);
        std::optional<Result> viewer;
        const auto secret = code("ABCD2345");
        spawn(io, [&]() -> asio::awaitable<void> {
            viewer.emplace(
                co_await session::handshake(std::move(v), Role::Viewer, secret, DEVICE, TOKEN));
        });
        spawn(io, [&]() { return fake_host(std::move(h), secret, first); });
        io.run();
        expect_error<SessionError::Unexpected>(viewer);
        EXPECT_EQ(viewer->error().message(), "unexpected message during the handshake");
    }
}

TEST(Handshake, ASecretMadeForTheOtherRoleIsUnexpected) {
    const auto key = PasswordKey::create(password("correct horse"));
    const struct {
        Role role;
        session::secret::Secret secret;
        // A host holding a plain password stops before it sends anything. A viewer holding a
        // stored key has already sent its hello, hence one frame.
        std::size_t frames_sent;  // what the peer saw before the close
    } cases[] = {
        {Role::Host, password("correct horse"), 0},
        {Role::Viewer, key, 1},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [ours, peer] = loopback_pair(io);
        std::optional<Result> result;
        std::size_t frames = 0;
        spawn(io, [&]() -> asio::awaitable<void> {
            result.emplace(
                co_await session::handshake(std::move(ours), c.role, c.secret, DEVICE, TOKEN));
        });
        spawn(io, [&]() -> asio::awaitable<void> {
            // The peer only counts and never answers, so the handshake has to fail without waiting
            // for input. The count is final when our side closes and the loop ends.
            for (;;) {
                auto frame = co_await proto::frame::read_frame(peer);
                if (!frame || !*frame) {
                    co_return;
                }
                ++frames;
            }
        });
        io.run();
        expect_error<SessionError::Unexpected>(result);
        EXPECT_EQ(frames, c.frames_sent);
    }
}

}  // namespace
