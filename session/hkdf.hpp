// HKDF-SHA256 (RFC 5869) through OpenSSL 3, for the key exchange and the
// session's direction keys. Stateless.
#pragma once

#include <cstdint>
#include <span>

namespace session {

// Extracts with `salt` (empty means no salt) from `ikm`, then expands into
// `out` with `info`. False only if OpenSSL refuses, which it does not for the
// lengths this module asks for.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace session
