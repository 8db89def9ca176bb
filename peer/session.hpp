// One host session, from the relay's announcement of a viewer to the end of its session loop.
//
// The service's session wrapper (peer/service.hpp) calls run_session once per accepted viewer.
// It joins the relay with the announced token, runs the sign-in under a 30 s limit (10 s for the
// viewer's hello, and 10 s from the hello to the end of the key exchange), counts wrong codes and
// passwords, and sign-ins the viewer abandoned, against the limiters in SharedState, asks the
// local user to approve a code
// sign-in (60 s), opens the devices, announces the session and runs the host session loop
// (peer/host.hpp). `Ask` and `Started` go to the event channel at once; the outcome events of a
// failed sign-in are appended to the wrapper's list, which forwards them after the call.
//
// Stages: join -> sign-in -> approval (code sign-ins only) -> devices -> started -> loop -> end.
// Every stage before the loop that fails closes the joined connection. A sign-in that fails after
// the host sent its key confirmation (the viewer hung up, sent something else, or went silent)
// counts as a wrong secret: the viewer could already check its guess against that confirmation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/service.hpp"
#include "proto/messages.hpp"
#include "relay/client.hpp"
#include "session/error.hpp"
#include "session/handshake.hpp"

namespace peer::service {

// How long a viewer has from the join to the end of the key exchange.
inline constexpr std::chrono::seconds SIGN_IN_LIMIT{30};
// How long a viewer has from the join to its hello. A connection that says nothing holds the one
// session slot; an honest viewer sends its hello at once.
inline constexpr std::chrono::seconds HELLO_LIMIT{10};
// How long a viewer has from its hello to the end of the key exchange. An honest one sends its
// key-exchange message at once (code) or after one password derivation, and its confirmation
// right after.
inline constexpr std::chrono::seconds KEY_EXCHANGE_LIMIT{10};
// How long a code sign-in waits for the local user's approval.
inline constexpr std::chrono::seconds APPROVAL_LIMIT{60};

namespace sign_in_outcome {
// The host holds no secret for the requested mode (a password sign-in while none is set or while
// they are locked); nothing secret was exchanged.
struct Refused {
    proto::messages::AuthMode mode = proto::messages::AuthMode::Password;
};
// The key exchange ran: the record channel, or why it failed (WrongSecret: the secrets differ).
struct Finished {
    proto::messages::AuthMode mode = proto::messages::AuthMode::Code;
    std::expected<session::Halves, session::SessionError> result;
};
// The hello was missing, unreadable or unacceptable, or the shared lock was poisoned.
struct Failed {
    session::SessionError error;
};
// The viewer hung up or said nothing in time (HELLO_LIMIT for its hello, KEY_EXCHANGE_LIMIT from
// there) before the host sent its confirmation. Counted like a wrong secret of the hello's mode.
struct Abandoned {
    // The viewer's hello had been read.
    bool after_hello = false;
};
}  // namespace sign_in_outcome

// The outcome of the host's sign-in step.
struct SignIn : std::variant<sign_in_outcome::Refused, sign_in_outcome::Finished,
                             sign_in_outcome::Failed, sign_in_outcome::Abandoned> {
    using Refused = sign_in_outcome::Refused;
    using Finished = sign_in_outcome::Finished;
    using Failed = sign_in_outcome::Failed;
    using Abandoned = sign_in_outcome::Abandoned;
    using variant::variant;
};

// How far a sign-in got; kept by the caller so that it survives a sign-in cut off by the limit.
struct SignInProgress {
    // The mode of the viewer's hello, once read.
    std::optional<proto::messages::AuthMode> mode;
    // The host's key confirmation has been sent: from here on the viewer can tell whether its
    // secret was right.
    bool confirmation_sent = false;
};

// The host's sign-in step on the joined connection: reads the hello, picks the secret for its
// mode (the current code; the password key unless password sign-ins are locked), runs the host
// side of the key exchange. Records its progress in `progress`. A failure after the host's
// confirmation is reported as Finished with WrongSecret.
boost::asio::awaitable<SignIn> sign_in(session::Stream stream, SharedState& shared,
                                       const runtime::WatchReceiver<PasswordSlot>& password,
                                       std::uint32_t id, relay::client::Token token,
                                       SignInProgress& progress);

// The body of one host session. Returns the end reason once the viewer passed the sign-in
// ("declined", the device factory's error text, or how the session loop ended); nothing when
// the join or the sign-in failed. Appends the outcome events of a failed sign-in to `collected`.
boost::asio::awaitable<std::optional<std::string>> run_session(
    const HostServiceConfig& config, const DeviceFactory& open_devices, EventSender& events,
    const HostControl& control, SharedState& shared, std::vector<HostEvent>& collected,
    std::uint32_t id, relay::client::Token token);

}  // namespace peer::service
