// The viewer commands: how the page steers the open viewer connection.
//
// `send_input`, `select_monitor`, `request_permission` and `disconnect` each check their own
// argument first, then turn it into a ViewerCommand and hand it to the running viewer session
// through `viewer_command`, which clones the sender in the viewer slot of AppState and waits for
// room in the session's command channel (256 commands) without holding the slot's lock. Success
// means only that the channel accepted the command; what the host makes of it comes back as a
// "viewer-event" through the viewer pump. The commands keep no state.
//
// The page expects its calls to reach the host in the order it made them. The dispatcher runs
// every call as a task, and separate tasks racing for the channel would reorder them, so the
// four commands are run through one ViewerQueue (app/viewer_queue.hpp) instead, entered on the
// main thread in call order. A disconnect also calls `hang_up` as it is entered, so that a host
// that stopped reading cannot keep the user waiting behind the commands before it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "app/keys.hpp"
#include "peer/viewer.hpp"

namespace velto_remote {

struct AppState;

// No viewer connection is open.
inline constexpr const char* NOT_CONNECTED = "Bağlantı yok.";
// The session has ended; the pump has not emptied the slot yet.
inline constexpr const char* CONNECTION_CLOSED = "Bağlantı kapandı.";
// A permission kind other than "control" or "elevated".
inline constexpr const char* UNKNOWN_PERMISSION = "Bilinmeyen yetki.";

// Success, or the text the page is answered with.
using ViewerAnswer = std::expected<void, std::string>;

// Hands `command` to the open viewer session, waiting for room in its channel.
boost::asio::awaitable<ViewerAnswer> viewer_command(AppState& state,
                                                    peer::viewer::ViewerCommand command);

boost::asio::awaitable<ViewerAnswer> send_input(AppState& state, keys::UiInput event);
boost::asio::awaitable<ViewerAnswer> select_monitor(AppState& state, std::uint32_t index);
boost::asio::awaitable<ViewerAnswer> request_permission(AppState& state, std::string kind);
boost::asio::awaitable<ViewerAnswer> disconnect(AppState& state);

// Tells the open viewer session, if any, that the user asked to disconnect; never waits.
void hang_up(AppState& state);

}  // namespace velto_remote
