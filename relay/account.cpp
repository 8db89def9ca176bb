/*
 * Turns a signed account token into checked claims. peek splits the token at its dot and decodes
 * both halves, then passes the payload bytes to claims, which parses the JSON, applies the value
 * rules and decodes the device key last. Each failure is reduced to one of two error values, so
 * callers get no parser text. The base64url helpers share one variant constant and also carry the
 * text form of keys.
 */
#include "relay/account.hpp"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "proto/constants.hpp"

namespace relay::account {
namespace {

using nlohmann::json;

constexpr int VARIANT = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// The payload keys every token must carry, each exactly once.
constexpr std::array<std::string_view, 7> REQUIRED = {"v",  "aud", "sub", "name",
                                                      "dk", "iat", "exp"};

bool is_required(std::string_view key) {
    return std::find(REQUIRED.begin(), REQUIRED.end(), key) != REQUIRED.end();
}

// Accepts what the parser stored as an unsigned integer: 5 passes, while -5, 5.0 and "5" give
// nullopt. at() throws on an absent key, so presence must be checked first.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
    const auto& value = object.at(key);
    if (!value.is_number_unsigned()) {
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

std::optional<std::string> string_member(const json& object, const char* key) {
    const auto& value = object.at(key);
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

// Reads the payload object: all required keys once each, of the right types; other keys ignored.
std::optional<Payload> read_payload(std::span<const std::uint8_t> bytes) {
    std::set<std::string> seen;
    bool duplicate = false;
    // The parsed object holds one value per name, so a repeat is visible only during parsing.
    // Depth 1 means the outermost object's own keys; a nested "aud" sits deeper and is not
    // counted.
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (is_required(key) && !seen.insert(key).second) {
                duplicate = true;
            }
        }
        return true;
    };
    // With exceptions off, bad JSON comes back as a discarded value, refused below together with
    // arrays and scalars.
    const auto object = json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
    if (duplicate || object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    for (const auto key : REQUIRED) {
        if (!object.contains(key)) {
            return std::nullopt;
        }
    }
    const auto v = unsigned_member(object, "v");
    const auto aud = string_member(object, "aud");
    const auto sub = string_member(object, "sub");
    const auto name = string_member(object, "name");
    const auto dk = string_member(object, "dk");
    const auto iat = unsigned_member(object, "iat");
    const auto exp = unsigned_member(object, "exp");
    if (!v || *v > 255 || !aud || !sub || !name || !dk || !iat || !exp) {
        return std::nullopt;
    }
    return Payload{*v, *aud, *sub, *name, *dk, *iat, *exp};
}

// Checks characters, not length: an empty text passes, so claims also requires 36. Dashes at 8,
// 13, 18 and 23 then leave groups of 8, 4, 4, 4 and 12.
bool is_account_id(std::string_view sub) {
    for (std::size_t i = 0; i < sub.size(); ++i) {
        const char c = sub[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool ok = dash ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    // The macro counts a closing NUL: 32 bytes make 43 characters, so 44 are reserved and the text
    // is then cut at the NUL.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), VARIANT), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), VARIANT);
    text.resize(text.find('\0'));
    return text;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    // libsodium refuses "=" and foreign characters (no ignore set, no end pointer), a lone
    // character in the last group and non-zero left-over bits.
    std::vector<std::uint8_t> bytes(text.size() * 3 / 4 + 1);
    // The buffer is an upper bound, 43 * 3 / 4 + 1 = 33 for a key's 32 bytes; length receives the
    // real size and trims it.
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, VARIANT) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string encode_key(std::span<const std::uint8_t, 32> key) {
    return base64url_encode(key);
}

std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view text) {
    if (text.size() != 43) {
        return std::nullopt;
    }
    const auto bytes = base64url_decode(text);
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // 43 characters carry 258 bits for a 256-bit key; encoding again proves the text is the one
    // spelling of this key.
    if (encode_key(key) != text) {
        return std::nullopt;
    }
    return key;
}

std::expected<Parts, AssertionError> split(std::string_view token) {
    if (token.size() > MAX_TOKEN) {
        return std::unexpected(AssertionError::Malformed);
    }
    // Cuts at the first dot; a second one falls into the signature half, where the decoder refuses
    // it as a foreign character.
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) {
        return std::unexpected(AssertionError::Malformed);
    }
    auto payload = base64url_decode(token.substr(0, dot));
    if (!payload) {
        return std::unexpected(AssertionError::Malformed);
    }
    const auto signature = base64url_decode(token.substr(dot + 1));
    if (!signature || signature->size() != 64) {
        return std::unexpected(AssertionError::Malformed);
    }
    Parts parts{std::move(*payload), {}};
    std::copy(signature->begin(), signature->end(), parts.signature.begin());
    return parts;
}

std::expected<Claims, AssertionError> claims(std::span<const std::uint8_t> payload) {
    const auto read = read_payload(payload);
    if (!read) {
        return std::unexpected(AssertionError::Malformed);
    }
    const Payload& p = *read;
    // iat equal to exp passes, and neither is compared with the clock, so an expired token still
    // yields claims.
    if (p.v != 1 || p.sub.size() != 36 || !is_account_id(p.sub) || p.name.empty() ||
        p.name.size() > 32 || p.iat > p.exp) {
        return std::unexpected(AssertionError::Malformed);
    }
    // The order decides the error: a wrong audience with a bad dk gives WrongAudience, but with an
    // empty name it gives Malformed.
    if (p.aud != proto::constants::ASSERTION_AUDIENCE) {
        return std::unexpected(AssertionError::WrongAudience);
    }
    const auto key = decode_key(p.dk);
    if (!key) {
        return std::unexpected(AssertionError::Malformed);
    }
    return Claims{p.sub, p.name, *key, p.iat, p.exp};
}

std::expected<Claims, AssertionError> peek(std::string_view token) {
    const auto parts = split(token);
    if (!parts) {
        return std::unexpected(parts.error());
    }
    return claims(parts->payload);
}

}  // namespace relay::account
