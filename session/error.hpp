// The error of the sign-in handshake and of the encrypted record channel.
//
// A plain value with fixed English texts (`message()`); the peer engine shows
// them or wraps them. Frame, envelope and I/O failures keep their
// `proto::ProtoError` inside `Proto` and show its text unchanged. No variant
// carries a secret.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "proto/error.hpp"

namespace session {

namespace session_error {
// A frame, envelope or I/O failure.
struct Proto {
    proto::ProtoError error;
    bool operator==(const Proto&) const = default;
};
// The peer closed the connection where a message was due.
struct Closed {
    bool operator==(const Closed&) const = default;
};
// The peer's key-exchange message is malformed or not a group element.
struct KeyExchange {
    bool operator==(const KeyExchange&) const = default;
};
// The two sides do not hold the same code or password.
struct WrongSecret {
    bool operator==(const WrongSecret&) const = default;
};
// The host closed the connection before the exchange: it refused the sign-in.
struct Refused {
    bool operator==(const Refused&) const = default;
};
// The viewer's hello announced a sign-in version this build does not speak.
struct Version {
    std::uint8_t version = 0;  // the announced version
    bool operator==(const Version&) const = default;
};
// A record failed to authenticate (wrong key, altered, replayed, reordered).
struct Decrypt {
    bool operator==(const Decrypt&) const = default;
};
// A message, or a role, that does not belong at this step of the handshake.
struct Unexpected {
    bool operator==(const Unexpected&) const = default;
};
// A direction's record counter reached its end.
struct Exhausted {
    bool operator==(const Exhausted&) const = default;
};
// The other side did not answer the sign-in within the caller's time limit.
struct Unanswered {
    bool operator==(const Unanswered&) const = default;
};
}  // namespace session_error

struct SessionError
    : std::variant<session_error::Proto, session_error::Closed, session_error::KeyExchange,
                   session_error::WrongSecret, session_error::Refused, session_error::Version,
                   session_error::Decrypt, session_error::Unexpected, session_error::Exhausted,
                   session_error::Unanswered> {
    using Proto = session_error::Proto;
    using Closed = session_error::Closed;
    using KeyExchange = session_error::KeyExchange;
    using WrongSecret = session_error::WrongSecret;
    using Refused = session_error::Refused;
    using Version = session_error::Version;
    using Decrypt = session_error::Decrypt;
    using Unexpected = session_error::Unexpected;
    using Exhausted = session_error::Exhausted;
    using Unanswered = session_error::Unanswered;
    using variant::variant;

    // Every protocol failure passes through as `Proto`.
    SessionError(proto::ProtoError error) : variant(Proto{std::move(error)}) {}  // NOLINT

    // The display text, e.g. "wrong code or password".
    std::string message() const;
};

}  // namespace session
