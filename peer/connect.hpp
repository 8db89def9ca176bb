// The step before a viewer session: the relayed connection to a device ID and the viewer's side
// of the sign-in on it.
//
// The connect command awaits it directly and then hands the two halves it returns to
// `peer::viewer::run_viewer`. It has no time limit of its own: a relay or host that stays silent
// keeps it waiting until the connection fails or the caller abandons it, which closes the
// connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "peer/error.hpp"
#include "session/handshake.hpp"
#include "session/secret.hpp"

namespace peer::service {

// Asks the relay at `relay` for device `id` and signs in there with `secret` (an access code or
// a typed password). Errors: Client when the relay connection or request failed, Session when
// the sign-in failed (WrongSecret for a code or password that did not match, Refused when the
// host did not accept the sign-in).
boost::asio::awaitable<std::expected<session::Halves, PeerError>> connect_viewer(
    const std::string& relay, std::uint32_t id, const session::secret::Secret& secret);

}  // namespace peer::service
