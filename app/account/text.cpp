/*
 * Trims Unicode white space from UTF-8 text and counts its characters, with one strict decoder
 * behind both. trim() peels the front with decode(), then the back with decode_back(), and each
 * pass stops at a character that is malformed or not white space. count_chars() walks forward with
 * the same decoder. Nothing is copied, so a trimmed result is valid only as long as the caller's
 * bytes.
 */
#include "app/account/text.hpp"

#include <optional>

namespace velto_remote::account::text {
namespace {

struct Char {
    char32_t value;
    std::size_t length;
};

// The character starting at `at`, when it is well-formed.
std::optional<Char> decode(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t n = 0;
    char32_t value = 0;
    if (c < 0x80) return Char{c, 1};
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        value = c & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + n >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= n; ++k) {
        const auto cc = static_cast<unsigned char>(text[at + k]);
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past 0x10FFFF; E0 80 80, for instance, gives
    // 0, below the 0x800 a three-byte form must reach.
    if ((n == 2 && value < 0x800) || (n == 3 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return Char{value, n + 1};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The start of the character that ends just before `end`, when it is well-formed.
std::optional<Char> decode_back(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, as no sequence is longer than four; `end`
    // must be above 0.
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    const auto c = decode(text, start);
    // The character must reach `end` exactly, or a stray byte after "a" would count as part of it.
    if (!c || start + c->length != end) return std::nullopt;
    return c;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto c = decode(text, 0);
        if (!c || !is_white_space(c->value)) break;
        text.remove_prefix(c->length);
    }
    while (!text.empty()) {
        const auto c = decode_back(text, text.size());
        if (!c || !is_white_space(c->value)) break;
        text.remove_suffix(c->length);
    }
    return text;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const auto c = decode(text, at);
        // A failed decode still advances one byte, so the loop always ends.
        at += c ? c->length : 1;
    }
    return count;
}

}  // namespace velto_remote::account::text
