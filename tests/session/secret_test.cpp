/*
 * Checks which texts are accepted as a password, how a password and a salt become a key, and how
 * that key is written to and read from hex. The tables feed Password::create and
 * PasswordKey::from_hex, while small helpers turn plain strings into typed inputs and fail the
 * running test when an input is refused. Derived keys are compared with the argon2 command line
 * tool, which runs as a child process, so that test needs the tool on the PATH and a writable
 * /tmp. The heap test relies on the shared allocation counter, which it resets right before each
 * call it measures.
 */
#include "session/secret.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "tests/proto/alloc_probe.hpp"

namespace {

using session::secret::Password;
using session::secret::PasswordError;
using session::secret::PasswordKey;
using session::secret::Salt;

// Repeats whole pieces, so a piece of several bytes still counts as one character: U+00E9 repeated
// 8 times is 16 bytes but 8 characters.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Precondition: the text is one that Password::create accepts, because the result is dereferenced
// here.
Password password(const std::string& text) {
    auto p = Password::create(text);
    EXPECT_TRUE(p.has_value()) << text;
    return *p;
}

// Copies the characters as raw bytes, with no hex decoding, so the same string can be given to the
// argon2 tool as its salt. The string must have at least salt.size() characters; further ones are
// ignored.
Salt salt_from(const std::string& ascii) {
    Salt salt{};
    std::copy_n(ascii.begin(), salt.size(), salt.begin());
    return salt;
}

// --- Password checks -------------------------------------------------------

struct PasswordCase {
    const char* name;
    // A std::string rather than a C string, so that a case can hold a NUL byte: the Nul case gives
    // its length of 9 explicitly.
    std::string text;
    // Empty when the text must be accepted, otherwise the exact error that create must report.
    std::optional<PasswordError> error;
};

// Test names already say which case failed; print just that.
void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

class PasswordCheck : public testing::TestWithParam<PasswordCase> {};

// A result holds one error, so texts that break two rules fix the order of the checks.
// ShortWithTab has 5 characters including a tab and must report TooShort; LongWithTab has 200 and
// must report TooLong. Length therefore comes before content.
TEST_P(PasswordCheck, AcceptsOrRefusesWithTheFirstBrokenRule) {
    const auto& c = GetParam();
    const auto result = Password::create(c.text);
    if (c.error) {
        // ASSERT rather than EXPECT: the test must stop here if there is a value, since error() is
        // read next.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *c.error);
    } else {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text(), c.text);  // kept byte for byte, nothing trimmed
    }
}

