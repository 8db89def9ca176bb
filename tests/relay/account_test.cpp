/*
 * Checks how relay::account turns token text into claims, and which AssertionError it reports when
 * it refuses. One table feeds payload JSON straight to claims, so those cases involve neither
 * base64url nor a signature. The second builds whole tokens, a payload text, a dot and a signature
 * text, and passes them to peek. Both start from the default PayloadFields and change one detail
 * or a chosen pair, so an unexpected result points at a specific rule. Single tests then cover the
 * field values, the length limit, split and the text form of device keys.
 */
#include "relay/account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/constants.hpp"
#include "tests/support/assertion.hpp"

namespace {

using relay::account::AssertionError;
using velto_test::payload_json;
using velto_test::PayloadFields;

// The span only views the text, so the caller's string must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string b64(std::string_view text) {
    return relay::account::base64url_encode(bytes_of(text));
}

// The same base64url text with the last character's left-over low bits set.
std::string dirty_tail(std::string text) {
    // Needs non-empty text whose last character has spare zero bits. Setting the lowest index bit
    // turns 'A' (0) into 'B' (1), or 'Q' (16) into 'R' (17). With a byte count divisible by 3
    // there are no spare bits, and the change would alter the data instead.
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    text.back() = alphabet[alphabet.find(text.back()) | 1];
    return text;
}

// 64 bytes encode to 86 characters, all 'A'. Those hold 516 bits for 512 bits of data, so the last
// one has four spare bits, which dirty_tail relies on.
const std::string zero_signature = b64(std::string(64, '\0'));

// Expected outcome of one payload: a value, or the error.
struct PayloadCase {
    // Becomes the test name suffix, so it must be unique within its table and use only letters,
    // digits and underscores.
    const char* name;
    std::string json;
    std::optional<AssertionError> error;
    // GoogleTest finds this through argument-dependent lookup and prints the JSON when a case
    // fails.
    friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.json; }
};

// The callback must take the fields by reference, or its edits are lost. Number fields are strings
// holding raw JSON text, which lets a case write a fraction, a quoted "1" or a value too big for
// 64 bits.
std::string with(auto change) {
    PayloadFields f;
    change(f);
    return payload_json(f);
}

std::string without_iat() {
    std::string json = payload_json({});
    const auto at = json.find(R"("iat":)");
    // Removes the member together with its trailing comma, so the JSON stays well formed and only
    // the missing key can cause the error: {"iat":17,"exp":18} becomes {"exp":18}. This needs
    // another member after iat.
    return json.erase(at, json.find(',', at) - at + 1);
}

