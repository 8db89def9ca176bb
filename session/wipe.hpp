// Helpers that keep secrets from outliving their owners.
//
// Every type of this module that holds key material, a password or an access
// code overwrites it with zeros when it is released. `SecretBytes` is the
// fixed-size building block: a byte array that wipes itself in its destructor
// and is otherwise a plain `std::array` (copied, compared and indexed as one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace session {

// Overwrites `size` bytes at `data` with zeros; never optimised away.
void wipe(void* data, std::size_t size) noexcept;

// Wipes every byte the string's buffer holds, spare capacity included, and
// leaves the string empty.
void wipe(std::string& text) noexcept;

// A fixed-size byte array that is wiped when it is destroyed.
template <std::size_t N>
struct SecretBytes : std::array<std::uint8_t, N> {
    ~SecretBytes() { wipe(this->data(), N); }
};

// Calls libsodium's one-time initialisation; aborts the process if the
// library cannot start (no usable random source).
void sodium_ready();

}  // namespace session
