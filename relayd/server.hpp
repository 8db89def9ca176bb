// The relay server: the meeting point of hosts and viewers.
//
// A host registers its device key (proving it with a signed challenge) and gets the device ID
// that the registry keeps for that key; its connection then stays open as its control
// connection, answered Pong for every Ping, and ends when it closes, when no request comes for
// `Deadlines::registration`, or when the same key registers again (the newer connection wins).
// A viewer's Connect to a registered ID is announced to the host as Incoming with a fresh random
// token; the host's Join with that token, within `Deadlines::token` and once only, pairs the two
// connections, which become a byte pipe (bridge.hpp). Account-aware registrations bind the device
// to the account named by an assertion that the account server signed; an account lists its
// devices, offline ones too.
//
// Every connection runs as one coroutine on a strand of its own; what connections share (the
// registered hosts, the waiting viewers, the counters) sits behind one lock and is only looked up
// or changed under it, never awaited. Limits (admission.hpp) answer with the protocol's own
// refusals. A Server listens from start() until stop() (or destruction), which closes every
// connection.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "relayd/admission.hpp"
#include "relayd/faults.hpp"
#include "relayd/registry.hpp"

namespace relayd {

// How long the relay waits for a client's next step.
struct Deadlines {
    // For the first request of a connection, and for the Proof after a Challenge.
    std::chrono::steady_clock::duration request = std::chrono::seconds(10);
    // For any request (a Ping) on a registered host's control connection.
    std::chrono::steady_clock::duration registration = std::chrono::seconds(90);
    // For the host's Join after an Incoming.
    std::chrono::steady_clock::duration token = std::chrono::seconds(30);
    // For one answer to be written: a client that takes longer is stalling, and is dropped.
    std::chrono::steady_clock::duration write = std::chrono::seconds(20);
};

struct ServerOptions {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::any(), 21116};
    // The account server's public key; without one the relay offers no accounts.
    std::optional<std::array<std::uint8_t, 32>> account_server;
    Limits limits;
    Deadlines deadlines;
    // Keys registered once and not since are forgotten this long after.
    std::chrono::seconds forget_unused_after = std::chrono::hours(24 * 7);
    // Asked once per accepted connection for the faults it gets (test relays only).
    std::function<Faults()> faults;
};

enum class ServerError {
    // Another program listens on the address.
    AddressInUse,
    // The address cannot be listened on (not local, no permission).
    CannotListen,
    // The registry's keys cannot be read into memory.
    Registry,
};

// The fixed English description of an error.
std::string_view message(ServerError error);

// What the relay holds at one moment, for the periodic summary and for tests.
struct Counts {
    std::size_t connections = 0;
    std::size_t hosts = 0;
    std::size_t waiting = 0;
    std::size_t sessions = 0;
    std::uint64_t registrations = 0;
    std::uint64_t sessions_started = 0;
    std::uint64_t forwarded_bytes = 0;
    // Connections refused at the door, and of them those refused curtly (no grace at all).
    std::uint64_t refused = 0;
    std::uint64_t refused_curtly = 0;
    std::uint64_t rate_limited = 0;
    std::uint64_t dropped_hosts = 0;
    // Joins refused because a side's network takes part in as many sessions as it may.
    std::uint64_t sessions_refused = 0;
    // Networks on record with the limits.
    std::size_t networks = 0;
    // Device keys known; new keys refused by their quotas; unused keys forgotten; registry calls
    // shed because the database was busy.
    std::size_t devices = 0;
    std::uint64_t new_keys_refused = 0;
    std::uint64_t forgotten_keys = 0;
    std::uint64_t registry_shed = 0;
};

class Server {
  public:
    // Listens on options.listen and serves on `executor` until stopped.
    static std::expected<std::unique_ptr<Server>, ServerError> start(
        boost::asio::any_io_executor executor, ServerOptions options,
        std::shared_ptr<Registry> registry);

    // Stops; see stop().
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops listening and closes every connection. Idempotent; callable from any thread.
    void stop();

    boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
    Counts counts() const;
    Registry& registry() const { return *registry_; }

    struct State;

  private:
    Server(std::shared_ptr<State> state, boost::asio::ip::tcp::endpoint endpoint,
           std::shared_ptr<Registry> registry);

    std::shared_ptr<State> state_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::shared_ptr<Registry> registry_;
};

}  // namespace relayd