std::string audience_in_upper_case() {
    PayloadFields f;
    f.aud = proto::constants::ASSERTION_AUDIENCE;
    // std::toupper requires a value that fits unsigned char, hence the inner cast.
    for (auto& c : f.aud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return payload_json(f);
}

const auto M = AssertionError::Malformed;
const auto W = AssertionError::WrongAudience;

// In the order the reader checks: JSON shape, v, sub, name, iat/exp, aud, dk.
const std::vector<PayloadCase> payload_cases = {
    {"valid", payload_json({}), std::nullopt},
    {"extra_key_ignored", with([](auto& f) { f.extra = R"(,"roles":[1,{"a":2}])"; }), std::nullopt},
    {"unknown_key_twice_ignored", with([](auto& f) { f.extra = R"(,"x":1,"x":2)"; }), std::nullopt},
    {"name_twice", with([](auto& f) { f.extra = R"(,"name":"Ali")"; }), M},
    {"iat_missing", without_iat(), M},
    {"v_as_string", with([](auto& f) { f.v = R"("1")"; }), M},
    {"v_256", with([](auto& f) { f.v = "256"; }), M},
    {"iat_negative", with([](auto& f) { f.iat = "-1"; }), M},
    {"iat_fraction", with([](auto& f) { f.iat = "1.5"; }), M},
    {"exp_over_u64", with([](auto& f) { f.exp = "18446744073709551616"; }), M},
    {"exp_max_u64", with([](auto& f) { f.exp = "18446744073709551615"; }), std::nullopt},
    {"v_2", with([](auto& f) { f.v = "2"; }), M},
    {"sub_upper_case", with([](auto& f) { f.sub = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }), M},
    {"sub_dash_moved", with([](auto& f) { f.sub = "0f8fad5bd-9cb-469f-a165-70867728950e"; }), M},
    {"sub_35_chars", with([](auto& f) { f.sub = "0f8fad5b-d9cb-469f-a165-70867728950"; }), M},
    {"sub_any_version_digit", with([](auto& f) { f.sub = "0f8fad5b-d9cb-f69f-0165-70867728950e"; }),
     std::nullopt},
    {"name_32_bytes", with([](auto& f) { f.name = std::string(32, 'n'); }), std::nullopt},
    {"name_33_bytes", with([](auto& f) { f.name = std::string(33, 'n'); }), M},
    {"name_17_two_byte_chars", with([](auto& f) {
         f.name.clear();
         // 17 characters of two bytes each make 34 bytes, so the limit of 32 counts bytes, not
         // characters.
         for (int i = 0; i < 17; ++i) f.name += "ç";
     }),
     M},
    {"name_empty", with([](auto& f) { f.name = ""; }), M},
    {"iat_equals_exp", with([](auto& f) { f.exp = f.iat; }), std::nullopt},
    {"iat_after_exp", with([](auto& f) { f.iat = "1700003601"; }), M},
    {"exp_long_past", with([](auto& f) {
         f.iat = "0";
         // Still accepted: claims compares iat with exp but does not reject a token for having
         // expired.
         f.exp = "1";
     }),
     std::nullopt},
    {"aud_other_case", audience_in_upper_case(), W},
    {"bad_aud_and_v_2", with([](auto& f) {
         // Cases with two faults pin the order of checks. Malformed here means v was judged before
         // aud.
         f.aud = "someone-else";
         f.v = "2";
     }),
     M},
    {"bad_aud_and_bad_sub", with([](auto& f) {
         f.aud = "someone-else";
         f.sub = "nope";
     }),
     M},
    {"bad_aud_and_long_name", with([](auto& f) {
         f.aud = "someone-else";
         f.name = std::string(40, 'n');
     }),
     M},
    {"bad_aud_and_iat_after_exp", with([](auto& f) {
         f.aud = "someone-else";
         f.iat = "9";
         f.exp = "8";
     }),
     M},
    {"bad_aud_and_bad_dk", with([](auto& f) {
         f.aud = "someone-else";
         // The one pair that expects WrongAudience, because aud is judged before dk.
         f.dk = "short";
     }),
     W},
    {"dk_44_chars", with([](auto& f) { f.dk = std::string(44, 'A'); }), M},
    {"dk_with_padding", with([](auto& f) { f.dk = std::string(42, 'A') + "="; }), M},
    {"dk_left_over_bits", with([](auto& f) { f.dk = std::string(42, 'A') + "B"; }), M},
};

class PayloadTable : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTable, ChecksClaimsInOrder) {
    const auto& json = GetParam().json;
    const auto result = relay::account::claims(bytes_of(json));
    if (GetParam().error) {
        // Must be an ASSERT: it leaves the test before error() is called on a result that holds a
        // value.
        ASSERT_FALSE(result.has_value()) << json;
        EXPECT_EQ(result.error(), *GetParam().error) << json;
    } else {
        EXPECT_TRUE(result.has_value()) << json;
    }
}

INSTANTIATE_TEST_SUITE_P(Account, PayloadTable, testing::ValuesIn(payload_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Account, ClaimsCarryTheTokensFields) {
    const auto key = relay::DeviceKey::generate().public_key();
    PayloadFields f;
    f.dk = relay::account::encode_key(key);
    // The signing key differs from the key in dk, and peek is still expected to return the claims.
    const auto token = velto_test::sign_assertion(relay::DeviceKey::generate(), payload_json(f));
    const auto claims = relay::account::peek(token);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->account, f.sub);
    EXPECT_EQ(claims->name, "Ayşe");
    EXPECT_EQ(claims->device_key, key);
    EXPECT_EQ(claims->issued_at, 1700000000u);
    EXPECT_EQ(claims->expires_at, 1700003600u);
}

struct TextCase {
    const char* name;
    std::string text;
    // False stands for Malformed, the only error this table expects.
    bool readable;
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }
};

// A valid payload whose length is not a multiple of 3, so its text carries left-over bits.
std::string payload_with_tail() {
    // Adds at most two spaces. A remainder of 1 leaves four spare bits in the last character, and
    // is also the length for which padded base64 would end in "==".
    std::string json = payload_json({});
    while (json.size() % 3 != 1) json += ' ';  // trailing white space is allowed
    return json;
}

