// What the application sends to the account server and what it accepts back: the request bodies,
// the answer records with their checks, and the two local rules (user name, account password)
// and the sign-up request identifier that run before any request. Pure functions; the rule
// failures are texts for the page, the answer checks give AccountError values.
//
// An answer record is read from a JSON object (unlisted members ignored, a repeated member counts
// with its last value) or from an array holding exactly the members' values in their order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/account/error.hpp"

namespace velto_remote::account {

// The account as the server shows it. "state" is required in answers but not used further.
struct PublicAccount {
    std::string username;
    std::string address;
    std::string state;

    bool operator==(const PublicAccount&) const = default;
};

// The answer to a sign-in or sign-up: the account and its opaque bearer token.
struct Issued {
    PublicAccount account;
    std::string token;

    bool operator==(const Issued&) const = default;
};

// A relay assertion as received, with the expiry its claims name (Unix seconds).
struct Assertion {
    std::string token;
    std::uint64_t expires_at = 0;

    bool operator==(const Assertion&) const = default;
};

// The page texts of the two local rules.
inline constexpr std::string_view USERNAME_RULE =
    "Kullanıcı adı 3–32 karakter olmalı, harfle başlamalı; yalnızca küçük harf (a–z), rakam ve _ "
    "içerebilir.";
inline constexpr std::size_t PASSWORD_MIN = 15;
inline constexpr std::size_t PASSWORD_MAX = 128;
// "Hesap parolası {}–{} karakter olmalı." with the two limits.
std::string password_rule_text();

// The normalised user name (blanks trimmed, "@" and the account domain removed, ASCII letters
// lowered), or the user-name rule text.
std::expected<std::string, std::string> username(std::string_view typed);

// Success when the password as typed has 15 to 128 characters, else the password rule text.
std::expected<void, std::string> password(std::string_view typed);

// The UUID version 4 text of 16 random bytes (version and variant bits set).
std::string request_id(std::span<const std::uint8_t, 16> bytes);
// request_id() of 16 fresh bytes from the operating system's random source.
std::string new_request_id();

// True for exactly 43 characters of the unpadded base64url alphabet.
bool is_token(std::string_view token);

nlohmann::json sign_in_body(std::string_view username, std::string_view password,
                            std::string_view device_name);
nlohmann::json sign_up_body(std::string_view username, std::string_view password,
                            std::string_view request_id);
nlohmann::json assertion_body(std::span<const std::uint8_t, 32> device_key);

// The account, when its user name is in normal form and its address is that name followed by
// "@" and the account domain.
std::expected<PublicAccount, AccountError> checked_account(PublicAccount account);
std::expected<Issued, AccountError> parse_issued(const nlohmann::json& value);
std::expected<PublicAccount, AccountError> parse_session(
    const std::optional<nlohmann::json>& value);
// The assertion and its expiry, when its claims read and name this device's key.
std::expected<Assertion, AccountError> parse_assertion(
    const nlohmann::json& value, std::span<const std::uint8_t, 32> device_key);

}  // namespace velto_remote::account
