// Device IDs as people type and read them, and device-name cleaning.
#include "proto/id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/messages.hpp"
#include "proto/utf8.hpp"

namespace {

using proto::id::format_id;
using proto::id::parse_id;
using proto::messages::clean_device_name;

// An empty id means the text must be refused.
struct ParseCase {
    std::string text;
    std::optional<std::uint32_t> id;
};

// The rows pin down one rule: drop spaces and hyphens wherever they stand, then require exactly
// nine ASCII digits with a nonzero first digit. Accepted IDs therefore run from 100000000 to
// 999999999. Any other character refuses the whole text, including other kinds of space, a plus
// sign and digits from other scripts.
TEST(ParseId, AcceptsGroupedTextAndRefusesEverythingElse) {
    const std::vector<ParseCase> cases = {
        {"123 456 789", 123456789},
        {"123-456-789", 123456789},
        {"123456789", 123456789},
        {"1 2 3 4 5 6 7 8 9", 123456789},
        {"  123456789  ", 123456789},
        {"-1-2-3 456--789-", 123456789},
        {"100000000", 100000000},
        {"999 999 999", 999999999},
        {"012345678", std::nullopt},  // leading zero
        {"000 000 000", std::nullopt},
        {"12345678", std::nullopt},     // eight digits
        {"1234567890", std::nullopt},   // ten digits
        {"4294967296", std::nullopt},   // ten digits past u32
        {"99999999999", std::nullopt},  // would overflow if accumulated blindly
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"123\t456 789", std::nullopt},  // tab is not ignored
        {"123.456.789", std::nullopt},
        {"123\u00A0456 789", std::nullopt},  // no-break space is not ignored
        {"12345678\u0669", std::nullopt},    // Arabic-Indic nine is no ASCII digit
        {"+123456789", std::nullopt},
        {"12345678a", std::nullopt},
    };
    for (const auto& [text, id] : cases) {
        EXPECT_EQ(parse_id(text), id) << '"' << text << '"';
    }
}

// Formatting takes any 32-bit value, not just valid IDs, and puts a space after every third digit
// counted from the left while digits remain. 12345678 becomes 123 456 78, not 12 345 678 as
// thousands grouping would have it.
TEST(FormatId, GroupsThreeDigitsFromTheLeft) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {123456789, "123 456 789"},
        {100000000, "100 000 000"},
        {999999999, "999 999 999"},
        {1234, "123 4"},
        {12345678, "123 456 78"},
        {0, "0"},
        {123, "123"},
        {4294967295u, "429 496 729 5"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(format_id(id), text) << id;
}

TEST(FormatId, IsInverseOfParseForValidIds) {
    // The inverse holds for nine-digit values. A shorter number such as 1234 prints as 123 4,
    // which parse_id refuses. The list includes both ends of the valid range.
    for (std::uint32_t id : {100000000u, 100000001u, 123456789u, 500000000u, 999999999u}) {
        EXPECT_EQ(parse_id(format_id(id)), id);
    }
}

struct NameCase {
    // Becomes part of the test's name, so it must be unique in the list and made of letters and
    // digits.
    const char* name;
    std::string input;
    std::string output;
};

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class CleanDeviceName : public testing::TestWithParam<NameCase> {};

TEST_P(CleanDeviceName, Cleans) {
    EXPECT_EQ(clean_device_name(GetParam().input), GetParam().output);
}

