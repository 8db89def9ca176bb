// The device's Ed25519 signing key: this computer's identity towards the relay.
//
// Built from a 32-byte seed (the device-key file's content) or freshly generated; whoever builds
// the host service or asks for the account's devices owns one and lends it to the relay client,
// which only signs challenges with it. Copies are independent; every copy wipes its secret half
// when it is destroyed or overwritten, and nothing prints it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace relay {

class DeviceKey {
  public:
    using PublicKey = std::array<std::uint8_t, 32>;
    using Signature = std::array<std::uint8_t, 64>;

    // A new key from the system's random source.
    static DeviceKey generate();
    // The key whose RFC 8032 seed these 32 bytes are.
    static DeviceKey from_seed(std::span<const std::uint8_t, 32> seed);

    DeviceKey(const DeviceKey& other);
    DeviceKey& operator=(const DeviceKey& other);
    ~DeviceKey();

    // The 32-byte public key (RFC 8032 encoding).
    PublicKey public_key() const;
    // A detached Ed25519 signature (no prehash, no context) of the message.
    Signature sign(std::span<const std::uint8_t> message) const;

  private:
    DeviceKey() = default;

    // libsodium's secret key: the seed followed by the public key.
    std::array<std::uint8_t, 64> secret_{};
};

// Whether the signature is a valid Ed25519 signature of the message under the public key.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature);

}  // namespace relay
