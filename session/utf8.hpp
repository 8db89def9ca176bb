// UTF-8 decoding for the checks on typed secrets; internal to this module.
// Decodes one character at a time, so checking a secret copies it nowhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace session::utf8 {

// Decodes the character whose first byte is at `at` (which must be inside
// the text) and moves `at` past it.
// No result when the bytes there are not well-formed UTF-8 (overlong forms,
// surrogates, values past U+10FFFF, cut sequences).
std::optional<char32_t> next(std::string_view text, std::size_t& at);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace session::utf8
