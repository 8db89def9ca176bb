// A scripted host for viewer tests: a device registered at a relay that signs viewers in with a
// known access code and then lets the test play the host's part message by message.
//
// The test drives everything: after `accept` it holds both halves of the record channel and a
// raw handle on the same connection, through which it can break the protocol on purpose (cut a
// record short, send bytes that do not decrypt). Nothing runs in the background; the host's
// control connection stays registered until the ScriptedHost is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "relay/client.hpp"
#include "runtime/runtime.hpp"
#include "session/channel.hpp"
#include "session/code.hpp"
#include "tests/support/run_blocking.hpp"

namespace velto_test {

// A second descriptor of a connection that the record channel also uses. Writes go straight onto
// the connection, past the record layer; closing it does not close the connection.
class RawConnection {
  public:
    explicit RawConnection(int fd) : fd_(fd) {}
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    // Writes every byte (small writes only: the socket does not block). False on failure.
    bool write(std::span<const std::uint8_t> bytes) const;
    // Writes a frame header announcing `length` body bytes, then `body`.
    bool write_frame(std::uint32_t length, std::span<const std::uint8_t> body) const;
    // Ends the connection's sending direction for both halves: the peer reads an end of stream.
    void shutdown_send() const;

  private:
    int fd_;
};

// One signed-in viewer as the host sees it.
struct HostLink {
    session::channel::Sender sender;
    session::channel::Receiver receiver;
    RawConnection raw;
};

class ScriptedHost {
  public:
    // Registers a fresh device key at the relay; viewers sign in with `code`.
    static boost::asio::awaitable<std::expected<ScriptedHost, std::string>> register_at(
        std::string relay, session::code::Code code);

    // The device ID viewers dial.
    std::uint32_t id() const { return registration_.id; }

    // Waits for the relay to announce a viewer, joins it and runs the host's side of the sign-in.
    boost::asio::awaitable<std::expected<HostLink, std::string>> accept();

    // Waits for the relay to announce a viewer and joins it, then says nothing: the joined
    // connection, which stays open (and unread) until the caller drops it.
    boost::asio::awaitable<std::expected<relay::client::Connection, std::string>> join_silently();

  private:
    // Waits for the relay to announce a viewer; its token.
    boost::asio::awaitable<std::expected<relay::client::Token, std::string>> announced();

    ScriptedHost(std::string relay, session::code::Code code,
                 relay::client::Registration registration)
        : relay_(std::move(relay)),
          code_(std::move(code)),
          registration_(std::move(registration)) {}

    std::string relay_;
    session::code::Code code_;
    relay::client::Registration registration_;
};

}  // namespace velto_test
