// The text the page shows for a failed connection or a viewer session that ended with an error.
//
// The connect command and the viewer pump both turn a `peer::PeerError` into display text here,
// and nowhere else (the connect command words only what depends on the sign-in's mode itself). The
// failures a user can act on (the other side hung up, a wrong code, a host that takes no password
// sign-ins, an unreachable relay, an offline, silent or rate-limited device) get a Turkish
// sentence of their own, screen-capture failures a Turkish prefix before their own text; every
// other error is shown with its own English text, unchanged. Pure: no state, no I/O.
#pragma once

#include <string>

#include "peer/error.hpp"

namespace velto_remote {

// The display text for `error`; never fails.
std::string explain(const peer::PeerError& error);

}  // namespace velto_remote
