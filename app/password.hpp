// The permanent-password commands of the page: password_status, set_password, clear_password
// and reenable_password, and explain_password, the page's sentence for a password that breaks
// the password rule.
//
// The commands run on the main thread and block it for the secret-store calls and, in
// set_password, for the key derivation. Only the password's key is kept, in the secret store
// first and then in Unattended; when the store refuses a change, Unattended keeps its value.
// Errors are texts for display.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/unattended.hpp"
#include "session/secret.hpp"

namespace velto_remote {

// "Parola en az 8 karakter olmalı.", "Parola en fazla 128 karakter olabilir." or
// "Parolada kontrol karakteri olamaz.".
std::string explain_password(session::secret::PasswordError error);

// Whether a permanent password is set.
bool password_status(const Unattended& unattended);

// Checks the password, derives a new key under a fresh salt, stores it and makes it current.
std::expected<void, std::string> set_password(Unattended& unattended, std::string_view password);

// Deletes the stored key (a missing one counts as deleted) and sets none.
std::expected<void, std::string> clear_password(Unattended& unattended);

// Signals a change without altering the key: the host service lifts its password lock-out.
void reenable_password(Unattended& unattended);

}  // namespace velto_remote
