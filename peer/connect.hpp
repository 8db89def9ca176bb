// The step before a viewer session: the relayed connection to a device ID and the viewer's side
// of the sign-in on it.
//
// The connect command awaits it directly and then hands the two halves it returns to
// `peer::viewer::run_viewer`. The relay's answer and the sign-in are each bounded by
// ANSWER_LIMIT: a host that ignores the relay's announcement, a relay that never answers and a
// host that joins and then says nothing all end the call instead of keeping it (and the user's
// connect button) waiting for good. Giving up closes the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "peer/error.hpp"
#include "session/handshake.hpp"
#include "session/secret.hpp"

namespace peer::service {

// How long the viewer waits for the relay's answer, and again for the host's side of the
// sign-in. The relay answers once the host has joined, which a host does as soon as it hears of
// the viewer; a host answers the sign-in at once. Both are far shorter than this on any link.
inline constexpr std::chrono::seconds ANSWER_LIMIT{30};

// Asks the relay at `relay` for device `id` and signs in there with `secret` (an access code or
// a typed password). Errors: Client when the relay connection or request failed (Timeout when
// the relay did not answer within ANSWER_LIMIT), Session when the sign-in failed (WrongSecret for
// a code or password that did not match, Refused when the host did not accept the sign-in,
// Unanswered when the host did not finish its side within ANSWER_LIMIT).
boost::asio::awaitable<std::expected<session::Halves, PeerError>> connect_viewer(
    const std::string& relay, std::uint32_t id, const session::secret::Secret& secret);

}  // namespace peer::service
