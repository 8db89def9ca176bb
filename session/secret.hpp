// Passwords, password keys and the secret one side of a sign-in holds.
//
// A `Password` is the text a user typed, checked once by `Password::create`
// and kept exactly as typed. The host never stores it: it stores a
// `PasswordKey`, the Argon2id hash of the password under a random salt, in its
// 96-character text form (salt first, then key, lower-case hex). A viewer gets
// the salt from the host during sign-in and derives the same key. All three
// types are values; the password text and the key bytes are wiped whenever a
// copy is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "session/code.hpp"
#include "session/wipe.hpp"

namespace session::secret {

// Fewest and most characters (Unicode scalar values) a password may have.
inline constexpr std::size_t MIN_PASSWORD_CHARS = 8;
inline constexpr std::size_t MAX_PASSWORD_CHARS = 128;

// Bytes of a derived key and of its salt.
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t SALT_BYTES = 16;

// Characters of a key's text form.
inline constexpr std::size_t KEY_HEX_CHARS = 2 * (SALT_BYTES + KEY_BYTES);

// Why a password text or a stored key text was refused. The application
// chooses the words shown for each value.
enum class PasswordError {
    // Fewer than 8 characters.
    TooShort,
    // More than 128 characters.
    TooLong,
    // A control character (U+0000-U+001F, U+007F-U+009F), or text that is not
    // well-formed UTF-8.
    ControlCharacter,
    // A stored key text is not the 96-character hexadecimal form.
    Corrupt,
};

// A password that passed the checks; the text stays exactly as typed.
class Password {
  public:
    // Checks the length first (in characters, not bytes), then looks for
    // control characters; no trimming and no normalisation.
    static std::expected<Password, PasswordError> create(std::string_view text);

    Password(const Password& other) = default;
    Password(Password&& other) noexcept;
    Password& operator=(const Password& other);
    Password& operator=(Password&& other) noexcept;
    ~Password();

    // The UTF-8 text, as typed.
    std::string_view text() const { return text_; }

    friend bool operator==(const Password& a, const Password& b) = default;

  private:
    explicit Password(std::string_view text) : text_(text) {}

    std::string text_;
};

// The 16 random bytes a key was derived under.
using Salt = std::array<std::uint8_t, SALT_BYTES>;

// The Argon2id key of a password with its salt. A plain value.
struct PasswordKey {
    // Argon2id output (version 0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes).
    SecretBytes<KEY_BYTES> key;
    // The salt it was derived under.
    Salt salt;

    // Derives a key under a fresh random salt.
    static PasswordKey create(const Password& password);

    // Derives the key of `password` under `salt`; the same inputs always give
    // the same key. Takes about 30 ms and 19 MiB.
    static PasswordKey derive(const Password& password, const Salt& salt);

    // Reads the text form; white space around it is ignored, upper-case hex
    // digits are accepted.
    static std::expected<PasswordKey, PasswordError> from_hex(std::string_view text);

    // The text form: 96 lower-case hex digits, salt first, then key.
    std::string to_hex() const;

    friend bool operator==(const PasswordKey& a, const PasswordKey& b) = default;
};

// What one side of a sign-in holds; the alternative fixes the sign-in mode.
using Secret = std::variant<
    // The access code (code mode, either side).
    code::Code,
    // The stored password key (password mode, host only).
    PasswordKey,
    // The typed password (password mode, viewer only).
    Password>;

}  // namespace session::secret
