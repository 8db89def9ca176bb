#include "session/secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <utility>

#include "session/utf8.hpp"

namespace session::secret {

namespace {

// Argon2id cost: 19456 KiB of memory, two passes (one lane, as libsodium fixes).
constexpr unsigned long long PWHASH_PASSES = 2;
constexpr std::size_t PWHASH_MEMORY = std::size_t{19456} * 1024;

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::expected<Password, PasswordError> Password::create(std::string_view text) {
    std::size_t chars = 0;
    bool control = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = utf8::next(text, at);
        if (!c) {
            return std::unexpected(PasswordError::ControlCharacter);
        }
        ++chars;
        control = control || is_control(*c);
    }
    if (chars < MIN_PASSWORD_CHARS) {
        return std::unexpected(PasswordError::TooShort);
    }
    if (chars > MAX_PASSWORD_CHARS) {
        return std::unexpected(PasswordError::TooLong);
    }
    if (control) {
        return std::unexpected(PasswordError::ControlCharacter);
    }
    return Password(text);
}

Password::Password(Password&& other) noexcept : text_(std::move(other.text_)) {
    wipe(other.text_);
}

Password& Password::operator=(const Password& other) {
    if (this != &other) {
        wipe(text_);
        text_ = other.text_;
    }
    return *this;
}

Password& Password::operator=(Password&& other) noexcept {
    if (this != &other) {
        wipe(text_);
        text_.swap(other.text_);
        wipe(other.text_);
    }
    return *this;
}

Password::~Password() {
    wipe(text_);
}

PasswordKey PasswordKey::create(const Password& password) {
    sodium_ready();
    Salt salt{};
    randombytes_buf(salt.data(), salt.size());
    return derive(password, salt);
}

PasswordKey PasswordKey::derive(const Password& password, const Salt& salt) {
    sodium_ready();
    PasswordKey out{{}, salt};
    const auto text = password.text();
    if (crypto_pwhash(out.key.data(), out.key.size(), text.data(), text.size(), salt.data(),
                      PWHASH_PASSES, PWHASH_MEMORY, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        // Only an allocation failure gets here; the inputs are always in range.
        std::abort();
    }
    return out;
}

std::expected<PasswordKey, PasswordError> PasswordKey::from_hex(std::string_view text) {
    // Bytes of the first character and past the last one that is not white
    // space; inner white space stays and makes the text corrupt below.
    std::size_t begin = text.size();
    std::size_t end = text.size();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const auto c = utf8::next(text, at);
        if (!c) {
            return std::unexpected(PasswordError::Corrupt);
        }
        if (!utf8::is_white_space(*c)) {
            if (begin == text.size()) {
                begin = start;
            }
            end = at;
        }
    }
    const auto hex = text.substr(begin, end - begin);
    if (hex.size() != KEY_HEX_CHARS) {
        return std::unexpected(PasswordError::Corrupt);
    }
    SecretBytes<SALT_BYTES + KEY_BYTES> bytes{};
    std::size_t decoded = 0;
    // sodium_hex2bin accepts exactly the digits 0-9, a-f and A-F here: with no
    // ignore set and no end pointer, any other byte (signs, spaces, non-ASCII)
    // makes it fail.
    if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &decoded,
                       nullptr) != 0 ||
        decoded != bytes.size()) {
        return std::unexpected(PasswordError::Corrupt);
    }
    PasswordKey out{};
    std::copy_n(bytes.begin(), SALT_BYTES, out.salt.begin());
    std::copy_n(bytes.begin() + SALT_BYTES, KEY_BYTES, out.key.begin());
    return out;
}

std::string PasswordKey::to_hex() const {
    SecretBytes<SALT_BYTES + KEY_BYTES> bytes{};
    std::copy(salt.begin(), salt.end(), bytes.begin());
    std::copy(key.begin(), key.end(), bytes.begin() + SALT_BYTES);
    std::string hex(KEY_HEX_CHARS + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

}  // namespace session::secret
