/*
 * Checks how session codes are read, shown and drawn. Parsing runs against a table of typed
 * strings, while generation is fed by a scripted random source that replays fixed 64-bit draws and
 * counts how many were taken. The rule under test multiplies a draw by 31: the high half of the
 * 128-bit product picks the character, and a low half above a limit discards the draw and takes
 * another. Two arithmetic helpers compute draws that land exactly on the borders of that rule.
 */
#include "session/code.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using session::code::ALPHABET;
using session::code::Code;

// A random source that plays back fixed draws and counts them.
struct Script {
    std::vector<std::uint64_t> draws;
    std::size_t used = 0;

    // The returned function holds a pointer to this Script, so the Script must stay alive and in
    // place while a code is generated. Asking for more draws than were scripted throws from at()
    // and fails the test.
    Code::RandomSource source() {
        return [this] { return draws.at(used++); };
    }
};

// Multiplicative inverse of 31 modulo 2^64 (Newton's iteration).
constexpr std::uint64_t inverse_of_31() {
    std::uint64_t x = 31;  // correct to 5 bits, since 31 * 31 = 961 = 1 mod 32
    // Each pass doubles the number of correct low bits: 5, 10, 20, 40, then past 64 on the fourth.
    // Once 31 * x is 1 modulo 2^64 the factor is 1, so the fifth pass changes nothing.
    for (int i = 0; i < 5; ++i) {
        x *= 2 - 31 * x;
    }
    return x;
}
static_assert(31 * inverse_of_31() == 1);

// The smallest draw whose product with 31 reaches `index` * 2^64.
std::uint64_t first_draw_of(std::size_t index) {
    const unsigned __int128 numerator = static_cast<unsigned __int128>(index) << 64;
    // Adding 30 before dividing rounds up. For index 1, 2^64 leaves remainder 16 when divided by
    // 31, so the result times 31 is 2^64 + 15: high half 1, low half 15.
    return static_cast<std::uint64_t>((numerator + 30) / 31);
}

struct ParseCase {
    const char* name;
    std::string typed;
    std::optional<std::string> expected;
};

// Test names already say which case failed; print just that.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class CodeParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CodeParse, NormalisesOrRefuses) {
    const auto& c = GetParam();
    const auto parsed = Code::parse(c.typed);
    if (c.expected) {
        ASSERT_TRUE(parsed.has_value()) << c.typed;
        EXPECT_EQ(parsed->text(), *c.expected);
    } else {
        EXPECT_FALSE(parsed.has_value()) << c.typed;
    }
}

// The names become test names, so they must stay unique and free of spaces or punctuation. The
// NulByte case passes its length explicitly; without it the string would end at the NUL and merely
// repeat the seven-character case.
INSTANTIATE_TEST_SUITE_P(
    Table, CodeParse,
    testing::Values(
        ParseCase{"Plain", "ABCD2345", "ABCD2345"},
        ParseCase{"LowerWithHyphen", "abcd-2345", "ABCD2345"},
        ParseCase{"SpaceInsteadOfHyphen", "abcd 2345", "ABCD2345"},
        ParseCase{"HyphenEverySecond", "ab-cd-23-45", "ABCD2345"},
        ParseCase{"SpacesAround", "  ABCD-2345   ", "ABCD2345"},
        ParseCase{"MixedRuns", "-- a B c D --  2 3-4-5 ", "ABCD2345"},
        ParseCase{"WholeAlphabetEdges", "23zzYY99", "23ZZYY99"},
        ParseCase{"Seven", "ABCD234", std::nullopt}, ParseCase{"Nine", "ABCD23456", std::nullopt},
        ParseCase{"Empty", "", std::nullopt}, ParseCase{"OnlySeparators", " - -- ", std::nullopt},
        ParseCase{"Zero", "ABCD2340", std::nullopt}, ParseCase{"One", "1BCD2345", std::nullopt},
        ParseCase{"UpperI", "ABCI2345", std::nullopt},
        ParseCase{"LowerI", "ABCi2345", std::nullopt},
        ParseCase{"UpperL", "ABCL2345", std::nullopt},
        ParseCase{"LowerL", "ABCl2345", std::nullopt},
        ParseCase{"UpperO", "ABCO2345", std::nullopt},
        ParseCase{"LowerO", "ABCo2345", std::nullopt}, ParseCase{"Tab", "ABCD\t2345", std::nullopt},
        ParseCase{"LineBreak", "ABCD\n2345", std::nullopt},
        ParseCase{"NoBreakSpace", "ABCD\u00A02345", std::nullopt},
        ParseCase{"EnDash", "ABCD\u20132345", std::nullopt},
        ParseCase{"Underscore", "ABCD_2345", std::nullopt},
        ParseCase{"DotlessI", "ABCD234\u0131", std::nullopt},
        ParseCase{"CyrillicA", "\u0410BCD2345", std::nullopt},
        ParseCase{"FullwidthA", "\uFF21BCD2345", std::nullopt},
        ParseCase{"NulByte", std::string("ABCD234\0", 8), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Code, DisplayPutsTheHyphenInTheMiddleAndParsesBack) {
    for (int i = 0; i < 200; ++i) {
        const auto code = Code::generate();
        const auto shown = code.display();
        ASSERT_EQ(shown.size(), 9u);
        EXPECT_EQ(shown[4], '-');
        EXPECT_EQ(shown.substr(0, 4), code.text().substr(0, 4));
        EXPECT_EQ(shown.substr(5), code.text().substr(4));
        const auto back = Code::parse(shown);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, code);
    }
}

TEST(Code, EachCharacterStartsExactlyWhereItsShareOfTheRangeStarts) {
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        // Such a draw leaves a low half of at most 30, which is accepted at once, so eight equal
        // draws give eight equal characters and a count of exactly 8.
        Script script{std::vector<std::uint64_t>(8, first_draw_of(i))};
        const auto code = Code::generate(script.source());
        EXPECT_EQ(code.text(), std::string(8, ALPHABET[i])) << i;
        EXPECT_EQ(script.used, 8u);
    }
}

