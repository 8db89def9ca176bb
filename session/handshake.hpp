// The sign-in handshake between a viewer and a host on one relayed connection.
//
// Both sides know the host's device ID and the 16-byte token the relay gave
// them, and each holds a secret: the access code, or (password mode) the
// host's stored password key and the viewer's typed password. The handshake
// proves both hold the same secret without sending it and yields the two
// halves of the record channel:
//
//   viewer                                host
//   hello (version 1, mode)      ->       read_auth_hello, pick the secret
//                                <-       salt (password mode only)
//   SPAKE2 message               <->      SPAKE2 message
//   Confirm (record 0)           <->      Confirm (record 0)
//
// Each side writes before it reads, so neither waits for the other to speak
// first. SPAKE2 (symmetric, Ed25519) runs with the code's 8 characters or the
// key's 32 bytes as password and the identity (mode, device, token, salt) as
// its identity; HKDF-SHA256 turns the shared key into one key per direction.
// A wrong secret shows up as a confirmation that does not decrypt.
//
// The handshake owns the connection from its start: on success it lives on
// in the two halves, on any failure (or when the caller abandons the
// awaitable) it is closed and any keys are wiped. Time limits are the
// caller's.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "proto/messages.hpp"
#include "session/channel.hpp"
#include "session/error.hpp"
#include "session/secret.hpp"
#include "session/spake2.hpp"

namespace session {

// Which end of the connection this side is.
enum class Role {
    // Dialled the device ID; sends the hello.
    Viewer,
    // Answers the hello.
    Host,
};

// The largest frame either side reads during the handshake. The largest message it carries is
// a 33-byte key-exchange message (the hello, the salt and the confirmation record are smaller);
// a header announcing more is refused before anything is allocated for its body.
inline constexpr std::size_t HANDSHAKE_FRAME_LIMIT = 1024;

// The relay's token for one relayed connection.
using Token = std::array<std::uint8_t, 16>;

// The two halves of a signed-in connection.
struct Halves {
    channel::Sender sender;
    channel::Receiver receiver;
};

// The identity of an exchange: prefix, mode word, "|", device ID in decimal,
// "|", token bytes. Password mode appends the salt to it (see `exchange`).
std::vector<std::uint8_t> identity(proto::messages::AuthMode mode, std::uint32_t device_id,
                                   const Token& token);

// The two direction keys HKDF-SHA256 expands from a shared key, with the
// identity as salt. Nothing only if the HKDF primitive fails.
struct DirectionKeys {
    channel::Key host_to_viewer;
    channel::Key viewer_to_host;
};
std::optional<DirectionKeys> direction_keys(const spake2::SharedKey& shared,
                                            std::span<const std::uint8_t> identity);

// Runs SPAKE2, derives the direction keys and exchanges the confirmations.
// `secret` is the code's 8 characters or the key's 32 bytes and must stay
// alive until the awaitable completes; `salt` is given in password mode.
// When `confirmed` is given, it is set to true as soon as this side's own
// confirmation has been sent: from then on the peer can tell whether its
// secret was right, even if it never answers. It must outlive the awaitable.
boost::asio::awaitable<std::expected<Halves, SessionError>> exchange(
    Stream stream, std::span<const std::uint8_t> secret, proto::messages::AuthMode mode,
    std::uint32_t device_id, Token token, std::optional<secret::Salt> salt, Role role,
    bool* confirmed = nullptr);

// The host's first step: reads the viewer's hello. Errors: Closed (end of
// stream), Proto (frame, I/O or decoding failure), Version (not version 1).
boost::asio::awaitable<std::expected<proto::messages::AuthHello, SessionError>> read_auth_hello(
    Stream& stream);

// The whole handshake for one side. The viewer sends the hello first; the
// host must have read it already (`read_auth_hello`) and pass the secret
// that answers its mode. A viewer holding a stored key, or a host holding a
// typed password, fails with Unexpected. `confirmed` as for `exchange`.
boost::asio::awaitable<std::expected<Halves, SessionError>> handshake(Stream stream, Role role,
                                                                      secret::Secret secret,
                                                                      std::uint32_t device_id,
                                                                      Token token,
                                                                      bool* confirmed = nullptr);

}  // namespace session
