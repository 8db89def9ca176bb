// Fixed byte strings that make a message, a key or a token belong to this
// protocol. Every side must use exactly these bytes: the relay server checks
// proofs against the challenge contexts and the account server writes the
// audience into its assertions, so changing any value breaks compatibility
// with every deployed peer and server.
#pragma once

#include <string_view>

namespace proto::constants {

// Start of the handshake identity; its last byte is the identity separator.
inline constexpr std::string_view IDENTITY_PREFIX = "velto-remote-1|";
static_assert(IDENTITY_PREFIX.size() == 15 && IDENTITY_PREFIX.back() == '|');

// HKDF info labels of the two direction keys.
inline constexpr std::string_view HOST_TO_VIEWER_LABEL = "h2v";
inline constexpr std::string_view VIEWER_TO_HOST_LABEL = "v2h";
static_assert(HOST_TO_VIEWER_LABEL.size() == 3 && VIEWER_TO_HOST_LABEL.size() == 3);
static_assert(HOST_TO_VIEWER_LABEL != VIEWER_TO_HOST_LABEL);

// Associated data of every sealed record, both directions.
inline constexpr std::string_view RECORD_LABEL = "velto-record-1";
static_assert(RECORD_LABEL.size() == 14);

// Signed before the relay's challenge bytes when registering.
inline constexpr std::string_view REGISTER_CONTEXT = "velto-remote-register-v1";
static_assert(REGISTER_CONTEXT.size() == 24);

// Signed before the relay's challenge bytes when listing an account's devices.
inline constexpr std::string_view LIST_DEVICES_CONTEXT = "velto-remote-list-devices-v1";
static_assert(LIST_DEVICES_CONTEXT.size() == 28);
static_assert(REGISTER_CONTEXT != LIST_DEVICES_CONTEXT);

// The "aud" an account assertion must carry to be meant for this protocol.
inline constexpr std::string_view ASSERTION_AUDIENCE = "velto-relay";
static_assert(ASSERTION_AUDIENCE.size() == 11);

namespace detail {
constexpr bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return false;
        }
    }
    return true;
}
}  // namespace detail
static_assert(detail::is_ascii(IDENTITY_PREFIX) && detail::is_ascii(HOST_TO_VIEWER_LABEL) &&
              detail::is_ascii(VIEWER_TO_HOST_LABEL) && detail::is_ascii(RECORD_LABEL) &&
              detail::is_ascii(REGISTER_CONTEXT) && detail::is_ascii(LIST_DEVICES_CONTEXT) &&
              detail::is_ascii(ASSERTION_AUDIENCE));

}  // namespace proto::constants