// The limits of 8 and 128 count characters, not bytes: 128 three-byte characters are 384 bytes and
// pass, while 4 four-byte characters are 16 bytes and fail. U+0085 and U+009F are refused as
// control characters, while U+00A0, right after that range, passes. Malformed UTF-8 has no error
// of its own and is reported as ControlCharacter. The Delete text is split into two literals
// because a hex escape would otherwise swallow the following "ef" as further digits.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordCheck,
    testing::Values(
        PasswordCase{"Seven", "abcdefg", PasswordError::TooShort},
        PasswordCase{"Eight", "abcdefgh", std::nullopt},
        PasswordCase{"OneHundredTwentyEight", repeat("a", 128), std::nullopt},
        PasswordCase{"OneHundredTwentyNine", repeat("a", 129), PasswordError::TooLong},
        PasswordCase{"EightTwoByteChars", repeat("\u00E9", 8), std::nullopt},
        PasswordCase{"SevenTwoByteChars", repeat("\u00E9", 7), PasswordError::TooShort},
        PasswordCase{"OneHundredTwentyEightThreeByteChars", repeat("\u20AC", 128), std::nullopt},
        PasswordCase{"OneHundredTwentyNineThreeByteChars", repeat("\u20AC", 129),
                     PasswordError::TooLong},
        PasswordCase{"FourFourByteChars", repeat("\U0001F600", 4), PasswordError::TooShort},
        PasswordCase{"EightFourByteChars", repeat("\U0001F600", 8), std::nullopt},
        PasswordCase{"Tab", "abcd\tefgh", PasswordError::ControlCharacter},
        PasswordCase{"LineFeed", "abcdefgh\n", PasswordError::ControlCharacter},
        PasswordCase{"Nul", std::string("abcd\0efgh", 9), PasswordError::ControlCharacter},
        PasswordCase{"Delete",
                     "abcd\x7F"
                     "efgh",
                     PasswordError::ControlCharacter},
        PasswordCase{"NextLine", "abcd\u0085efgh", PasswordError::ControlCharacter},
        PasswordCase{"LastC1", "abcd\u009Fefgh", PasswordError::ControlCharacter},
        PasswordCase{"NoBreakSpace", "abcd\u00A0efgh", std::nullopt},
        PasswordCase{"SpacesAround", "  abcdefgh  ", std::nullopt},
        PasswordCase{"FormatCharacter", "abcd\u200Defgh", std::nullopt},
        PasswordCase{"ShortWithTab", "ab\tcd", PasswordError::TooShort},
        PasswordCase{"LongWithTab", repeat("a", 100) + "\t" + repeat("b", 99),
                     PasswordError::TooLong},
        PasswordCase{"BrokenUtf8", "abcdefg\xC3", PasswordError::ControlCharacter},
        PasswordCase{"EncodedSurrogate", "abcdefg\xED\xA0\x80", PasswordError::ControlCharacter}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Key derivation ----------------------------------------------------------

// Runs Debian's reference argon2 tool on the same inputs.
std::string reference_argon2id_hex(const std::string& text, const std::string& ascii_salt) {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir points
    // into it.
    char dir_template[] = "/tmp/velto-argon2-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    EXPECT_NE(dir, nullptr);
    // The password travels through a file and standard input, so none of its bytes need quoting
    // for the shell. The salt does appear on the command line, so it must not contain a single
    // quote.
    const auto input = std::filesystem::path(dir) / "password";
    {
        // The stream closes at the end of this block, which writes the password out before the
        // tool opens the file. No line break is added, as the tool would hash it as part of the
        // password.
        std::ofstream out(input, std::ios::binary);
        out << text;
    }
    // Argon2id version 1.3 with 2 passes, 19456 KiB of memory, one lane and 32 bytes of output; -r
    // prints just the hash in hex. The keys match only while PasswordKey::derive uses these same
    // parameters, so a change there must be made here too.
    const auto command = "argon2 '" + ascii_salt + "' -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r < '" +
                         input.string() + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        // pclose waits for the tool and returns its exit status, so a tool that is not installed
        // or rejects its input shows up here with the full command.
        EXPECT_EQ(pclose(pipe), 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    // The directory can go once pclose has returned, because the tool has then finished reading
    // its input.
    std::filesystem::remove_all(dir);
    // Drops the line break the tool prints after the hash, which would make the comparison with
    // the bare digits fail.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    return output;
}

TEST(PasswordKey, MatchesTheReferenceArgon2idTool) {
    // The last password is 42 three-byte characters, 126 bytes, the most whole ones that fit into
    // the tool's 127.
    const struct {
        std::string text;
        std::string salt;
    } cases[] = {
        {"correct horse battery", "0123456789abcdef"},
        {"p\u00E4ssw\u00F6rd \u20AC \U0001F600", "saltsaltsaltsalt"},
        // The tool takes at most 127 bytes of password.
        {repeat("\u20AC", 42), "ZYXWVUTSRQPONMLK"},
    };
    for (const auto& c : cases) {
        // Each salt is exactly 16 characters, so both sides use the same bytes. In the text form
        // those 16 bytes take 32 digits, which is where the key begins.
        const auto key = PasswordKey::derive(password(c.text), salt_from(c.salt));
        // The text form is salt first, so the key is its last 64 digits.
        EXPECT_EQ(key.to_hex().substr(32), reference_argon2id_hex(c.text, c.salt)) << c.text;
    }
}

TEST(PasswordKey, DerivationDependsOnEveryInputAndCreateDrawsNewSalts) {
    const auto pw = password("correct horse");
    auto salt = salt_from("0123456789abcdef");
    const auto first = PasswordKey::derive(pw, salt);
    EXPECT_EQ(PasswordKey::derive(pw, salt), first);
    EXPECT_EQ(first.salt, salt);

    // Flips the lowest bit of the last salt byte, turning 'f' into 'g', so a derivation that left
    // out the end of the salt would be noticed.
    salt[15] ^= 1;
    EXPECT_NE(PasswordKey::derive(pw, salt).key, first.key);
    // Builds the salt afresh because the local one was just changed; here the password alone
    // differs, in its last letter.
    EXPECT_NE(PasswordKey::derive(password("correct horsf"), salt_from("0123456789abcdef")).key,
              first.key);

    const auto a = PasswordKey::create(pw);
    const auto b = PasswordKey::create(pw);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.key, b.key);
    // Deriving again from the stored salt must give the created key, which is what lets a password
    // be checked later against a saved key.
    EXPECT_EQ(PasswordKey::derive(pw, a.salt), a);
}

// --- Text form ---------------------------------------------------------------

PasswordKey counting_key() {
    PasswordKey key{};
    for (std::size_t i = 0; i < key.salt.size(); ++i) {
        key.salt[i] = static_cast<std::uint8_t>(i);
    }
    // The key runs from 0xE0 to 0xFF and the salt from 0x00 to 0x0F, so no two bytes are equal and
    // a swapped, shifted or dropped byte changes the text.
    for (std::size_t i = 0; i < key.key.size(); ++i) {
        key.key[i] = static_cast<std::uint8_t>(0xE0 + i);
    }
    return key;
}

// The text of counting_key() written out by hand, so to_hex is not checked against its own output:
// 32 digits of salt, then 64 of key. The hex cases below are edits of it.
const std::string COUNTING_HEX =
    "000102030405060708090a0b0c0d0e0f"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(PasswordKey, TextFormIsSaltThenKeyInLowerCaseHex) {
    EXPECT_EQ(counting_key().to_hex(), COUNTING_HEX);
}

std::string upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Replaces count bytes starting at a digit position. With U+00E9 and a count of 2 the text keeps
// its 96 bytes, so a check of the byte length alone would not refuse it; U+FF10 with a count of 1
// keeps 96 characters but makes 98 bytes.
std::string replaced(std::size_t at, const std::string& with, std::size_t count = 1) {
    auto text = COUNTING_HEX;
    text.replace(at, count, with);
    return text;
}

struct HexCase {
    const char* name;
    std::string text;
    // True when the text must read as counting_key(), false when it must be refused as Corrupt.
    bool valid;
};

// Test names already say which case failed; print just that.
void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyFromHex : public testing::TestWithParam<HexCase> {};

TEST_P(KeyFromHex, ReadsTheKeyOrReportsCorrupt) {
    const auto& c = GetParam();
    const auto result = PasswordKey::from_hex(c.text);
    if (c.valid) {
        ASSERT_TRUE(result.has_value()) << c.text;
        EXPECT_EQ(*result, counting_key());
    } else {
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), PasswordError::Corrupt);
    }
}

