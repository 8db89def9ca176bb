#include "session/code.hpp"

#include <sodium.h>

#include "session/wipe.hpp"

namespace session::code {

namespace {

// Largest low half of r * 31 that keeps the draw: the accepted low halves are
// exactly 31 * 2^59 values, the same count for every high half.
constexpr std::uint64_t ACCEPT_LIMIT = 0xF7FF'FFFF'FFFF'FFFFULL;

std::uint64_t os_random_u64() {
    sodium_ready();
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return value;
}

}  // namespace

Code Code::generate() {
    return generate(os_random_u64);
}

Code Code::generate(const RandomSource& draw) {
    std::array<char, LENGTH> chars{};
    for (auto& c : chars) {
        for (;;) {
            const auto product = static_cast<unsigned __int128>(draw()) * ALPHABET.size();
            const auto lo = static_cast<std::uint64_t>(product);
            if (lo <= ACCEPT_LIMIT) {
                c = ALPHABET[static_cast<std::size_t>(product >> 64)];
                break;
            }
        }
    }
    Code code(chars);
    wipe(chars.data(), chars.size());
    return code;
}

std::optional<Code> Code::parse(std::string_view typed) {
    // Space and hyphen-minus are ASCII and every other accepted character is
    // too, so a byte walk decides exactly as a walk over characters would: any
    // byte of a non-ASCII character is outside the alphabet.
    std::array<char, LENGTH> chars{};
    std::size_t count = 0;
    bool valid = true;
    for (const char raw : typed) {
        if (raw == ' ' || raw == '-') {
            continue;
        }
        char c = raw;
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (count == LENGTH || ALPHABET.find(c) == std::string_view::npos) {
            valid = false;
            break;
        }
        chars[count++] = c;
    }
    std::optional<Code> result;
    if (valid && count == LENGTH) {
        result = Code(chars);
    }
    wipe(chars.data(), chars.size());
    return result;
}

Code::~Code() {
    wipe(chars_.data(), chars_.size());
}

std::string Code::display() const {
    std::string shown;
    shown.reserve(LENGTH + 1);
    shown.append(chars_.data(), 4);
    shown.push_back('-');
    shown.append(chars_.data() + 4, 4);
    return shown;
}

}  // namespace session::code
