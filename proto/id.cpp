/*
 * Converts device IDs between typed text and number, keeping no state.
 */
#include "proto/id.hpp"

namespace proto::id {

std::optional<std::uint32_t> parse_id(std::string_view text) {
    std::uint32_t value = 0;
    int digits = 0;
    for (const char c : text) {
        if (c == ' ' || c == '-') continue;
        // Refusing a tenth digit also keeps value at or below 999999999, so it cannot overflow 32
        // bits.
        if (c < '0' || c > '9' || digits == 9) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        ++digits;
    }
    // The lower bound rejects a leading zero, as in 012345678.
    if (digits != 9 || value < 100'000'000) return std::nullopt;
    return value;
}

std::string format_id(std::uint32_t id) {
    const std::string digits = std::to_string(id);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 3 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace proto::id
