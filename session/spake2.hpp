// SPAKE2 in symmetric mode on the Ed25519 group, built on libsodium.
//
// Both sides of a sign-in run the same steps: `Symmetric::start` with the
// shared password and identity yields the 33-byte message to send; `finish`
// with the peer's message yields the 32-byte shared key, which is equal on
// both sides exactly when they used the same password and identity. The
// construction (password scalar, symmetric element, transcript hash) is that
// of the widely deployed python-spake2 0.8, so the two interoperate.
//
// A `Symmetric` is used once: start, send, finish. Its secret scalars and
// password hash are wiped when it is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "session/wipe.hpp"

namespace session::spake2 {

// Bytes of a message: the side marker, then a compressed group element.
inline constexpr std::size_t MESSAGE_BYTES = 33;

// First byte of every symmetric-mode message.
inline constexpr std::uint8_t SYMMETRIC_MARKER = 0x53;

// Bytes of a compressed Ed25519 group element, and of a scalar.
inline constexpr std::size_t ELEMENT_BYTES = 32;

using Element = std::array<std::uint8_t, ELEMENT_BYTES>;
using Message = std::array<std::uint8_t, MESSAGE_BYTES>;
using SharedKey = SecretBytes<32>;

// The symmetric mode's blinding element S, as `derive_symmetric_element`
// computes it (hashed from the word "symmetric", so nobody knows its discrete
// logarithm).
inline constexpr Element SYMMETRIC_ELEMENT = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1,
};

// Recomputes S from its seed: HKDF-SHA256 of "symmetric" to 48 bytes, read as
// a big-endian number modulo 2^255 - 19, taken as the y of a point with even
// x; the first y (counting up) on the curve whose cofactor multiple is not
// the identity gives that multiple.
Element derive_symmetric_element();

class Symmetric {
  public:
    // Draws the secret scalar and computes the outbound message.
    static Symmetric start(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> identity);

    Symmetric(const Symmetric&) = delete;
    Symmetric& operator=(const Symmetric&) = delete;
    Symmetric(Symmetric&&) = default;
    Symmetric& operator=(Symmetric&&) = default;
    ~Symmetric() = default;

    // The message to send to the peer.
    const Message& message() const { return message_; }

    // The shared key, or nothing when the peer's message is not 33 bytes, has
    // another side marker, is not an element of the prime-order group (the
    // identity included), or reflects our own message.
    std::optional<SharedKey> finish(std::span<const std::uint8_t> peer) const;

  private:
    Symmetric() = default;

    SecretBytes<ELEMENT_BYTES> x_{};        // our secret scalar
    SecretBytes<ELEMENT_BYTES> w_blind_{};  // w * S, our password's blinding
    SecretBytes<32> password_hash_{};       // SHA-256 of the password
    std::array<std::uint8_t, 32> identity_hash_{};
    Message message_{};
};

}  // namespace session::spake2
