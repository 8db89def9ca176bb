/*
 * Turns an unsuccessful answer into a Status error. error_from reads the code out of the body and
 * leaves the Retry-After text to retry_after_seconds; neither throws on malformed input, they just
 * leave the field empty.
 */
#include "app/account/error.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velto_remote::account {
namespace {

constexpr std::size_t MAX_CODE = 64;
constexpr std::uint64_t MAX_RETRY_AFTER = 86400;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // One sign at most: " +90 " gives 90, while "+", "+ 90" and the date form of the header give
    // none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a further
        // digit 5 just reaches the 64-bit maximum, and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return std::min(value, MAX_RETRY_AFTER);
}

Status error_from(std::uint16_t status, std::span<const std::uint8_t> body,
                  std::optional<std::string_view> retry_after) {
    Status error{.status = status, .code = {}, .retry_after = std::nullopt};
    const auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    // A body that is not JSON parses to a discarded value, which is no object, so the code stays
    // empty.
    if (value.is_object()) {
        const auto member = value.find("error");
        if (member != value.end() && member->is_string()) {
            const auto& code = member->get_ref<const std::string&>();
            // A code that is too long is dropped whole: a cut one could name another case.
            if (!code.empty() && code.size() <= MAX_CODE) error.code = code;
        }
    }
    if (retry_after) error.retry_after = retry_after_seconds(*retry_after);
    return error;
}

}  // namespace velto_remote::account
