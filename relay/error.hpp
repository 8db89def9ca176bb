// The one error of every relay-client operation.
//
// A plain value: each variant is a struct named after its kind, and `message()` gives the text
// that reaches the user (the host's offline notice shows it). `Refused` keeps the relay's code so
// callers can act on it (fall back to a plain registration, retry the device list, show their
// own text for an offline device). No text carries a token, an assertion or a key.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "proto/error.hpp"
#include "proto/messages.hpp"

namespace relay::client {

namespace client_error {
// Name resolution, the TCP connect or setting no-delay failed.
struct Io {
    std::error_code code;  // empty when no address was found at all
    std::string text;      // the system's or resolver's text
    bool operator==(const Io&) const = default;
};
// Encoding, framing, decoding, or reading or writing the connection failed.
struct Proto {
    proto::ProtoError error;
    bool operator==(const Proto&) const = default;
};
// The relay closed the connection where the next answer should have begun.
struct Closed {
    bool operator==(const Closed&) const = default;
};
// The relay answered with an error code.
struct Refused {
    proto::messages::RelayErrorCode code = proto::messages::RelayErrorCode::Protocol;
    bool operator==(const Refused&) const = default;
};
// The relay answered with a message the exchange does not accept at that step.
struct Unexpected {
    bool operator==(const Unexpected&) const = default;
};
// The device list did not arrive within its time limit.
struct Timeout {
    bool operator==(const Timeout&) const = default;
};
}  // namespace client_error

struct ClientError
    : std::variant<client_error::Io, client_error::Proto, client_error::Closed,
                   client_error::Refused, client_error::Unexpected, client_error::Timeout> {
    using Io = client_error::Io;
    using Proto = client_error::Proto;
    using Closed = client_error::Closed;
    using Refused = client_error::Refused;
    using Unexpected = client_error::Unexpected;
    using Timeout = client_error::Timeout;
    using variant::variant;

    // The display text, e.g. "the relay refused: Offline".
    std::string message() const;
};

// The text of an Io error when resolution gave no address at all.
inline constexpr const char* NO_ADDRESS_FOUND = "could not resolve to any address";

}  // namespace relay::client