// Whitespace and control characters end a word, invisible characters vanish without ending one,
// and words are joined by single spaces. The result is cut at 64 characters and has no trailing
// space: 62 letters plus " bcd" keep the space and the b, exactly 64, while 63 letters plus " bcd"
// would end on the space and stay at 63. Invisible characters are dropped before the limit is
// counted.
INSTANTIATE_TEST_SUITE_P(
    Names, CleanDeviceName,
    testing::Values(
        NameCase{"Plain", "Office PC", "Office PC"},
        NameCase{"WhitespaceRunsCollapse", "Office\t\n   PC", "Office PC"},
        NameCase{"LeadingAndTrailingDropped", " \r\n Office PC \x0b", "Office PC"},
        NameCase{"ZeroWidthSpaceJoinsWord", "Off\u200Bice", "Office"},
        NameCase{"NoBreakSpaceBecomesSpace", "Office\u00A0PC", "Office PC"},
        NameCase{"UnicodeSpacesSplit",
                 "a\u1680b\u2000c\u200Ad\u2028e\u2029f\u202Fg\u205Fh\u3000i\u0085j",
                 "a b c d e f g h i j"},
        NameCase{"ControlsSplit",
                 "a\x01"
                 "b\x1f"
                 "c\x7f"
                 "d\u0080e\u009F"
                 "f",
                 "a b c d e f"},
        NameCase{"NulSplits", std::string("a\0b", 3), "a b"},
        NameCase{"LoneInvisiblePieceLeavesNoTrace", "a \uFEFF b", "a b"},
        NameCase{"EveryInvisibleDropped",
                 "x\u00AD\u061C\u180E\u200B\u200C\u200D\u200E\u200F\u202A\u202B\u202C\u202D"
                 "\u202E\u2060\u2064\u206F\uFEFF\uFFF9\uFFFA\uFFFBy",
                 "xy"},
        NameCase{"NeighboursOfTheListsKept", "\u200A\u2010\u2030\u2070\uFFF8\uFFFC",
                 "\u2010\u2030\u2070\uFFF8\uFFFC"},
        NameCase{"OnlyInvisibleAndSpace", " \t\u200B\uFEFF\u00A0\x01 ", ""},
        NameCase{"Empty", "", ""},
        NameCase{"SeventyLettersKeepSixtyFour", std::string(70, 'a'), std::string(64, 'a')},
        NameCase{"CutOnTheJoiningSpace", std::string(63, 'a') + " bcd", std::string(63, 'a')},
        NameCase{"CutAfterTheJoiningSpace", std::string(62, 'a') + " bcd",
                 std::string(62, 'a') + " b"},
        NameCase{"CutCountsCharactersNotBytes", repeat("\u20AC", 70), repeat("\u20AC", 64)},
        NameCase{"FourByteCharacters", repeat("\U0001F600", 65), repeat("\U0001F600", 64)},
        NameCase{"InvisibleDoesNotCountTowardsLimit", repeat("a\u200B", 70), std::string(64, 'a')},
        // Undecodable bytes become one U+FFFD per maximal bad run.
        NameCase{"LoneContinuationByte", "a\x80z", "a\uFFFDz"},
        NameCase{"CutSequence", "a\xE2\x82z", "a\uFFFDz"},
        NameCase{"TwoBadBytes", "a\xFF\xFEz", "a\uFFFD\uFFFDz"},
        NameCase{"EncodedSurrogate", "a\xED\xA0\x80z", "a\uFFFD\uFFFD\uFFFDz"},
        NameCase{"OverlongSpaceDoesNotSplit", "a\xC0\xA0z", "a\uFFFD\uFFFDz"},
        NameCase{"BadByteAtEnd", "name\xF0\x9F", "name\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanDeviceNameUtf8, OutputIsAlwaysValidUtf8) {
    // Every two-byte input plus a name around it: no input, however broken,
    // gives invalid UTF-8 or more than 64 characters.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The words on both sides keep the result from being empty whatever the two bytes are,
            // and put the broken bytes mid-text. A lead byte in second place is then followed by a
            // space, which must not be swallowed as its continuation. The loops cover 65,536
            // inputs.
            std::string input = "pc ";
            input.push_back(static_cast<char>(a));
            input.push_back(static_cast<char>(b));
            input += " x";
            const std::string out = clean_device_name(input);
            // The validator takes unsigned bytes, so this views the string's storage without
            // copying; `out` must outlive the span.
            const std::span<const std::uint8_t> bytes(
                reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
            ASSERT_TRUE(proto::utf8::is_valid(bytes)) << a << ' ' << b;
            ASSERT_FALSE(out.empty());
            ASSERT_NE(out.back(), ' ');
        }
    }
}

}  // namespace
