// The network a client's address counts under for the relay's limits: an IPv4 address on its
// own (an IPv4-mapped IPv6 address is that IPv4 address), an IPv6 address by its first
// `ipv6_prefix` bits, since every IPv6 subscriber is handed at least a /64 and can send from any
// address in it. A value type, compared and hashed by its bytes.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace relayd {

struct Network {
    // An IPv4 network is kept in its IPv4-mapped form, so the two families never collide.
    std::array<std::uint8_t, 16> bytes{};
    // The prefix length in bits of the 128 (an IPv4 address: 128).
    std::uint8_t prefix = 128;

    bool operator==(const Network&) const = default;
    // "192.0.2.1" or "2001:db8:1::/64", for the log.
    std::string to_string() const;
};

Network network_of(const boost::asio::ip::address& address, unsigned ipv6_prefix);

struct NetworkHash {
    std::size_t operator()(const Network& network) const noexcept;
};

}  // namespace relayd
