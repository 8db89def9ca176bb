/*
 * Plays the host's part over a relay: register a device, wait for a viewer to be announced, join
 * it with the announced token, then either stay silent or run the sign-in. Both joining paths go
 * through announced(), which reads from the one control connection made by register_at(). Failures
 * come back as strings prefixed with the step that failed, so a test can print them. RawConnection
 * is a separately owned descriptor for writing past the record layer.
 */
#include "tests/support/scripted_host.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "relay/device_key.hpp"
#include "session/handshake.hpp"

namespace velto_test {

// The source is left with -1, which the destructor skips, so a descriptor is closed once.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::write(std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error; without it SIGPIPE could
        // end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer (EAGAIN) also counts as failure, and part of the bytes may already
        // have gone out by then.
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// `length` is deliberately not compared with body.size(): announcing 100 and passing 10 bytes
// leaves the peer waiting for 90 more. The header is big-endian, so 258 is sent as 00 00 01 02.
bool RawConnection::write_frame(std::uint32_t length, std::span<const std::uint8_t> body) const {
    const std::array<std::uint8_t, 4> header{
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    return write(header) && write(body);
}

void RawConnection::shutdown_send() const {
    ::shutdown(fd_, SHUT_WR);
}

boost::asio::awaitable<std::expected<ScriptedHost, std::string>> ScriptedHost::register_at(
    std::string relay, session::code::Code code) {
    // Arguments are named values: g++ 12 may destroy a temporary inside a co_await twice.
    std::string address = relay;
    auto key = relay::DeviceKey::generate();
    auto registration = co_await relay::client::register_(std::move(address), std::move(key));
    if (!registration) {
        co_return std::unexpected("register: " + registration.error().message());
    }
    // `relay` is still intact here because the registration was given a copy; the host needs it
    // again for each join.
    co_return ScriptedHost(std::move(relay), std::move(code), std::move(*registration));
}

boost::asio::awaitable<std::expected<relay::client::Token, std::string>> ScriptedHost::announced() {
    using proto::messages::RelayResponse;
    // Takes just one message from the control connection; if that is something other than
    // Incoming, the call fails and does not look further.
    auto announced = co_await relay::client::next(registration_.connection);
    if (!announced) co_return std::unexpected("incoming: " + announced.error().message());
    const auto* incoming = std::get_if<RelayResponse::Incoming>(&*announced);
    if (incoming == nullptr) co_return std::unexpected(std::string("no Incoming"));
    co_return incoming->token;
}

boost::asio::awaitable<std::expected<relay::client::Connection, std::string>>
ScriptedHost::join_silently() {
    auto token = co_await announced();
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::string address = relay_;
    auto stream = co_await relay::client::join(std::move(address), *token);
    if (!stream) co_return std::unexpected("join: " + stream.error().message());
    co_return std::move(*stream);
}

boost::asio::awaitable<std::expected<HostLink, std::string>> ScriptedHost::accept() {
    auto token = co_await announced();
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::string address = relay_;
    auto stream = co_await relay::client::join(std::move(address), *token);
    if (!stream) co_return std::unexpected("join: " + stream.error().message());
    // Must happen before the handshake, which takes the stream by move. The duplicate has its own
    // lifetime, and wrapping it at once in a RawConnection closes it on each early return below.
    const int raw = ::dup(stream->native_handle());
    if (raw < 0) co_return std::unexpected(std::string("dup failed"));
    RawConnection raw_connection(raw);
    // The viewer's hello has to be read off the stream before the handshake starts; only its
    // success matters here.
    auto hello = co_await session::read_auth_hello(*stream);
    if (!hello) co_return std::unexpected("hello: " + hello.error().message());
    // A copy, since the handshake consumes its secret and code_ must serve the next accept().
    session::secret::Secret secret = code_;
    auto halves = co_await session::handshake(std::move(*stream), session::Role::Host,
                                              std::move(secret), registration_.id, *token);
    if (!halves) co_return std::unexpected("sign-in: " + halves.error().message());
    co_return HostLink{std::move(halves->sender), std::move(halves->receiver),
                       std::move(raw_connection)};
}

}  // namespace velto_test
