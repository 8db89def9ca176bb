// UTF-8 decoding for the checks on typed secrets; internal to this module.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace session::utf8 {

// One decoded character and where its bytes start in the text.
struct Scalar {
    // The Unicode scalar value.
    char32_t value;
    // Byte offset of its first byte.
    std::size_t offset;
};

// Decodes the whole text; no result when it is not well-formed UTF-8
// (overlong forms, surrogates, values past U+10FFFF, cut sequences).
std::optional<std::vector<Scalar>> decode(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace session::utf8
