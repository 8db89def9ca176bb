// Strict UTF-8 decoding shared by the wire reader, the device-name cleaner
// and the texts the application keeps or quotes, and the space characters
// those cleaners trim and split on. Stateless functions only.
//
// "Valid" means what the encoding's standard allows: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace proto::utf8 {

// One step of decoding: the scalar value and how many bytes it took. When
// the bytes at the front are not valid, `valid` is false and `length` is
// the maximal ill-formed prefix (at least 1), the run that one U+FFFD
// stands for in lossy decoding.
struct Step {
    char32_t scalar = 0;
    std::size_t length = 0;
    bool valid = false;
};

// Decodes the first character of a non-empty byte range.
Step decode_one(std::span<const std::uint8_t> bytes);

// True when the whole range is valid UTF-8 (the empty range is).
bool is_valid(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of a scalar value; values that are not scalar
// values (surrogates, above U+10FFFF) are written as U+FFFD.
void append(std::string& out, char32_t scalar);

// Number of bytes append() writes for a value.
std::size_t encoded_length(char32_t scalar);

// True for the characters with the Unicode White_Space property that are not
// C0 or C1 controls: the space, the no-break spaces, the typographic spaces
// and the line and paragraph separators. Names are trimmed and split on these.
bool is_space(char32_t c);

}  // namespace proto::utf8
