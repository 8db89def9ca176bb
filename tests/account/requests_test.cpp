// The local rules, the request bodies and the answer checks of the account requests.
#include "app/account/requests.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/account/domain.hpp"
#include "relay/account.hpp"
#include "tests/support/assertion.hpp"

namespace velto_remote::account {
namespace {

using nlohmann::json;

// Held as a std::string so that the tables can join it with literals using +.
const std::string DOMAIN(ACCOUNT_DOMAIN);
// Exactly 43 characters, the one length parse_issued accepts.
const std::string TOKEN(43, 'A');

TEST(Username, Rule) {
    struct Case {
        std::string typed;
        std::optional<std::string> normal;  // none: the rule text
    };
    // Outer blanks go, letters become lower case and the service's own "@" domain is removed
    // before the rule is applied. The length limits are inclusive: "a_1" with 3 and 32 letters
    // pass, "al" and 33 letters fail. A name must start with a letter, and "ş" is not in the
    // permitted a–z. With the domain alone nothing is left of the name, so it fails too.
    const std::vector<Case> cases{
        {"  Alice\t", "alice"},
        {"alice@" + DOMAIN, "alice"},
        {" ALICE@" + DOMAIN + " ", "alice"},
        {"alice@" + std::string("VELTO.EXAMPLE"), std::nullopt},
        {"al", std::nullopt},
        {"a_1", "a_1"},
        {std::string(32, 'a'), std::string(32, 'a')},
        {std::string(33, 'a'), std::nullopt},
        {"al.ice", std::nullopt},
        {"al-ice", std::nullopt},
        {"1alice", std::nullopt},
        {"_alice", std::nullopt},
        {"ayşe", std::nullopt},
        {"", std::nullopt},
        {"@" + DOMAIN, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto result = username(c.typed);
        if (c.normal) {
            EXPECT_EQ(result, *c.normal);
        } else {
            // Each refusal gives the same text, whichever part of the rule was broken.
            EXPECT_EQ(result, std::unexpected(std::string(USERNAME_RULE)));
        }
    }
}

TEST(Password, CountsCharactersAsTyped) {
    // Needed because std::string's fill constructor repeats a single char, while "ş" takes two
    // bytes in UTF-8 and the emoji four.
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Counts code points, not bytes: 14 times "ş" is 28 bytes but still too short, and 128 emoji
    // are 512 bytes yet accepted. Blanks count and are not trimmed, so 13 letters between two
    // blanks make 15.
    const std::vector<std::pair<std::string, bool>> cases{
        {std::string(14, 'x'), false},
        {std::string(15, 'x'), true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {" " + std::string(13, 'x') + " ", true},
        {repeat("ş", 14), false},
        {repeat("😀", 128), true},
        {repeat("😀", 129), false},
    };
    // The same sentence that explain gives for a 400 with "invalid_password", so the local check
    // and the server's refusal read alike.
    EXPECT_EQ(password_rule_text(), "Hesap parolası 15–128 karakter olmalı.");
    for (const auto& [typed, valid] : cases) {
        SCOPED_TRACE(typed);
        const auto result = password(typed);
        EXPECT_EQ(result.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(result.error(), password_rule_text());
        }
    }
}

// The version replaces the upper half of byte 6 with 4, and the variant sets the top two bits of
// byte 8 to 10; the other bits stay as given.
TEST(RequestId, SetsVersionAndVariantBits) {
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    std::array<std::uint8_t, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(request_id(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(request_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // Byte 6 goes from 06 to 46 and byte 8 from 08 to 88; the remaining bytes show that their
    // order is kept.
    EXPECT_EQ(request_id(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
    // Without given bytes the id is new each time, so separate sign-ups do not share one.
    EXPECT_NE(new_request_id(), new_request_id());
}

TEST(Bodies, CompactWithMembersInByteOrder) {
    struct Case {
        json body;
        std::string text;
    };
    std::array<std::uint8_t, 32> key{};
    key[0] = 0xFB;
    // The device name is tidied: outer blanks go and the tab becomes a space. If nothing visible
    // is left, as with a zero-width space and a soft hyphen, the member is omitted instead of sent
    // empty. The password is passed on as typed, with just JSON escaping.
    const std::vector<Case> cases{
        {sign_in_body("alice", "pa\"ss wörd", "  Ayşe's\tPC "),
         R"({"client":"remote","device":"Ayşe's PC","password":"pa\"ss wörd","username":"alice"})"},
        {sign_in_body("alice", "p", ""),
         R"({"client":"remote","password":"p","username":"alice"})"},
        {sign_in_body("alice", "p", "\u200b\u00ad \t"),
         R"({"client":"remote","password":"p","username":"alice"})"},
        {sign_up_body("bob", "pw", "00000000-0000-4000-8000-000000000000"),
         R"({"acknowledgePending":true,"client":"remote","password":"pw",)"
         R"("requestId":"00000000-0000-4000-8000-000000000000","username":"bob"})"},
        {assertion_body(key), R"({"deviceKey":")" + relay::account::encode_key(key) + R"("})"},
    };
    // dump() without arguments adds no blanks and leaves non-ASCII letters as UTF-8.
    for (const auto& c : cases) EXPECT_EQ(c.body.dump(), c.text);
}

// The address is built from the name, so a name such as "Bob" breaks the user name rule while its
// address still agrees with it.
json account(std::string name) {
    return {{"username", name}, {"address", name + "@" + DOMAIN}, {"state", "active"}};
}

TEST(ParseIssued, ChecksEveryMember) {
    const Issued good{{"alice", "alice@" + DOMAIN, "active"}, TOKEN};
    struct Case {
        std::string name;
        json value;
        bool accepted;
    };
    const std::string good_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
    // An answer may be an object, where unknown members are ignored, or an array by position,
    // where the length must fit exactly. A token of 42 characters plus "+", "/" or "=" has the
    // right length and fails on that character alone. Names are checked, not tidied: "Alice" and "
    // alice", which username() would correct when typed, are refused here. The address must match
    // the name and the domain exactly.
    const std::vector<Case> cases{
        {"object", {{"account", account("alice")}, {"token", TOKEN}}, true},
        {"extra members", {{"account", account("alice")}, {"token", TOKEN}, {"x", {1, 2}}}, true},
        {"array form", json::array({account("alice"), TOKEN}), true},
        {"nested array form",
         json::array({json::array({"alice", "alice@" + DOMAIN, "active"}), TOKEN}), true},
        {"array too long", json::array({account("alice"), TOKEN, 1}), false},
        {"array too short", json::array({account("alice")}), false},
        {"no token", {{"account", account("alice")}}, false},
        {"token not a string", {{"account", account("alice")}, {"token", 5}}, false},
        {"token of 42", {{"account", account("alice")}, {"token", std::string(42, 'A')}}, false},
        {"token of 44", {{"account", account("alice")}, {"token", std::string(44, 'A')}}, false},
        {"token with +",
         {{"account", account("alice")}, {"token", std::string(42, 'A') + "+"}},
         false},
        {"token with /",
         {{"account", account("alice")}, {"token", std::string(42, 'A') + "/"}},
         false},
        {"token with =",
         {{"account", account("alice")}, {"token", std::string(42, 'A') + "="}},
         false},
        {"no state",
         {{"account", {{"username", "alice"}, {"address", "alice@" + DOMAIN}}}, {"token", TOKEN}},
         false},
        {"state not a string",
         {{"account", {{"username", "alice"}, {"address", "alice@" + DOMAIN}, {"state", 1}}},
          {"token", TOKEN}},
         false},
        {"upper-case user name",
         {{"account", {{"username", "Alice"}, {"address", "Alice@" + DOMAIN}, {"state", "active"}}},
          {"token", TOKEN}},
         false},
        {"address in other case",
         {{"account", {{"username", "alice"}, {"address", "Alice@" + DOMAIN}, {"state", "active"}}},
          {"token", TOKEN}},
         false},
        {"address at another domain",
         {{"account", {{"username", "alice"}, {"address", "alice@example.org"}, {"state", "a"}}},
          {"token", TOKEN}},
         false},
        {"user name with blanks",
         {{"account", {{"username", " alice"}, {"address", " alice@" + DOMAIN}, {"state", "a"}}},
          {"token", TOKEN}},
         false},
        {"account a string", {{"account", "alice"}, {"token", TOKEN}}, false},
        {"a string", "alice", false},
        {"a number", 1, false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse_issued(c.value);
        if (c.accepted) {
            // The accepted forms all describe the same account and token, so one expected value
            // serves them.
            EXPECT_EQ(result, good);
        } else {
            // The caller is not told which member was wrong; each refusal is the same Unexpected.
            EXPECT_EQ(result, std::unexpected(AccountError{Unexpected{}}));
        }
    }
    // Every character of the token alphabet passes.
    const auto whole = parse_issued(json{{"account", account("alice")}, {"token", good_token}});
    // Fatal, because the next line reads through the result.
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->token, good_token);
}

TEST(ParseIssued, RepeatedMemberCountsWithItsLastValue) {
    const auto account_text = account("alice").dump();
    // Has to be parsed from text, since a json object built in code cannot hold a key twice. The
    // parser overwrites "short" with the later token, so parse_issued sees just the good one.
    const auto last_good = json::parse(R"({"token":"short","account":)" + account_text +
                                       R"(,"token":")" + TOKEN + R"("})");
    EXPECT_TRUE(parse_issued(last_good).has_value());
    // The same two tokens in reverse order: a good first value does not rescue a bad last one.
    const auto last_bad = json::parse(R"({"token":")" + TOKEN + R"(","account":)" + account_text +
                                      R"(,"token":"short"})");
    EXPECT_FALSE(parse_issued(last_bad).has_value());
}

TEST(ParseSession, NeedsAValueWithACheckedAccount) {
    // No value is what a 204 leaves behind, and a session without an account is of no use to the
    // caller.
    EXPECT_EQ(parse_session(std::nullopt), std::unexpected(AccountError{Unexpected{}}));
    EXPECT_EQ(parse_session(json{{"account", account("bob")}}),
              (PublicAccount{"bob", "bob@" + DOMAIN, "active"}));
    // The array form has one element here, as a session answer carries no token.
    EXPECT_EQ(parse_session(json::array({account("bob")})),
              (PublicAccount{"bob", "bob@" + DOMAIN, "active"}));
    // The account goes through the same name check as in an issued answer.
    EXPECT_FALSE(parse_session(json{{"account", account("Bob")}}).has_value());
    EXPECT_FALSE(parse_session(json::object()).has_value());
}

TEST(ParseAssertion, AcceptsOnlyReadableClaimsForThisDevice) {
    const auto server_key = relay::DeviceKey::generate();
    const auto device = relay::DeviceKey::generate();
    const auto other = relay::DeviceKey::generate();
    // Signs otherwise equal payloads with one server key, so the dk claim is what separates an
    // accepted assertion from a refused one.
    const auto issued_for = [&](const relay::DeviceKey& key) {
        velto_test::PayloadFields fields;
        fields.dk = relay::account::encode_key(key.public_key());
        return velto_test::sign_assertion(server_key, velto_test::payload_json(fields));
    };
    const auto mine = issued_for(device);
    const auto key = device.public_key();

    const auto accepted = parse_assertion(json{{"assertion", mine}}, key);
    // The token is kept as received, and the number is the expiry read from its payload.
    EXPECT_EQ(accepted, (Assertion{mine, 1700003600}));
    EXPECT_EQ(parse_assertion(json::array({mine}), key), (Assertion{mine, 1700003600}));

    // The first case is a well-formed assertion that names another device, so it fails on the key
    // comparison alone. The last has the right token under the wrong member name.
    const std::vector<std::pair<std::string, json>> refused{
        {"another device's key", json{{"assertion", issued_for(other)}}},
        {"not a token", json{{"assertion", "abc.def"}}},
        {"not a string", json{{"assertion", 1}}},
        {"missing", json{{"token", mine}}},
    };
    for (const auto& [name, value] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse_assertion(value, key), std::unexpected(AccountError{Unexpected{}}));
    }
}

}  // namespace
}  // namespace velto_remote::account
