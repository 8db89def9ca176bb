// A loopback relay server for tests, benchmarks and trying two instances by hand.
//
// It is the relay server (relayd/) in this process: the same registration, Incoming and Join,
// byte pipe and account bindings, with a registry in private memory and no per-address limits.
// Each relay draws its own random device IDs; id_for() tells which one it gave (or will give) a
// key.
//
// Fault switches (RelayFaults) make it misbehave the way the client's tests need; they apply to
// connections accepted after they are set. The relay listens on 127.0.0.1 from construction and
// serves on the given executor until it is destroyed, which closes every connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay/device_key.hpp"
#include "relayd/faults.hpp"
#include "relayd/registry.hpp"
#include "relayd/server.hpp"

namespace velto_test {

using RelayFaults = relayd::Faults;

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
    // Stops listening and closes every connection.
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
    std::uint32_t id_for(const relay::DeviceKey::PublicKey& key) const;

  private:
    struct FaultSwitch {
        std::mutex mutex;
        RelayFaults faults;
    };

    std::shared_ptr<FaultSwitch> faults_ = std::make_shared<FaultSwitch>();
    std::shared_ptr<relayd::Registry> registry_;
    std::unique_ptr<relayd::Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace velto_test
