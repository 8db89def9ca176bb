// Unicode helpers for typed texts (base address, user name, password); internal to this module.
// Texts are UTF-8; a byte sequence that is not well-formed counts as one character and is never
// trimmed.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto_remote::account::text {

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim(std::string_view text);

// The number of characters (Unicode scalar values).
std::size_t count_chars(std::string_view text);

}  // namespace velto_remote::account::text
