/*
 * Turns UTF-8 into code points: the lead byte fixes the sequence length and the smallest legal
 * value, and `at` moves only on success.
 */
#include "session/utf8.hpp"

#include <cstdint>

namespace session::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t extra = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        // Continuation bytes, C0 and C1 (overlong) and F5 up (past U+10FFFF) cannot lead.
        return std::nullopt;
    }
    // With `at` inside the text the subtraction cannot wrap; the check keeps the loop below in
    // bounds.
    if (text.size() - at - 1 < extra) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto following = static_cast<std::uint8_t>(text[at + k]);
        if ((following & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // E2 82 AC gives 0x2, 0x82, then 0x20AC.
        value = (value << 6) | (following & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is refused as overlong.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    at += extra + 1;
    return value;
}

bool is_white_space(char32_t c) {
    // These are code points, not bytes: U+00A0 is C2 A0 in the text.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace session::utf8
