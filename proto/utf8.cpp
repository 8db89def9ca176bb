/*
 * Decodes and encodes UTF-8 one character at a time, without lookup tables or shared state.
 * Validation is a loop over the single-step decoder, so both accept exactly the same sequences.
 * The encoder and its length function turn non-scalar values into the same replacement before
 * choosing a size, so they agree on the byte count. Callers advance by the length each step
 * returns, which is never zero, so their loops end.
 */
#include "proto/utf8.hpp"

namespace proto::utf8 {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_scalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

Step decode_one(std::span<const std::uint8_t> bytes) {
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    char32_t value = 0;
    // Bounds of the second byte exclude overlong forms, surrogates and
    // values above U+10FFFF in one check, as the standard's table does.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only begin overlong two-byte forms, so they drop to the last branch along
    // with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        // E0 followed by 80 to 9F would encode a value below U+0800.
        if (lead == 0xE0) low = 0xA0;
        // ED followed by A0 to BF would encode a surrogate.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= bytes.size()) {
            return {0, i, false};
        }
        const std::uint8_t b = bytes[i];
        const bool in_range = i == 1 ? (b >= low && b <= high) : is_continuation(b);
        if (!in_range) {
            // The offending byte is not counted, so decoding resumes at it: E2 82 41 gives length
            // 2, and 41 then decodes by itself.
            return {0, i, false};
        }
        // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, i, true};
}

bool is_valid(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const Step step = decode_one(bytes);
        if (!step.valid) {
            return false;
        }
        bytes = bytes.subspan(step.length);
    }
    return true;
}

std::size_t encoded_length(char32_t scalar) {
    if (!is_scalar(scalar)) scalar = REPLACEMENT;
    if (scalar < 0x80) return 1;
    if (scalar < 0x800) return 2;
    if (scalar < 0x10000) return 3;
    return 4;
}

void append(std::string& out, char32_t scalar) {
    if (!is_scalar(scalar)) scalar = REPLACEMENT;
    const auto put = [&out](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    switch (encoded_length(scalar)) {
        case 1:
            put(scalar);
            break;
        case 2:
            put(0xC0 | (scalar >> 6));
            put(0x80 | (scalar & 0x3F));
            break;
        case 3:
            put(0xE0 | (scalar >> 12));
            put(0x80 | ((scalar >> 6) & 0x3F));
            put(0x80 | (scalar & 0x3F));
            break;
        default:
            put(0xF0 | (scalar >> 18));
            put(0x80 | ((scalar >> 12) & 0x3F));
            put(0x80 | ((scalar >> 6) & 0x3F));
            put(0x80 | (scalar & 0x3F));
            break;
    }
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x0020:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace proto::utf8
