// The one error of every peer-engine operation: the host service, the host and viewer sessions
// and the session reader.
//
// A plain value that wraps the lower error it came from without flattening it: a session,
// capture, codec or relay-client error converts implicitly into the variant of its type, and its
// text passes through unchanged. `Worker` stands for a helper that failed abnormally: a job on
// the blocking pool that ended without its result, or a lock shared with another task that its
// holder left poisoned.
#pragma once

#include <string>
#include <variant>

#include "capture/error.hpp"
#include "codec/error.hpp"
#include "relay/error.hpp"
#include "session/error.hpp"

namespace peer {

namespace peer_error {
// A handshake, record-channel, frame or message failure.
struct Session {
    session::SessionError error;
    bool operator==(const Session&) const = default;
};
// The screen source failed.
struct Capture {
    capture::CaptureError error;
    bool operator==(const Capture&) const = default;
};
// The tile codec failed.
struct Codec {
    codec::CodecError error;
    bool operator==(const Codec&) const = default;
};
// The relay client failed.
struct Client {
    relay::client::ClientError error;
    bool operator==(const Client&) const = default;
};
// A background worker failed or a shared lock was found poisoned.
struct Worker {
    bool operator==(const Worker&) const = default;
};
}  // namespace peer_error

struct PeerError : std::variant<peer_error::Session, peer_error::Capture, peer_error::Codec,
                                peer_error::Client, peer_error::Worker> {
    using Session = peer_error::Session;
    using Capture = peer_error::Capture;
    using Codec = peer_error::Codec;
    using Client = peer_error::Client;
    using Worker = peer_error::Worker;
    using variant::variant;

    // Each lower error becomes the variant of its type.
    PeerError(session::SessionError error) : variant(Session{std::move(error)}) {}  // NOLINT
    PeerError(capture::CaptureError error) : variant(Capture{std::move(error)}) {}  // NOLINT
    PeerError(codec::CodecError error) : variant(Codec{std::move(error)}) {}        // NOLINT
    PeerError(relay::client::ClientError error)                                     // NOLINT
        : variant(Client{std::move(error)}) {}

    // The wrapped error's own text, or "a worker thread failed".
    std::string message() const;
};

}  // namespace peer
