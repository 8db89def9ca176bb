// The record cipher: ChaCha20-Poly1305 (the IETF construction, 12-byte nonce, 16-byte tag) with
// the record label as associated data, sealing and opening records where they lie.
//
// A whole-screen frame is megabytes, sealed by the host and opened by the viewer twenty times a
// second, so the cipher's speed is much of what a frame costs. OpenSSL's implementation uses the
// processor's widest vector instructions and runs several times as fast here as libsodium's; the
// bytes are the same either way, so libsodium stays in reserve for a library that cannot offer
// the cipher. Stateless functions; the key schedule each call builds is wiped when it ends.
#pragma once

#include <cstdint>
#include <span>

#include "session/wipe.hpp"

namespace session::record_cipher {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;

using KeyView = std::span<const std::uint8_t, KEY_BYTES>;
using NonceView = std::span<const std::uint8_t, NONCE_BYTES>;

// Encrypts `text` in place and writes its tag to `tag`.
void seal(KeyView key, NonceView nonce, std::span<std::uint8_t> text,
          std::span<std::uint8_t, TAG_BYTES> tag);

// Checks `tag` and decrypts `text` in place. False when the record does not authenticate; its
// bytes are then not to be read.
bool open(KeyView key, NonceView nonce, std::span<std::uint8_t> text,
          std::span<const std::uint8_t, TAG_BYTES> tag);

}  // namespace session::record_cipher
