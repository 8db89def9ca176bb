/*
 * Turns an address into the key the relay's limits count under, by clearing the bits past the
 * prefix, and gives that key its log text and its hash.
 */
#include "relayd/network.hpp"

#include <algorithm>
#include <string_view>

namespace relayd {

Network network_of(const boost::asio::ip::address& address, unsigned ipv6_prefix) {
    Network network;
    if (address.is_v4()) {
        network.bytes =
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                .to_bytes();
        return network;
    }
    const auto v6 = address.to_v6();
    network.bytes = v6.to_bytes();
    // Leaves before the mask: a prefix of 64 would zero the IPv4 part and put all mapped addresses
    // in one network.
    if (v6.is_v4_mapped()) return network;
    const unsigned prefix = std::min(ipv6_prefix, 128u);
    network.prefix = static_cast<std::uint8_t>(prefix);
    // Clears one bit at a time, counted from each byte's top: with prefix 60, bit 60 is 0x80 >> 4
    // = 0x08 of byte 7, which keeps its upper half.
    for (unsigned bit = prefix; bit < 128; ++bit) {
        network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return network;
}

std::string Network::to_string() const {
    const boost::asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto text = v6.to_string();
    if (prefix < 128) text += "/" + std::to_string(prefix);
    return text;
}

std::size_t NetworkHash::operator()(const Network& network) const noexcept {
    return std::hash<std::string_view>{}(
               std::string_view(reinterpret_cast<const char*>(network.bytes.data()), 16)) ^
           network.prefix;
}

}  // namespace relayd