TEST(Code, TheLastDrawsOfEveryShareAreDrawnAgain) {
    // The draw just below the start of a share has a low half of 2^64 - k
    // for some k up to 30, far above the accepted limit.
    for (std::size_t i = 1; i < ALPHABET.size(); ++i) {
        // The first draw is refused and the second accepted for position 0, then seven zeros fill
        // the rest: nine draws for eight characters. Index 0 is left out because its first draw is
        // 0 and has none below it.
        Script script{{first_draw_of(i) - 1, first_draw_of(i), 0, 0, 0, 0, 0, 0, 0}};
        const auto code = Code::generate(script.source());
        EXPECT_EQ(code.text()[0], ALPHABET[i]) << i;
        EXPECT_EQ(code.text().substr(1), "2222222");
        EXPECT_EQ(script.used, 9u);
    }
}

TEST(Code, AcceptsTheLowHalfAtTheLimitAndRedrawsAboveIt) {
    constexpr std::uint64_t limit = 0xF7FF'FFFF'FFFF'FFFFULL;
    // Multiplying by the inverse picks the draw whose product with 31 has exactly the wanted low
    // half. For limit + 1, which is 31 * 2^59, that draw is 2^59.
    const std::uint64_t at_limit = limit * inverse_of_31();
    const std::uint64_t above_limit = (limit + 1) * inverse_of_31();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Several rejections in a row are all retried, in any position.
    Script script{{above_limit, max, above_limit, at_limit, 0, 0, 0, above_limit, 0, 0, 0, 0}};
    const auto code = Code::generate(script.source());
    const auto expected_first =
        ALPHABET[static_cast<std::size_t>((static_cast<unsigned __int128>(at_limit) * 31) >> 64)];
    EXPECT_EQ(code.text()[0], expected_first);
    EXPECT_EQ(code.text().substr(1), "2222222");
    // Eight draws are accepted and four refused: three before the first character and one before
    // the fifth.
    EXPECT_EQ(script.used, 12u);
}

TEST(Code, ManyDrawsUseEveryCharacterInEveryPositionAndNothingElse) {
    // With 5000 codes a character is expected about 161 times in each position, so an empty
    // counter by pure chance is practically impossible.
    std::array<std::array<int, 31>, 8> seen{};
    for (int n = 0; n < 5000; ++n) {
        const auto code = Code::generate();
        const auto text = code.text();
        ASSERT_EQ(text.size(), 8u);
        for (std::size_t pos = 0; pos < 8; ++pos) {
            const auto index = ALPHABET.find(text[pos]);
            ASSERT_NE(index, std::string_view::npos) << text;
            ++seen[pos][index];
        }
    }
    for (std::size_t pos = 0; pos < 8; ++pos) {
        for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
            EXPECT_GT(seen[pos][i], 0) << "position " << pos << " char " << ALPHABET[i];
        }
    }
}

}  // namespace
