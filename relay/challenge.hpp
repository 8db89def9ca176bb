// The bytes a device signs to answer a relay challenge: a fixed context naming the protocol and
// the operation, then the relay's 32 challenge bytes. The relay server builds the same bytes to
// check the proof, so a proof made for one operation never passes for the other.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace relay {

// The message signed to register a device (56 bytes).
std::array<std::uint8_t, 56> register_message(std::span<const std::uint8_t, 32> challenge);

// The message signed to list the account's devices (60 bytes).
std::array<std::uint8_t, 60> list_message(std::span<const std::uint8_t, 32> challenge);

}  // namespace relay