// White space is dropped around the digits, Unicode kinds included, but not between them, and
// U+200B does not count as white space. Signs are tried at the start, as the second digit of a
// byte (33) and as the very last digit (95), places where a general number parser might accept
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyFromHex,
    testing::Values(
        HexCase{"Exact", COUNTING_HEX, true}, HexCase{"UpperCase", upper(COUNTING_HEX), true},
        HexCase{"LineBreakAndSpacesAround", "  " + COUNTING_HEX + "\r\n", true},
        HexCase{"TabsAround", "\t" + COUNTING_HEX + "\t", true},
        HexCase{"UnicodeWhiteSpaceAround",
                "\u00A0\u3000\u2028" + COUNTING_HEX + "\u0085\u202F\u205F\u1680\u200A", true},
        HexCase{"NinetyFive", COUNTING_HEX.substr(1), false},
        HexCase{"NinetySeven", COUNTING_HEX + "0", false}, HexCase{"Empty", "", false},
        HexCase{"OnlyWhiteSpace", " \n\u00A0 ", false},
        HexCase{"InnerSpace", replaced(40, " "), false},
        HexCase{"InnerNoBreakSpace", replaced(40, "\u00A0", 2), false},
        HexCase{"LetterG", replaced(50, "g"), false}, HexCase{"PlusFirst", replaced(0, "+"), false},
        HexCase{"MinusFirst", replaced(0, "-"), false},
        HexCase{"PlusInside", replaced(33, "+"), false},
        HexCase{"MinusLast", replaced(95, "-"), false},
        HexCase{"ZeroWidthSpaceAround", "\u200B" + COUNTING_HEX, false},
        HexCase{"TwoByteCharForTwoDigits", replaced(10, "\u00E9", 2), false},
        HexCase{"FullwidthDigit", replaced(10, "\uFF10"), false},
        HexCase{"NulInside", replaced(10, std::string(1, '\0')), false},
        HexCase{"BrokenUtf8", COUNTING_HEX + "\xC3", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every heap buffer that held a password or a key must be wiped before it is
// released; checking a text needs none at all, so the only allocation is the
// accepted password's own copy, which the Password wipes.
TEST(SecretChecks, LeaveNoCopyOfTheSecretOnTheHeap) {
    // 88 characters in 104 bytes: within the password limit, yet too long for a std::string to
    // hold without the heap, so a copy made in a string would be counted. Four times the phrase is
    // 352 characters, over the limit.
    const std::string phrase = repeat("\u00E9t\u00E9 secret ", 8);
    const std::string key_text = "\u00A0 " + COUNTING_HEX + "\n";
    enum class Kind { Password, Key };
    const struct {
        const char* name;
        Kind kind;
        std::string text;
        bool accepted;
        std::size_t allocations;
    } cases[] = {
        {"Password", Kind::Password, phrase, true, 1},
        {"PasswordTooLong", Kind::Password, repeat(phrase, 4), false, 0},
        {"PasswordWithControl", Kind::Password, phrase + "\t", false, 0},
        {"PasswordNotUtf8", Kind::Password, phrase + "\xC3", false, 0},
        {"KeyText", Kind::Key, key_text, true, 0},
        {"KeyTextNotUtf8", Kind::Key, key_text + "\xFF", false, 0},
    };
    for (const auto& c : cases) {
        // The texts in the table are already built, so their own allocations are not counted. Keep
        // anything that allocates out of the lines between this reset and the reading of the
        // count.
        proto_test::reset_allocation_count();
        const bool accepted = c.kind == Kind::Password ? Password::create(c.text).has_value()
                                                       : PasswordKey::from_hex(c.text).has_value();
        EXPECT_EQ(proto_test::allocation_count(), c.allocations) << c.name;
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(PasswordKey, TextFormRoundTripsForDerivedKeys) {
    const auto key = PasswordKey::create(password("correct horse"));
    const auto hex = key.to_hex();
    // 16 salt bytes and 32 key bytes at two digits each.
    ASSERT_EQ(hex.size(), 96u);
    const auto back = PasswordKey::from_hex(hex);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, key);
}

}  // namespace
