// The message envelope: one version byte, then one message in the compact
// encoding (proto/wire.hpp), using the bytes exactly. An envelope is the body
// of one frame, or the plaintext of one sealed record. Stateless functions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "proto/error.hpp"
#include "proto/messages.hpp"

namespace proto {

// The version byte that starts every envelope this build writes and accepts.
inline constexpr std::uint8_t VERSION = 1;

namespace frame {
// The largest frame body, and so the largest envelope, version byte included.
inline constexpr std::size_t MAX_FRAME = 16'777'216;
}  // namespace frame

// The top-level messages that travel in envelopes. Clients write
// SessionMsg, AuthHello, AuthSalt and RelayRequest and read SessionMsg,
// AuthHello, AuthSalt and RelayResponse; a relay needs the relay pair the
// other way round, so both directions exist for every one of them.
template <class T>
concept Message = std::same_as<T, messages::SessionMsg> || std::same_as<T, messages::AuthHello> ||
    std::same_as<T, messages::AuthSalt> || std::same_as<T, messages::RelayRequest> ||
    std::same_as<T, messages::RelayResponse>;

// The envelope of a message, or FrameTooLarge (nothing encoded) when it would
// not fit in a frame. The buffer keeps room for `spare` more bytes, so a layer
// that appends to it (the record's tag) does not move it.
template <Message T>
std::expected<Bytes, ProtoError> encode(const T& message, std::size_t spare = 0);

// Reads the envelope of one message of type T. Errors: Empty,
// UnsupportedVersion, or Malformed (bytes left over count as Truncated).
template <Message T>
std::expected<T, ProtoError> decode(std::span<const std::uint8_t> bytes);

// Reads the envelope as decode does, but leaves each block of the message (a tile's pixels) a view
// into `bytes`, which `owner` keeps alive, instead of a copy: for a received record that is read
// once, so that a frame of megabytes is not copied a second time.
template <Message T>
std::expected<T, ProtoError> decode_shared(std::span<const std::uint8_t> bytes,
                                           std::shared_ptr<const void> owner);

// Reads a relay answer as decode does, but keeps at most `max_devices` devices of a device list:
// the rest are checked and dropped, never stored.
std::expected<messages::RelayResponse, ProtoError> decode_response(
    std::span<const std::uint8_t> bytes, std::uint64_t max_devices);

// The kind (variant index) of the relay answer in `bytes`, read from the front of its envelope
// without decoding the rest, so that an answer of no use can be dropped for the price of a byte.
// Errors as decode.
std::expected<std::size_t, ProtoError> response_kind(std::span<const std::uint8_t> bytes);

}  // namespace proto
