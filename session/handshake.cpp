/*
 * Signs one side in over a stream and returns the sending and receiving halves of the encrypted
 * channel. `handshake` picks the path for the role; each path turns the held secret into bytes, in
 * password mode after passing a salt from host to viewer, and both paths meet in `exchange`. The
 * stream is moved from coroutine to coroutine, so an early return drops it along with the frame
 * that owns it. Failures travel up as `std::unexpected` values. A host has to call
 * `read_auth_hello` first, because its path starts after the hello.
 */
#include "session/handshake.hpp"

#include <memory>
#include <string>
#include <utility>

#include "proto/constants.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "session/hkdf.hpp"

namespace session {

namespace {

using proto::messages::AuthHello;
using proto::messages::AuthMode;
using proto::messages::AuthSalt;
using proto::messages::SessionMsg;

template <class T>
using Task = boost::asio::awaitable<std::expected<T, SessionError>>;

// Returns a view, not a copy: the text has to outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Everything but a `Code` counts as password mode, so a typed password and a stored key give the
// same answer.
AuthMode mode_of(const secret::Secret& held) {
    return std::holds_alternative<code::Code>(held) ? AuthMode::Code : AuthMode::Password;
}

// Writes one message in its envelope as a frame.
template <class Message>
Task<void> send_plain(Stream& stream, const Message& message) {
    auto encoded = proto::encode(message);
    if (!encoded) {
        co_return std::unexpected(SessionError(std::move(encoded.error())));
    }
    auto written = co_await proto::frame::write_frame(stream, *encoded);
    if (!written) {
        co_return std::unexpected(SessionError(std::move(written.error())));
    }
    co_return std::expected<void, SessionError>{};
}

// Reads one frame; the end of the stream becomes `at_end`.
Task<proto::Bytes> read_body(Stream& stream, const SessionError& at_end) {
    auto frame = co_await proto::frame::read_frame(stream, HANDSHAKE_FRAME_LIMIT);
    if (!frame) {
        co_return std::unexpected(SessionError(std::move(frame.error())));
    }
    // The read has three outcomes: an error, an empty optional for the end of the stream, or a
    // frame. The caller chooses what the end means, since it depends on the step.
    if (!*frame) {
        co_return std::unexpected(at_end);
    }
    co_return std::move(**frame);
}

// Reads one frame and decodes the message in its envelope.
template <class Message>
Task<Message> read_message(Stream& stream, const SessionError& at_end) {
    auto body = co_await read_body(stream, at_end);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    auto message = proto::decode<Message>(*body);
    if (!message) {
        co_return std::unexpected(SessionError(std::move(message.error())));
    }
    co_return std::move(*message);
}

// The secret is taken by value so that it lives in this coroutine's frame; the spans passed to
// `exchange` point into it or into the key derived from it.
Task<Halves> viewer_side(Stream stream, secret::Secret held, std::uint32_t device_id, Token token) {
    const auto mode = mode_of(held);
    const AuthHello hello{proto::VERSION, mode};
    if (auto sent = co_await send_plain(stream, hello); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    if (const auto* code = std::get_if<code::Code>(&held)) {
        // Code mode needs nothing from the host first, so the key exchange follows the hello
        // directly. Awaiting here, instead of returning the awaitable, keeps `held` alive until
        // `exchange` has finished with the span.
        co_return co_await exchange(std::move(stream), bytes_of(code->text()), mode, device_id,
                                    token, std::nullopt, Role::Viewer);
    }
    const auto* password = std::get_if<secret::Password>(&held);
    if (password == nullptr) {
        co_return std::unexpected(SessionError::Unexpected{});
    }
    // Before the salt arrives, an end of stream means the host turned the sign-in down.
    // `read_message` keeps a reference to this value while suspended, so it has to outlive that
    // wait.
    const SessionError host_refused = SessionError::Refused{};
    const auto salt = co_await read_message<AuthSalt>(stream, host_refused);
    if (!salt) {
        co_return std::unexpected(salt.error());
    }
    // Deriving with the host's salt is what lets a correctly typed password arrive at the key the
    // host has stored.
    const auto key = secret::PasswordKey::derive(*password, salt->salt);
    co_return co_await exchange(std::move(stream), key.key, mode, device_id, token, key.salt,
                                Role::Viewer);
}

// The mode comes from the held secret, not from the hello. If the caller picks a secret of the
// other kind, the two identities differ ("code" against "password") and the confirmations cannot
// decrypt.
Task<Halves> host_side(Stream stream, secret::Secret held, std::uint32_t device_id, Token token,
                       bool* confirmed) {
    if (const auto* code = std::get_if<code::Code>(&held)) {
        co_return co_await exchange(std::move(stream), bytes_of(code->text()), AuthMode::Code,
                                    device_id, token, std::nullopt, Role::Host, confirmed);
    }
    const auto* key = std::get_if<secret::PasswordKey>(&held);
    if (key == nullptr) {
        co_return std::unexpected(SessionError::Unexpected{});
    }
    const AuthSalt salt{key->salt};
    // The salt goes out unencrypted and before the key exchange, because the viewer cannot derive
    // its key without it.
    if (auto sent = co_await send_plain(stream, salt); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return co_await exchange(std::move(stream), key->key, AuthMode::Password, device_id, token,
                                key->salt, Role::Host, confirmed);
}

}  // namespace

// Both sides must build identical bytes, or their keys will not match. For a code and device 42
// the result is the prefix, then "code|42|", then the 16 token bytes. The token may contain any
// byte, including "|", but its fixed length keeps the layout unambiguous.
std::vector<std::uint8_t> identity(AuthMode mode, std::uint32_t device_id, const Token& token) {
    std::vector<std::uint8_t> out;
    append(out, bytes_of(proto::constants::IDENTITY_PREFIX));
    append(out, bytes_of(mode == AuthMode::Code ? "code" : "password"));
    out.push_back('|');
    // The temporary string lives until the end of this statement, by which time `append` has
    // copied its digits.
    append(out, bytes_of(std::to_string(device_id)));
    out.push_back('|');
    append(out, token);
    return out;
}

std::optional<DirectionKeys> direction_keys(const spake2::SharedKey& shared,
                                            std::span<const std::uint8_t> identity) {
    // Both keys come from the same shared key and salt; only the label differs, which keeps the
    // two directions on separate keys.
    DirectionKeys keys{};
    if (!hkdf_sha256(identity, shared, bytes_of(proto::constants::HOST_TO_VIEWER_LABEL),
                     keys.host_to_viewer) ||
        !hkdf_sha256(identity, shared, bytes_of(proto::constants::VIEWER_TO_HOST_LABEL),
                     keys.viewer_to_host)) {
        return std::nullopt;
    }
    return keys;
}

boost::asio::awaitable<std::expected<Halves, SessionError>> exchange(
    Stream stream, std::span<const std::uint8_t> secret, AuthMode mode, std::uint32_t device_id,
    Token token, std::optional<secret::Salt> salt, Role role, bool* confirmed) {
    auto id = identity(mode, device_id, token);
    if (salt) {
        // The salt becomes part of the identity, so two sides that used different salts end up
        // with different keys.
        append(id, *salt);
    }
    // Shared ownership lets both halves use one connection, whichever of them is destroyed first.
    const auto connection = std::make_shared<Stream>(std::move(stream));

    const auto spake = spake2::Symmetric::start(secret, id);
    if (auto written = co_await proto::frame::write_frame(*connection, spake.message()); !written) {
        co_return std::unexpected(SessionError(std::move(written.error())));
    }
    // A host that refuses closes before its key-exchange message; a viewer
    // that leaves is just gone.
    SessionError at_end = SessionError::Closed{};
    if (role == Role::Viewer) {
        at_end = SessionError::Refused{};
    }
    auto peer = co_await read_body(*connection, at_end);
    if (!peer) {
        co_return std::unexpected(std::move(peer.error()));
    }
    const auto shared = spake.finish(*peer);
    // Only an unusable peer message fails here. A wrong secret still yields a shared key, just a
    // different one, and shows up when the confirmation is read.
    if (!shared) {
        co_return std::unexpected(SessionError::KeyExchange{});
    }
    const auto keys = direction_keys(*shared, id);
    if (!keys) {
        co_return std::unexpected(SessionError::KeyExchange{});
    }

    const bool viewer = role == Role::Viewer;
    // The roles mirror each other: the viewer sends with `viewer_to_host` and the host receives
    // with it. Swapping the keys on one side alone would make every record fail to decrypt.
    Halves halves{
        channel::Sender(connection, viewer ? keys->viewer_to_host : keys->host_to_viewer),
        channel::Receiver(connection, viewer ? keys->host_to_viewer : keys->viewer_to_host)};
    const SessionMsg confirmation = SessionMsg::Confirm{viewer};
    if (auto sent = co_await halves.sender.send(confirmation); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // Failures before this point leave the flag untouched, so the caller should set it to false
    // beforehand.
    if (confirmed != nullptr) *confirmed = true;
    auto confirm = co_await halves.receiver.recv(HANDSHAKE_FRAME_LIMIT);
    if (!confirm) {
        // This is the first record read under the new keys, so a decryption failure is taken to
        // mean that the secrets differ. Other errors keep their meaning.
        if (std::holds_alternative<SessionError::Decrypt>(confirm.error())) {
            co_return std::unexpected(SessionError::WrongSecret{});
        }
        co_return std::unexpected(std::move(confirm.error()));
    }
    if (!*confirm) {
        co_return std::unexpected(SessionError::Closed{});
    }
    const auto* flag = std::get_if<SessionMsg::Confirm>(&**confirm);
    // The flag must name the opposite role: a viewer, which sent true, accepts only false. This
    // rejects a confirmation that comes from the same role.
    if (flag == nullptr || flag->from_viewer == viewer) {
        co_return std::unexpected(SessionError::Unexpected{});
    }
    co_return std::move(halves);
}

// The stream is borrowed, so the caller still owns it afterwards and can move it into `handshake`
// once the returned mode has told it which secret to use.
boost::asio::awaitable<std::expected<AuthHello, SessionError>> read_auth_hello(Stream& stream) {
    const SessionError viewer_left = SessionError::Closed{};
    auto hello = co_await read_message<AuthHello>(stream, viewer_left);
    if (!hello) {
        co_return std::unexpected(std::move(hello.error()));
    }
    if (hello->version != proto::VERSION) {
        co_return std::unexpected(SessionError::Version{hello->version});
    }
    co_return *hello;
}

boost::asio::awaitable<std::expected<Halves, SessionError>> handshake(Stream stream, Role role,
                                                                      secret::Secret secret,
                                                                      std::uint32_t device_id,
                                                                      Token token,
                                                                      bool* confirmed) {
    // `confirmed` is used on the host path only.
    if (role == Role::Viewer) {
        co_return co_await viewer_side(std::move(stream), std::move(secret), device_id, token);
    }
    co_return co_await host_side(std::move(stream), std::move(secret), device_id, token, confirmed);
}

}  // namespace session
