// Account assertion tokens as the account server issues them for the relay.
//
// A token is "<payload>.<signature>", both parts unpadded base64url; the payload is a JSON object
// naming the account and the device key it vouches for, the signature is 64 Ed25519 bytes that
// only the relay server judges. This program reads the claims (to check that a fresh token names
// this device and to learn when it expires) and passes the token on unchanged. Everything here is
// a pure function: no state, no I/O, nothing logged. Tokens are secrets, so no error carries any
// part of one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::account {

// The largest token accepted, in bytes; checked before anything is decoded.
inline constexpr std::size_t MAX_TOKEN = 1024;

// Why a token could not be read. Carries no text on purpose: the reader's own messages could
// quote parts of the token.
enum class AssertionError {
    // The payload names another audience than this protocol's relay.
    WrongAudience,
    // Anything else: bad text form, unreadable JSON, a claim out of its rules.
    Malformed,
};

// The payload exactly as read, before its rules are applied.
struct Payload {
    std::uint64_t v = 0;
    std::string aud;
    std::string sub;
    std::string name;
    std::string dk;
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
};

// The checked claims of a token.
struct Claims {
    // The account identifier (a lower-case UUID text).
    std::string account;
    // The account's display name, 1 to 32 bytes.
    std::string name;
    // The Ed25519 public key of the device the token was issued for.
    std::array<std::uint8_t, 32> device_key{};
    // Issued at, Unix seconds.
    std::uint64_t issued_at = 0;
    // Expires at, Unix seconds; never before issued_at.
    std::uint64_t expires_at = 0;

    bool operator==(const Claims&) const = default;
};

// The two decoded parts of a token.
struct Parts {
    std::vector<std::uint8_t> payload;
    std::array<std::uint8_t, 64> signature{};
};

// Reads a token's claims without verifying its signature.
std::expected<Claims, AssertionError> peek(std::string_view token);

// The 43-character text form of a 32-byte Ed25519 public key.
std::string encode_key(std::span<const std::uint8_t, 32> key);

// The reverse of encode_key; accepts only the exact text encode_key produces.
std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view text);

// Splits a token into its decoded payload and signature.
std::expected<Parts, AssertionError> split(std::string_view token);

// Reads and checks the claims of a decoded payload.
std::expected<Claims, AssertionError> claims(std::span<const std::uint8_t> payload);

// Unpadded base64url, with one accepted text per byte string (no "=", zero left-over bits).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace relay::account
