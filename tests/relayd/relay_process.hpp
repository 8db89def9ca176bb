// The relay program as a test meets it: a velto-relay process on a free loopback port with a
// state directory the test names, and a plain blocking connection to it that speaks relay
// frames byte by byte, for the cases a well-behaved client never produces.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "relay/device_key.hpp"
#include "tests/support/child_process.hpp"

namespace relayd_test {

// A directory removed with everything in it when destroyed.
class StateDir {
  public:
    StateDir();
    ~StateDir();
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// velto-relay with its registry in `state` and `args` after the listening address.
class RelayProcess {
  public:
    // `wrapper`: a program and its arguments that start the relay (prlimit, for one).
    RelayProcess(const std::filesystem::path& state, std::vector<std::string> args = {},
                 std::vector<std::string> wrapper = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // "127.0.0.1:PORT"; empty when the relay did not start.
    const std::string& address() const { return address_; }
    std::uint16_t port() const;
    // Ends the relay with SIGTERM, as its service manager does; its exit status.
    int stop();
    // The relay's resident memory now, in bytes.
    std::size_t resident_bytes() const;
    velto_test::ChildProcess& process() { return *process_; }

  private:
    std::unique_ptr<velto_test::ChildProcess> process_;
    std::string address_;
    bool stopped_ = false;
};

// One blocking TCP connection to a relay.
class Wire {
  public:
    explicit Wire(const std::string& address);
    // From `source` (an address of this computer, or one of a prefix routed to it locally: the
    // socket binds with IP(V6)_FREEBIND). `receive_buffer` > 0 shrinks the socket's receive
    // buffer before it connects.
    Wire(const std::string& address, const std::string& source, int receive_buffer = 0);

    void send(const proto::messages::RelayRequest& request);
    void send_bytes(const std::vector<std::uint8_t>& bytes);
    // Sends `request`; false once the connection failed.
    bool send_some(const proto::messages::RelayRequest& request);
    // Closes this side's socket (from any thread: a blocked send ends with an error).
    void close();
    // Ends this side's sending (a half-close).
    void shut_down_sending();
    // The next answer; nothing when the relay closed the connection (or sent something that is
    // no answer).
    std::optional<proto::messages::RelayResponse> answer();
    // Exactly `count` bytes, fewer when the connection ended first.
    std::vector<std::uint8_t> read_bytes(std::size_t count);
    // Waits until the relay closes the connection, dropping whatever arrives; true once it did.
    bool closed_by_relay();

    // Register (or RegisterV2 when `account` is set) with a proof by `key`: the Registered or
    // RegisteredV2 answer, or whatever else came.
    std::optional<proto::messages::RelayResponse> register_host(
        const relay::DeviceKey& key,
        std::optional<std::optional<proto::messages::AccountClaim>> v2 = std::nullopt);

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
};

// Moves the calling thread, and what it starts, into a network namespace of its own with
// loopback up and the IPv6 prefixes `prefixes` ("2001:db8:1::/64") routed to it as local; an
// empty string when done, else why it cannot be.
std::string enter_private_network(const std::vector<std::string>& prefixes);

// An account assertion for `device` signed by `account_server`, valid for decades.
std::string account_assertion(const relay::DeviceKey& account_server,
                              const relay::DeviceKey& device);

// The device ID of a Registered or RegisteredV2 answer; 0 for anything else.
std::uint32_t registered_id(const std::optional<proto::messages::RelayResponse>& answer);
// The code of an Error answer; nothing for anything else.
std::optional<proto::messages::RelayErrorCode> refusal(
    const std::optional<proto::messages::RelayResponse>& answer);

}  // namespace relayd_test
