// Sends on the record channel that cannot hang a session.
//
// A peer that stops reading leaves a write waiting for room that never comes; the session loop
// waiting in that send would honour no end request, hold the one session slot and keep the
// viewer's pressed keys held. A session loop sends through `send_watched` with a watchdog of its
// own over the sending half's byte count: a send that has not moved for SEND_STALL_LIMIT is
// abandoned, a slow send that keeps moving goes on for as long as it moves, and an end request
// (the host's stop, the user's hang-up) can overtake a send that stands still. A frame that goes
// out in time costs no timer, task or exception. Abandoning a send, by the stall or by the caller
// cancelling it, leaves a record cut short on the connection: the half is not to be used again,
// and the session ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "proto/messages.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/watchdog.hpp"
#include "session/channel.hpp"
#include "session/error.hpp"

namespace peer {

// How long a send may make no progress before the peer counts as no longer reading.
inline constexpr runtime::Duration SEND_STALL_LIMIT = std::chrono::seconds(20);

// The text of the error a stalled send ends with.
inline constexpr const char* STALLED = "the other side stopped reading";

// A watchdog for the sends of `tx`, which must outlive it.
runtime::Watchdog send_watchdog(const session::channel::Sender& tx);

// The error a send called off for standing still SEND_STALL_LIMIT ends with.
session::SessionError stalled_error();

// Runs `sending` (a send on the half `watch` watches) under `watch`. Errors: the send's own, or
// stalled_error() once the send has made no progress for SEND_STALL_LIMIT. Once `end` (a select
// source) yields a value, now or during an earlier send (then watch.triggered()), a send that
// stands still for `grace` is abandoned: nothing then (the record is cut short, so no goodbye can
// follow it); a send that still moves is let finish.
template <runtime::Source S>
boost::asio::awaitable<std::optional<std::expected<void, session::SessionError>>> run_watched(
    runtime::Watchdog& watch,
    boost::asio::awaitable<std::expected<void, session::SessionError>> sending, S& end,
    runtime::Duration grace) {
    auto sent = co_await watch.run(std::move(sending), SEND_STALL_LIMIT, end, grace);
    if (sent) co_return std::move(*sent);
    if (watch.triggered()) co_return std::nullopt;
    co_return std::unexpected(stalled_error());
}

// Sends `message` on `tx` under `watch` (from send_watchdog(tx)), as run_watched.
template <runtime::Source S>
boost::asio::awaitable<std::optional<std::expected<void, session::SessionError>>> send_watched(
    runtime::Watchdog& watch, session::channel::Sender& tx,
    const proto::messages::SessionMsg& message, S& end, runtime::Duration grace) {
    return run_watched(watch, tx.send(message), end, grace);
}

// Sends an envelope written out beforehand (see session::channel::Sender::send_envelope) on `tx`
// under `watch`, as run_watched.
template <runtime::Source S>
boost::asio::awaitable<std::optional<std::expected<void, session::SessionError>>> send_watched(
    runtime::Watchdog& watch, session::channel::Sender& tx, std::span<std::uint8_t> record, S& end,
    runtime::Duration grace) {
    return run_watched(watch, tx.send_envelope(record), end, grace);
}

// True when `error` is the one a stalled send ends with (stalled_error()).
bool is_stalled(const session::SessionError& error);

}  // namespace peer
