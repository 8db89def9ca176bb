// The account's page commands: sign-in and sign-up, the status check, the device name, the
// account's computer list and sign-out.
//
// Each is the body of one task command of the dispatcher: it runs on the task runtime, finds the
// shared `Account` (and, for the device name, the `AppState`) through the shell handle, and
// answers a JSON value or a finished sentence for the page. None keeps state of its own; what
// they change lives in the account state (account.hpp) and the account link (link.hpp).
//
//   account_sign_in / account_sign_up  local rules first (nothing is sent when one fails), then
//                                      the request, then finish(): the kept session's status
//                                      record and a forced link refresh
//   account_status                     the stored session checked with the server; a 401 forgets
//                                      it (only while it still holds the refused token), any
//                                      other failure answers it as signed in but offline
//   set_device_name                    stores the cleaned name; while sharing, waits for an
//                                      unforced link refresh that carries it to the relay
//   account_devices                    the relay's list of the account's computers, proved with
//                                      the assertion and the device key; asked once more with a
//                                      fresh assertion when the relay rejects the account
//   account_sign_out                   forgets the session here first, then ends it at the
//                                      server; a failure there is only logged
//
// Passwords, tokens and assertions never reach a log or an error text.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proto/messages.hpp"
#include "relay/error.hpp"
#include "runtime/runtime.hpp"
#include "shell/handle.hpp"

namespace velto_remote::signin {

class Account;

using Answer = std::expected<nlohmann::json, std::string>;

// The acknowledgement sentence of an unconfirmed sign-up (also the page's own check).
inline constexpr std::string_view NOT_ACKNOWLEDGED = "Devam etmek için bilgilendirmeyi onaylayın.";

// Signs in with the user name and password as typed at the server of `base` (blank: the
// built-in one), sending this computer's device name.
runtime::awaitable<Answer> account_sign_in(shell::ShellHandle shell, std::string base,
                                           std::string username, std::string password);

// Creates an account; `acknowledge` is the user's confirmation of the sign-up notice.
runtime::awaitable<Answer> account_sign_up(shell::ShellHandle shell, std::string base,
                                           std::string username, std::string password,
                                           bool acknowledge);

// The account status record: {"signedIn": false} (with "notice" after the server refused the
// session), or the signed-in record, with "offline": true when the server could not confirm it.
runtime::awaitable<Answer> account_status(shell::ShellHandle shell);

// Stores the device name the account's other computers see; while sharing, returns once the
// account link carries it.
runtime::awaitable<std::expected<void, std::string>> set_device_name(
    shell::ShellHandle shell, std::shared_ptr<Account> account, std::string name);

// The account's computers as device items, in the relay's order.
runtime::awaitable<Answer> account_devices(shell::ShellHandle shell, std::string relay);

// Signs out here, then at the server.
runtime::awaitable<std::expected<void, std::string>> account_sign_out(shell::ShellHandle shell);

// The page's sentence for a failed device-list request.
std::string explain_relay(const relay::client::ClientError& error);

// {"display", "id", "name", "online"} of one computer of the account.
nlohmann::json device_item(const proto::messages::AccountDevice& device);

}  // namespace velto_remote::signin
