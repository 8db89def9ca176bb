// The application's secrets in the desktop's secret store (the Secret Service over D-Bus,
// through libsecret).
//
// Every secret lives in one item of the store whose attributes "service" (SERVICE),
// "username" (the entry name) and "target" ("default") address it: the permanent-password key
// ("unattended-password"), a remembered password per computer ("viewer-" and the device ID) and
// the account session ("duvezizod-session"). Each operation opens the store, makes its call,
// releases everything it opened and returns; the module keeps no state and caches no value, so
// another program (or another instance) that changes an entry is seen by the next call.
//
// Every operation blocks its thread until the store has answered (also while the desktop asks
// the user to unlock a locked collection); the synchronous commands call it on the main thread,
// tasks directly on their worker thread. Nothing here locks: two calls on one entry at the same
// time are ordered by the store alone.
//
// Failures are values: which step failed and what the store reported. message() gives the
// text shown in the page, a Turkish prefix naming the step followed by the store's English
// description. A missing entry is no failure: loads answer none, a delete succeeds. Neither
// errors nor anything else here ever carry a secret.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/secret.hpp"

namespace velto_remote::vault {

// The service name of every entry: the application identifier.
inline constexpr std::string_view SERVICE = "com.dorvik.velto.remote";

// The host's permanent-password key, as its 96-character hexadecimal text.
inline constexpr std::string_view UNATTENDED_ENTRY = "unattended-password";
// The signed-in account session, as compact JSON text.
inline constexpr std::string_view SESSION_ENTRY = "duvezizod-session";
// The entry of the password remembered for computer `id`: "viewer-" and the ID in plain decimal.
std::string viewer_entry(std::uint32_t id);

// What the secret store reported, in the words of its English descriptions.
namespace store_error {
// The store answered with a failure of its own.
struct PlatformFailure {
    std::string cause;  // the underlying error's text
    bool operator==(const PlatformFailure&) const = default;
};
// The store cannot be reached or used: no session bus, no Secret Service on it, a collection
// that stays locked.
struct NoStorageAccess {
    std::string cause;  // the underlying error's text
    bool operator==(const NoStorageAccess&) const = default;
};
// The stored secret's bytes are not UTF-8 text.
struct BadEncoding {
    bool operator==(const BadEncoding&) const = default;
};
// An attribute value the store cannot carry (D-Bus strings are NUL-free UTF-8).
struct Invalid {
    std::string attribute;  // "service" or "username"
    std::string reason;
    bool operator==(const Invalid&) const = default;
};
// More than one stored item carries the entry's three attributes.
struct Ambiguous {
    std::vector<std::string> items;  // the items' object paths, in the store's order
    bool operator==(const Ambiguous&) const = default;
};
}  // namespace store_error

using StoreError =
    std::variant<store_error::PlatformFailure, store_error::NoStorageAccess,
                 store_error::BadEncoding, store_error::Invalid, store_error::Ambiguous>;

// The store's English description, e.g. "Data is not UTF-8 encoded".
std::string description(const StoreError& error);

// The step of an operation that failed.
enum class Step {
    // Reaching the store (session bus, Secret Service, a usable entry name).
    Open,
    // Reading an entry, other than finding it missing.
    Read,
    // Creating or replacing an entry.
    Write,
    // Deleting an entry, other than finding it missing.
    Delete,
};

struct VaultError {
    Step step;
    StoreError cause;
    bool operator==(const VaultError&) const = default;
};

// The text for the page: "Anahtar zincirine ulaşılamadı: ", "Anahtar zinciri okunamadı: ",
// "Anahtar zincirine yazılamadı: " or "Anahtar zincirinden silinemedi: " by step, followed by
// description(cause).
std::string message(const VaultError& error);

// A secret text read from the store; its buffer is wiped when it is destroyed. Move-only, so
// that no copy outlives the owner unnoticed.
class SecretText {
  public:
    explicit SecretText(std::string_view text) : text_(text) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    std::string_view view() const { return text_; }

  private:
    std::string text_;
};

// The permanent-password key stored under `name`; none when the entry is missing or its text
// is not a valid key (the entry is then left as it is).
std::expected<std::optional<session::secret::PasswordKey>, VaultError> load(std::string_view name);
// Stores the key's 96-character lower-case hexadecimal text under `name`.
std::expected<void, VaultError> save(std::string_view name,
                                     const session::secret::PasswordKey& key);

// The password stored under `name`; none when the entry is missing or its text breaks the
// password rule (the entry is then left as it is).
std::expected<std::optional<session::secret::Password>, VaultError> load_typed(
    std::string_view name);
// Stores the password's characters, unchanged, under `name`.
std::expected<void, VaultError> save_typed(std::string_view name,
                                           const session::secret::Password& password);

// The text stored under `name`, whatever it holds (an empty text too); none when missing.
std::expected<std::optional<SecretText>, VaultError> load_secret(std::string_view name);
// Stores `text` under `name`.
std::expected<void, VaultError> save_secret(std::string_view name, std::string_view text);

// Deletes the entry `name`; an entry that does not exist counts as deleted.
std::expected<void, VaultError> remove(std::string_view name);

}  // namespace velto_remote::vault
