// A loopback relay server for tests, benchmarks and trying two instances by hand.
//
// It speaks the relay side of the relay protocol with the protocol's own constants: it registers
// hosts after checking their signed challenge (a stable 9-digit ID per device key), answers
// pings, announces a viewer's Connect to the host's control connection as Incoming, pairs the
// host's Join with the waiting viewer, and then forwards bytes both ways untouched, passing
// half-closes on. It binds accounts to devices and lists an account's devices for assertions
// signed by the account-server key it was given (none: accounts are disabled).
//
// Fault switches (RelayFaults) make it misbehave the way the client's tests need; they apply to
// connections accepted after they are set. The relay listens on 127.0.0.1 from construction and
// serves on a strand of the given executor until it is destroyed, which closes every connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "relay/device_key.hpp"

namespace velto_test {

struct RelayFaults {
    // Answer the first request of every connection with this refusal.
    std::optional<proto::messages::RelayErrorCode> refuse;
    // Refuse account-aware registrations as an unknown request, as relays before accounts do.
    bool old_relay = false;
    // Read requests and never answer.
    bool silent = false;
    // Close the connection right after the first request.
    bool hang_up = false;
    // Answer the first request with a frame cut off inside its body, then close.
    bool close_mid_frame = false;
    // Sent in place of the first answer (the Challenge, or Connected for Connect and Join).
    std::optional<proto::messages::RelayResponse> first_answer;
    // Sent in place of the answer that follows a valid proof (Registered, RegisteredV2, Devices).
    std::optional<proto::messages::RelayResponse> final_answer;
    // Answered to every device listing in place of the account's own devices.
    std::optional<std::vector<proto::messages::AccountDevice>> devices;
    // Delay of forwarded data, in each direction (a 50 ms round trip is 25 ms here).
    std::chrono::milliseconds latency{0};
};

struct RelayOptions {
    // The account server's public key; without one the relay offers no accounts.
    std::optional<relay::DeviceKey::PublicKey> account_server;
    // The port to listen on; 0 picks a free one.
    std::uint16_t port = 0;
};

class TestRelay {
  public:
    // Listens on 127.0.0.1 at once. Throws when the port cannot be bound.
    explicit TestRelay(boost::asio::any_io_executor executor, RelayOptions options = {});
    // Stops listening and closes every connection; waits for that unless called on the relay's
    // own strand.
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the relay address clients take.
    std::string address() const;

    // Faults for connections accepted from now on.
    void set_faults(RelayFaults faults);

    // Registrations answered so far (with or without an account), for tests that count how
    // often a host registers.
    std::size_t registrations() const;

    // The device ID this relay gives the key: the same for the same key, every time.
    static std::uint32_t id_for(const relay::DeviceKey::PublicKey& key);

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace velto_test
