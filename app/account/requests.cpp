/*
 * Holds the rules for what is sent to the account server and what is accepted from it. The first
 * half checks typed names and passwords, makes request identifiers and builds the JSON bodies. The
 * second half reads answers: members picks out the fields, string_of checks their type, and
 * checked_account applies the user-name rule again to what the server returned. Any mismatch in an
 * answer ends as Unexpected, without saying which field failed.
 */
#include "app/account/requests.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "app/account/domain.hpp"
#include "app/account/text.hpp"
#include "proto/messages.hpp"
#include "relay/account.hpp"

namespace velto_remote::account {
namespace {

using nlohmann::json;

constexpr std::size_t TOKEN_LENGTH = 43;
constexpr std::size_t USERNAME_MIN = 3;
constexpr std::size_t USERNAME_MAX = 32;

// The members of a record, from an object or from an array of exactly their values.
std::optional<std::vector<const json*>> members(const json& value,
                                                std::initializer_list<const char*> names) {
    // The pointers follow the order of names, whichever form came in, so callers index by
    // position. They point into value and are valid only while it lives. An object may have extra
    // members, which are ignored; an array must have exactly as many elements as there are names.
    std::vector<const json*> out;
    if (value.is_object()) {
        for (const char* name : names) {
            const auto found = value.find(name);
            if (found == value.end()) return std::nullopt;
            out.push_back(&*found);
        }
        return out;
    }
    if (value.is_array() && value.size() == names.size()) {
        for (const auto& element : value) out.push_back(&element);
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> string_of(const json* value) {
    // Checked first because get would throw on another type.
    if (!value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<PublicAccount> read_account(const json& value) {
    const auto m = members(value, {"username", "address", "state"});
    if (!m) return std::nullopt;
    auto name = string_of((*m)[0]);
    auto address = string_of((*m)[1]);
    auto state = string_of((*m)[2]);
    if (!name || !address || !state) return std::nullopt;
    return PublicAccount{std::move(*name), std::move(*address), std::move(*state)};
}

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

std::string password_rule_text() {
    return fmt::format("Hesap parolası {}–{} karakter olmalı.", PASSWORD_MIN, PASSWORD_MAX);
}

std::expected<std::string, std::string> username(std::string_view typed) {
    auto name = text::trim(typed);
    const auto suffix = "@" + std::string(ACCOUNT_DOMAIN);
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    std::string lowered(name);
    std::ranges::transform(lowered, lowered.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // Every allowed character is ASCII, so bytes count as characters here.
    const bool valid = lowered.size() >= USERNAME_MIN && lowered.size() <= USERNAME_MAX &&
                       lowered[0] >= 'a' && lowered[0] <= 'z' &&
                       std::ranges::all_of(lowered, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                       });
    if (!valid) return std::unexpected(std::string(USERNAME_RULE));
    return lowered;
}

std::expected<void, std::string> password(std::string_view typed) {
    // Counts characters, not bytes, so letters outside ASCII do not use up the limit faster. The
    // text is not trimmed: blanks at the ends belong to the password.
    const auto count = text::count_chars(typed);
    if (count < PASSWORD_MIN || count > PASSWORD_MAX) return std::unexpected(password_rule_text());
    return {};
}

std::string request_id(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> b{};
    std::ranges::copy(bytes, b.begin());
    // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits:
    // 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8. Sixteen zero bytes give
    // "00000000-0000-4000-8000-000000000000".
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

std::string new_request_id() {
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return request_id(bytes);
}

// The allowed characters include no blank or line break, so an accepted token fits into the
// Authorization line that Api::call builds.
bool is_token(std::string_view token) {
    return token.size() == TOKEN_LENGTH && std::ranges::all_of(token, is_token_char);
}

json sign_in_body(std::string_view username, std::string_view password,
                  std::string_view device_name) {
    json body = json::object();
    body["client"] = "remote";
    const auto device = proto::messages::clean_device_name(device_name);
    // The member is left out, not sent empty, when nothing of the name remains after cleaning.
    if (!device.empty()) body["device"] = device;
    body["password"] = password;
    body["username"] = username;
    return body;
}

// Puts the texts in as given; checking them with username and password is up to the caller. The
// result holds the password, so the caller also has to wipe it.
json sign_up_body(std::string_view username, std::string_view password,
                  std::string_view request_id) {
    json body = json::object();
    body["acknowledgePending"] = true;
    body["client"] = "remote";
    body["password"] = password;
    body["requestId"] = request_id;
    body["username"] = username;
    return body;
}

json assertion_body(std::span<const std::uint8_t, 32> device_key) {
    json body = json::object();
    body["deviceKey"] = relay::account::encode_key(device_key);
    return body;
}

std::expected<PublicAccount, AccountError> checked_account(PublicAccount account) {
    // The name must already be in normal form: "Ayse" would normalise to "ayse", differ from what
    // was sent and be refused. The address must be exactly that name at the built-in domain. The
    // state is passed on unchecked.
    const auto normal = account::username(account.username);
    if (!normal || *normal != account.username ||
        account.address != account.username + "@" + std::string(ACCOUNT_DOMAIN)) {
        return std::unexpected(Unexpected{});
    }
    return account;
}

std::expected<Issued, AccountError> parse_issued(const json& value) {
    const auto m = members(value, {"account", "token"});
    if (!m) return std::unexpected(Unexpected{});
    auto account = read_account(*(*m)[0]);
    auto token = string_of((*m)[1]);
    if (!account || !token || !is_token(*token)) return std::unexpected(Unexpected{});
    auto checked = checked_account(std::move(*account));
    if (!checked) return std::unexpected(checked.error());
    return Issued{std::move(*checked), std::move(*token)};
}

std::expected<PublicAccount, AccountError> parse_session(const std::optional<json>& value) {
    // No value means a 204 answer, which names no account.
    if (!value) return std::unexpected(Unexpected{});
    const auto m = members(*value, {"account"});
    if (!m) return std::unexpected(Unexpected{});
    auto account = read_account(*(*m)[0]);
    if (!account) return std::unexpected(Unexpected{});
    return checked_account(std::move(*account));
}

std::expected<Assertion, AccountError> parse_assertion(
    const json& value, std::span<const std::uint8_t, 32> device_key) {
    const auto m = members(value, {"assertion"});
    if (!m) return std::unexpected(Unexpected{});
    auto token = string_of((*m)[0]);
    if (!token) return std::unexpected(Unexpected{});
    // The signature is the relay's to judge; here only the claims matter.
    const auto claims = relay::account::peek(*token);
    // An assertion whose claims cannot be read, or that names another device's key, is refused
    // here. The expiry returned below comes from the same unverified claims.
    if (!claims || !std::ranges::equal(claims->device_key, device_key)) {
        return std::unexpected(Unexpected{});
    }
    return Assertion{std::move(*token), claims->expires_at};
}

}  // namespace velto_remote::account
