/*
 * Keeps the stored password key and the one in memory in step. A typed password goes through the
 * rule check and the key derivation, then to the secret store, then to Unattended; the first step
 * to fail returns its text at once, so the later ones never run. Clearing follows the same order,
 * store before memory.
 */
#include "app/password.hpp"

#include <fmt/format.h>

#include "app/vault.hpp"

namespace velto_remote {

namespace secret = session::secret;

std::string explain_password(secret::PasswordError error) {
    switch (error) {
        case secret::PasswordError::TooShort:
            return fmt::format("Parola en az {} karakter olmalı.", secret::MIN_PASSWORD_CHARS);
        case secret::PasswordError::TooLong:
            return fmt::format("Parola en fazla {} karakter olabilir.", secret::MAX_PASSWORD_CHARS);
        case secret::PasswordError::ControlCharacter:
            return "Parolada kontrol karakteri olamaz.";
        case secret::PasswordError::Corrupt:
            // Only a stored key text is corrupt; a typed password never is.
            break;
    }
    // Corrupt lands here through its break, as would a value outside the enumeration, so every
    // path returns a text.
    return "Parola anahtarı bozuk.";
}

bool password_status(const Unattended& unattended) {
    return unattended.is_set();
}

std::expected<void, std::string> set_password(Unattended& unattended, std::string_view password) {
    auto key = [&]() -> std::expected<secret::PasswordKey, secret::PasswordError> {
        // The checked copy of the password is wiped as soon as the key is derived.
        const auto checked = secret::Password::create(password);
        if (!checked) {
            return std::unexpected(checked.error());
        }
        return secret::PasswordKey::create(*checked);
    }();
    if (!key) {
        return std::unexpected(explain_password(key.error()));
    }
    if (auto saved = vault::save(vault::UNATTENDED_ENTRY, *key); !saved) {
        return std::unexpected(vault::message(saved.error()));
    }
    // The key is moved only after the store call has used it; nothing below this line may read it
    // again.
    unattended.replace(std::move(*key));
    return {};
}

std::expected<void, std::string> clear_password(Unattended& unattended) {
    if (auto removed = vault::remove(vault::UNATTENDED_ENTRY); !removed) {
        return std::unexpected(vault::message(removed.error()));
    }
    unattended.replace(std::nullopt);
    return {};
}

void reenable_password(Unattended& unattended) {
    unattended.mark_changed();
}

}  // namespace velto_remote
