// Sends on the record channel that cannot hang a session.
//
// A peer that stops reading leaves a write waiting for room that never comes; the session loop
// waiting in that send would honour no end request, hold the one session slot and keep the
// viewer's pressed keys held. `send_bounded` watches the sending half's byte count and abandons
// a send that has not moved for SEND_STALL_LIMIT; a slow send that keeps moving goes on for as
// long as it moves. Abandoning a send, by the stall or by the caller cancelling it, leaves a
// record cut short on the connection: the half is not to be used again, and the session ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "proto/messages.hpp"
#include "runtime/time.hpp"
#include "session/channel.hpp"
#include "session/error.hpp"

namespace peer {

// How long a send may make no progress before the peer counts as no longer reading.
inline constexpr runtime::Duration SEND_STALL_LIMIT = std::chrono::seconds(20);

// The text of the error a stalled send ends with.
inline constexpr const char* STALLED = "the other side stopped reading";

// Sends `message` on `tx`. Errors: the send's own, or an I/O error with the text STALLED once the
// send has made no progress for SEND_STALL_LIMIT (the send is then cancelled).
boost::asio::awaitable<std::expected<void, session::SessionError>> send_bounded(
    session::channel::Sender& tx, const proto::messages::SessionMsg& message);

// True when `error` is the one send_bounded reports for a stalled send.
bool is_stalled(const session::SessionError& error);

}  // namespace peer
