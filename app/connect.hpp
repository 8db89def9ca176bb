// The connect command: opens a viewing connection to another computer.
//
// The dispatcher runs each call as a task. The command checks what the user typed (ID, sign-in
// mode, access code or password; an empty password means the one saved for that ID), refuses
// when a viewer connection is open, asks the relay for the ID over a new connection and signs in
// there as the viewer. On success it fills the viewer slot of AppState with the session's command
// sender, starts the viewer session and the viewer pump (app/pump.hpp) as tasks and answers
// null, without waiting for the host's description, picture or approval: what follows reaches
// the page as "viewer-event" events and frame messages. Every failure is a text for display.
//
// A saved password that the host refuses is deleted from the secret store and its mark cleared
// in the computer list ("computers-changed" tells the page); when the secret store cannot delete
// it, the answer says so and the mark stays. A typed password to remember travels to the pump,
// which saves it only once the host's first description has arrived.
//
// The viewer slot is tested before the network steps and filled after them, with nothing
// reserved in between; a call that signed in while another connection was opened meanwhile is
// refused like any second connection and closes its own new connection, so the open session
// goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "shell/channel.hpp"
#include "shell/handle.hpp"

namespace velto_remote {

struct AppState;
namespace library {
struct Computers;
}

// The answer to a second connection while one is open.
inline constexpr const char* ALREADY_CONNECTED = "Zaten bir bağlantı açık.";

// The command's body; success is answered with null.
boost::asio::awaitable<std::expected<void, std::string>> connect(
    shell::ShellHandle shell, std::shared_ptr<AppState> state,
    std::shared_ptr<library::Computers> computers, std::string relay, std::string id,
    std::string mode, std::string secret, bool remember, shell::PageChannel frames);

}  // namespace velto_remote
