// The relay client: every conversation with the relay server goes through these operations.
//
// Each exchange opens its own TCP connection (no-delay set), sends one request in a frame, and
// accepts exactly one kind of answer at each step; anything else ends it with a ClientError and
// the connection is closed on the way out. On success the connection goes to the caller: a
// registration's is the host's control connection (the relay announces viewers on it and the host
// pings on it), a join's or connect's is the relayed pipe to the peer. The client keeps no state
// between operations: no pool, no cache, no retry. Operations run on the caller's task; only name
// resolution goes to the runtime's blocking pool. Dropping (cancelling) an operation abandons the
// exchange and closes its connection. Nothing here logs; no error text carries a secret.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "relay/device_key.hpp"
#include "relay/error.hpp"

namespace relay::client {

// A relay connection; the operation that opened it owns it, dropping it closes it.
using Connection = boost::asio::ip::tcp::socket;
// The 16 bytes that pair a viewer's connection with the host's join.
using Token = std::array<std::uint8_t, 16>;

template <class T>
using Result = boost::asio::awaitable<std::expected<T, ClientError>>;

// A host's control connection and the device ID the relay gave it.
struct Registration {
    Connection connection;
    std::uint32_t id = 0;
};

// The same after an account-aware registration, with the relay's verdict on the account.
struct RegistrationV2 {
    Connection connection;
    std::uint32_t id = 0;
    proto::messages::AccountState account = proto::messages::AccountState::Unbound;
};

// A viewer's relayed pipe and the token both sides use in the sign-in.
struct Connected {
    Connection connection;
    Token token{};
};

// How long list_devices may take, resolution included.
inline constexpr std::chrono::seconds LIST_DEVICES_LIMIT{10};
// The most devices list_devices returns.
inline constexpr std::size_t MAX_DEVICES = 32;

// Connects to the relay at "host:port" (a name or a literal address; IPv6 in brackets). Every
// resolved address is tried in the resolver's order; the last failure is reported.
Result<Connection> open(std::string address);

// Connects to the first of `endpoints` that accepts; Io with NO_ADDRESS_FOUND when there are none.
Result<Connection> open_any(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// Sends one request as one frame.
Result<void> request(Connection& connection, const proto::messages::RelayRequest& message);

// Receives one answer. A relay's Error comes back as Refused, never as a message.
Result<proto::messages::RelayResponse> next(Connection& connection);

// The same, keeping at most `max_devices` devices of a device list (the rest are checked and
// dropped without being stored).
Result<proto::messages::RelayResponse> next_kept(Connection& connection, std::uint64_t max_devices);

// Registers the device without account fields. (`register` itself is a keyword.)
Result<Registration> register_(std::string address, DeviceKey key);

// Registers the device bound to the account named by the claim, or explicitly to none.
Result<RegistrationV2> register_v2(std::string address, DeviceKey key,
                                   std::optional<proto::messages::AccountClaim> account);

// Takes the viewer the relay announced with this token, on a new connection.
Result<Connection> join(std::string address, Token token);

// Asks the relay for the registered device with this ID.
Result<Connected> connect(std::string address, std::uint32_t id);

// The devices of the assertion's account: at most MAX_DEVICES, names cleaned; Timeout when the
// whole exchange takes longer than LIST_DEVICES_LIMIT.
Result<std::vector<proto::messages::AccountDevice>> list_devices(std::string address,
                                                                 std::string assertion,
                                                                 DeviceKey key);

}  // namespace relay::client