std::vector<TextCase> token_cases() {
    const std::string payload = b64(payload_with_tail());
    // The all-zero signature counts as readable because peek judges form, not whether the
    // signature verifies.
    return {
        {"valid_zero_signature", payload + "." + zero_signature, true},
        {"no_dot", payload + zero_signature, false},
        {"two_dots", payload + "." + zero_signature + ".", false},
        {"signature_63_bytes", payload + "." + b64(std::string(63, 's')), false},
        {"signature_65_bytes", payload + "." + b64(std::string(65, 's')), false},
        {"payload_with_padding", payload + "==." + zero_signature, false},
        {"payload_left_over_bits", dirty_tail(payload) + "." + zero_signature, false},
        {"signature_left_over_bits", payload + "." + dirty_tail(zero_signature), false},
        {"payload_foreign_char", "+" + payload.substr(1) + "." + zero_signature, false},
        {"empty_payload", "." + zero_signature, false},
        {"trailing_garbage", b64(payload_json({}) + " x") + "." + zero_signature, false},
        {"trailing_white_space", b64(payload_json({}) + " \n\t\r") + "." + zero_signature, true},
        {"top_level_array", b64("[" + payload_json({}) + "]") + "." + zero_signature, false},
    };
}

class TokenTable : public testing::TestWithParam<TextCase> {};

TEST_P(TokenTable, PeeksOnlyWellFormedTokens) {
    const auto result = relay::account::peek(GetParam().text);
    EXPECT_EQ(result.has_value(), GetParam().readable);
    if (!result) {
        EXPECT_EQ(result.error(), AssertionError::Malformed);
    }
}

INSTANTIATE_TEST_SUITE_P(Account, TokenTable, testing::ValuesIn(token_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A token of `size` bytes, valid except perhaps for its length: the padding lives in an
// ignored member so only the size changes.
std::string token_of_size(std::size_t size) {
    // Searches instead of computing the pad, so it doesn't depend on the payload's exact layout.
    // Each extra byte lengthens the token by one or two characters, so some sizes are skipped.
    for (std::size_t pad = 0; pad < 1200; ++pad) {
        PayloadFields f;
        f.extra = R"(,"pad":")" + std::string(pad, 'p') + "\"";
        const std::string token = b64(payload_json(f)) + "." + zero_signature;
        if (token.size() == size) return token;
    }
    // Empty means no pad gave that size; callers assert the size before using the token.
    return {};
}

TEST(Account, LengthLimitIsCheckedBeforeDecoding) {
    // 1024 itself is unreachable for a well-formed token (the payload text would need a length
    // of 1 modulo 4), so the largest readable token is 1023 bytes.
    const auto largest = token_of_size(1023);
    // The dot and signature take 87 characters, leaving 936 for the payload, which is 702 bytes.
    ASSERT_EQ(largest.size(), 1023u);
    EXPECT_TRUE(relay::account::peek(largest).has_value());

    const auto over = token_of_size(1025);
    ASSERT_EQ(over.size(), 1025u);
    EXPECT_EQ(relay::account::peek(over).error(), AssertionError::Malformed);
    // Only the length stands in its way: the same parts split fine when the limit is bypassed.
    const auto dot = over.find('.');
    EXPECT_TRUE(relay::account::base64url_decode(over.substr(0, dot)).has_value());

    const auto split_1024 = relay::account::split(std::string(1024, 'A'));
    EXPECT_EQ(split_1024.error(), AssertionError::Malformed);
}

TEST(Account, SplitAcceptsAnEmptyPayloadPart) {
    // The token table expects peek to refuse this same text, so that refusal comes after
    // splitting.
    const auto parts = relay::account::split("." + zero_signature);
    ASSERT_TRUE(parts.has_value());
    EXPECT_TRUE(parts->payload.empty());
    EXPECT_EQ(parts->signature, (std::array<std::uint8_t, 64>{}));
}

TEST(Account, KeyTextRoundTripsAndIsCanonical) {
    const std::array<std::uint8_t, 32> zero{};
    // 32 bytes are 256 bits, while 43 characters hold 258. The last character therefore has two
    // spare bits, which must be zero.
    EXPECT_EQ(relay::account::encode_key(zero), std::string(43, 'A'));
    EXPECT_EQ(relay::account::decode_key(std::string(43, 'A')), zero);

    const auto key = relay::DeviceKey::generate().public_key();
    const auto text = relay::account::encode_key(key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(relay::account::decode_key(text), key);

    // Covers wrong lengths, padding, a set spare bit ('B'), and '+' and '/', which belong to
    // standard base64 but not to the URL alphabet.
    for (const std::string& bad :
         {std::string(44, 'A'), std::string(42, 'A'), std::string(42, 'A') + "=",
          std::string(42, 'A') + "B", std::string(42, 'A') + "+", std::string(42, 'A') + "/"}) {
        EXPECT_FALSE(relay::account::decode_key(bad).has_value()) << bad;
    }
}

}  // namespace
