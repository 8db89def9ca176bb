// The host's one-time access code.
//
// A `Code` is a value: eight characters of `ALPHABET`, copied freely (the host
// keeps the current one in its shared state and hands a copy to each sign-in).
// The text is a secret and is wiped when a copy is destroyed. The host draws a
// code with `generate`, people see `display`, and typed text comes back through
// `parse`; the sign-in handshake uses `text` as its password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace session::code {

// The 31 characters a code is made of; 0, 1, I, L and O are left out because
// people mistake them for one another.
inline constexpr std::string_view ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

// Characters in a code (and bytes: the alphabet is ASCII).
inline constexpr std::size_t LENGTH = 8;

class Code {
  public:
    // A source of uniformly random 64-bit numbers.
    using RandomSource = std::function<std::uint64_t()>;

    // Draws a new code from the operating system's random source.
    static Code generate();

    // Draws a new code from `draw`; each character takes one or more draws
    // (a draw is rejected with probability 1/32 so that every character is
    // exactly uniform).
    static Code generate(const RandomSource& draw);

    // The code typed by a person: spaces and hyphen-minus signs are skipped,
    // ASCII letters taken in either case; anything else that is not in the
    // alphabet, or a length other than eight, gives no code.
    static std::optional<Code> parse(std::string_view typed);

    Code(const Code& other) = default;
    Code& operator=(const Code& other) = default;
    ~Code();

    // The eight characters, as the handshake and the host's events use them.
    std::string_view text() const { return {chars_.data(), chars_.size()}; }

    // The form shown to people: "ABCD-EFGH".
    std::string display() const;

    friend bool operator==(const Code& a, const Code& b) = default;

  private:
    explicit Code(const std::array<char, LENGTH>& chars) : chars_(chars) {}

    std::array<char, LENGTH> chars_;
};

}  // namespace session::code
