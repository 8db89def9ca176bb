// The session reader and the parting reason.
//
// Once the sign-in has produced the record channel, each session (host loop or viewer) hands the
// receiving half to `reader_task`, which runs as a task of its own: it reads, decrypts and
// decodes records and forwards them into a bounded reader channel that the session waits on
// beside its other events. The channel carries zero or more messages, then at most one error,
// then closes; a clean end of stream shows as a close with no error. While the channel is full,
// or the messages waiting in it and the one in hand come to more than READER_BUDGET bytes (one
// message always passes alone; a message counts the memory it keeps alive, its record's buffer
// when its tiles are views into it, or its encoded size if that is more), the reader stops reading,
// so a slow session slows the peer down through the transport and what the peer sends cannot pile
// up in memory. The reader ends on its own after the end of stream, after forwarding an error, or
// once the session has dropped the channel's receiving end; a session that ends first aborts it,
// which releases the receiving half (and wipes its key) as well.
//
// `peer_left` turns a failed send into the reason the peer gave for leaving: after a send fails
// the peer has often already said goodbye, and its `Bye` may be queued behind other messages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "peer/error.hpp"
#include "proto/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "session/channel.hpp"
#include "session/error.hpp"

namespace peer {

// One item of the reader channel: a received message or the error that ended the reading.
using ReaderItem = std::expected<proto::messages::SessionMsg, session::SessionError>;
using ReaderSender = runtime::Sender<ReaderItem>;
using ReaderReceiver = runtime::Receiver<ReaderItem>;

// The most bytes of messages the reader lets wait in its channel, the one it forwards included.
inline constexpr std::size_t READER_BUDGET = 16 * 1024 * 1024;

// The parting reason when the peer went away without a `Bye`.
inline constexpr const char* CONNECTION_CLOSED = "connection closed";

// How long `peer_left` waits for each next item of the reader channel.
inline constexpr runtime::Duration PARTING_WAIT = std::chrono::milliseconds(500);

// How long `peer_left` waits in all. A peer that keeps sending other messages, each within
// PARTING_WAIT of the one before, would otherwise hold the session open indefinitely after its
// connection can no longer be written to.
inline constexpr runtime::Duration PARTING_WAIT_TOTAL = std::chrono::seconds(3);

// Forwards every message of `receiver` into `tx` (waiting while it is full), then at most one
// error, then returns, releasing both. Returns early, dropping the message in hand, once the
// channel's receiving end is gone.
boost::asio::awaitable<void> reader_task(session::channel::Receiver receiver, ReaderSender tx);

// The reason the peer left, called right after a send on the record channel failed with
// `error`: the text of the next `Bye` in `rx`, skipping other messages and error items, waiting
// PARTING_WAIT for each next item and PARTING_WAIT_TOTAL in all. Without a `Bye`:
// CONNECTION_CLOSED when `error` says the connection is gone (reset, aborted, not connected,
// broken pipe, or an end of stream inside a read), else `error` as PeerError::Session.
boost::asio::awaitable<std::expected<std::string, PeerError>> peer_left(session::SessionError error,
                                                                        ReaderReceiver& rx);

// True when `error` is an I/O failure that means the peer's connection is gone.
bool is_connection_gone(const session::SessionError& error);

// True when `error` is an I/O failure that means the connection was torn down under the reader
// (reset, aborted, not connected, broken pipe): the same loss a failed send reports as
// CONNECTION_CLOSED. An end of stream inside a record is not among them: that is what the peer
// sent, not how the connection went.
bool is_connection_torn_down(const session::SessionError& error);

}  // namespace peer
