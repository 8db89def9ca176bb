// The account state's pure parts: the stored session's reader and writer, the status record, the
// cache's freshness rule, the rejection throttle and the device name. Nothing here touches the
// secret store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/account/domain.hpp"
#include "app/signin/account.hpp"
#include "app/signin/link.hpp"

namespace {

using velto_remote::signin::Account;
using velto_remote::signin::read_stored;
using velto_remote::signin::Stored;
namespace signin = velto_remote::signin;

// Mixes both letter cases, digits, "-" and "_", so a reader that wrongly refused one of these
// kinds would fail the valid rows.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";  // 43 characters

// The version goes in without quotes, so a caller can pass 2, 1.0 or a quoted "1". Extra text
// lands between the token and the closing brace and must bring its own comma. Nothing is escaped.
std::string record(const std::string& v, const std::string& base, const std::string& username,
                   const std::string& token, const std::string& extra = "") {
    return R"({"v":)" + v + R"(,"base":")" + base + R"(","username":")" + username +
           R"(","token":")" + token + "\"" + extra + "}";
}

TEST(StoredSession, TheReaderAcceptsOnlyWholeCheckedRecords) {
    // 44 counts the terminating zero, so the token has 43 characters. The rows with 42 and 44 rely
    // on that length.
    static_assert(sizeof("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9") == 44);
    const std::string base = "https://hesap.example";
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Each refused row breaks one rule. The rows with +, / and = replace a character, so the
    // length stays 43 and the character alone is at fault. 257 would become 1 if it were cut to
    // eight bits. The array form lists the four values in declared order. A repeated member is
    // refused only when it is one the record knows.
    const Case cases[] = {
        {"valid", record("1", base, "ayse", kToken), true},
        {"blanks around", " \n" + record("1", base, "ayse", kToken) + "\t ", true},
        {"extra member", record("1", base, "ayse", kToken, R"(,"x":[1,{"token":2}])"), true},
        {"repeated extra member", record("1", base, "ayse", kToken, R"(,"x":1,"x":2)"), true},
        {"array form", R"([1,")" + base + R"(","ayse",")" + kToken + R"("])", true},
        {"capitals the rule accepts", record("1", base, "Ayse", kToken), true},
        {"any base text", record("1", "ftp://nereye", "ayse", kToken), true},
        {"version 2", record("2", base, "ayse", kToken), false},
        {"version 1.0", record("1.0", base, "ayse", kToken), false},
        {"version as text", record("\"1\"", base, "ayse", kToken), false},
        {"version 257", record("257", base, "ayse", kToken), false},
        {"token of 42", record("1", base, "ayse", kToken.substr(1)), false},
        {"token of 44", record("1", base, "ayse", kToken + "A"), false},
        {"token with +", record("1", base, "ayse", "+" + kToken.substr(1)), false},
        {"token with /", record("1", base, "ayse", "/" + kToken.substr(1)), false},
        {"token with =", record("1", base, "ayse", kToken.substr(1) + "="), false},
        {"user name against the rule", record("1", base, "1ayse", kToken), false},
        {"base not a text", R"({"v":1,"base":5,"username":"ayse","token":")" + kToken + "\"}",
         false},
        {"member missing", R"({"v":1,"username":"ayse","token":")" + kToken + "\"}", false},
        {"repeated token", record("1", base, "ayse", kToken, R"(,"token":")" + kToken + "\""),
         false},
        {"repeated version", record("1", base, "ayse", kToken, R"(,"v":1)"), false},
        {"trailing text", record("1", base, "ayse", kToken) + "x", false},
        {"two records", record("1", base, "ayse", kToken) + record("1", base, "ayse", kToken),
         false},
        {"array of three", R"([1,")" + base + R"(","ayse"])", false},
        {"not JSON", "oturum", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto read = read_stored(c.text);
        EXPECT_EQ(read.has_value(), c.accepted) << c.name;
        // Reads the record only if there is one, so a row that fails the check above does not
        // dereference an empty result. In the row with a nested "token" the outer one must win.
        if (read && c.accepted) {
            EXPECT_EQ(read->token, kToken) << c.name;
            EXPECT_EQ(read->v, 1) << c.name;
        }
    }
    // The stored user name is kept as it was written, not normalised.
    EXPECT_EQ(read_stored(record("1", base, "Ayse", kToken))->username, "Ayse");
}

TEST(StoredSession, IsWrittenCompactInDeclaredOrderAndReadBack) {
    // A port in the base and an underscore with a digit in the name have to survive both
    // directions.
    const Stored stored(1, "https://hesap.example:8443", "ayse_1", kToken);
    const auto text = signin::stored_text(stored);
    // Compared as a whole text, so a blank or a change in member order would fail the test.
    EXPECT_EQ(text, R"({"v":1,"base":"https://hesap.example:8443","username":"ayse_1","token":")" +
                        kToken + R"("})");
    EXPECT_EQ(read_stored(text), stored);
}

TEST(StatusRecord, ShowsTheStoredNameWithTheAccountDomainInKeyOrder) {
    const Stored stored(1, "https://hesap.example", "Ayse", kToken);
    // The JSON library sorts object keys by default, so "address" comes first whatever the order
    // of assignment. The capital in the stored name appears in both members.
    EXPECT_EQ(signin::signed_in(stored).dump(),
              R"({"address":"Ayse@)" + std::string(velto_remote::account::ACCOUNT_DOMAIN) +
                  R"(","signedIn":true,"username":"Ayse"})");
}

TEST(AssertionCache, IsReusedOnlyWithMoreThanFourHoursLeft) {
    // A fixed time passed in as an argument, so the test does not depend on the clock.
    const std::uint64_t now = 1'800'000'000;
    const struct {
        std::uint64_t expires_at;
        bool reused;
    } cases[] = {
        {now + 14401, true}, {now + 14400, false}, {now + 86400, true},
        {now, false},        {now - 1, false},     {0, false},
    };
    for (const auto& c : cases) {
        // The difference is printed unsigned, so a row whose expiry lies in the past shows up in a
        // failure message as a huge number.
        EXPECT_EQ(signin::reusable(c.expires_at, now), c.reused) << c.expires_at - now;
    }
}

TEST(RejectionThrottle, StartsAtMostOneRefreshPerFiveMinutes) {
    Account account(std::nullopt, std::nullopt);
    const auto start = runtime::now();
    // Times are handed to the throttle as arguments, so minutes pass without any waiting.
    const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
    EXPECT_TRUE(signin::note_rejection(account, at(0)));
    EXPECT_FALSE(signin::note_rejection(account, at(200)));
    EXPECT_FALSE(signin::note_rejection(account, at(299)));
    // 301 s after the refresh that started at 0, though just 2 s after the last rejection that was
    // held back.
    EXPECT_TRUE(signin::note_rejection(account, at(301)));
    // Counted from the refresh that started, not from the rejections in between.
    EXPECT_FALSE(signin::note_rejection(account, at(600)));
    EXPECT_TRUE(signin::note_rejection(account, at(601)));
}

TEST(RejectionThrottle, APoisonedMutexStartsNothing) {
    Account account(std::nullopt, std::nullopt);
    try {
        // The exception leaves the block while the guard is held, and this poisons the mutex.
        auto guard = account.last_rejected.acquire();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    // A first rejection would normally start a refresh; with the time of the last one unreadable,
    // the answer is no and nothing is thrown.
    EXPECT_FALSE(signin::note_rejection(account, runtime::now()));
}

TEST(AccountState, StartsLinkedByWhetherASessionWasAccepted) {
    using peer::service::AccountLink;
    const Account with(Stored(1, "https://hesap.example", "ayse", kToken), std::nullopt);
    // Unknown until a first refresh, because a stored session does not yet prove that the server
    // accepts it.
    EXPECT_EQ(with.link.borrow(), AccountLink(AccountLink::Unknown{}));
    const Account without(std::nullopt, std::nullopt);
    EXPECT_EQ(without.link.borrow(), AccountLink(AccountLink::Unlinked{}));
}

TEST(DeviceName, IsCleanedAndFallsBackToTheComputerName) {
    ::setenv("HOSTNAME", "masa-ustu", 1);
    Account account(std::nullopt, std::nullopt);
    // One dereference for the result of taking the lock, one for the guard around the text.
    EXPECT_EQ(**account.device_name.acquire(), "masa-ustu");
    // Runs of blanks become one space and the ends are trimmed. The zero-width space and control
    // characters vanish without leaving a gap. 70 characters are cut to 64. Whatever is empty
    // after that falls back to the computer name.
    const struct {
        std::string typed;
        std::string kept;
    } cases[] = {
        {"  Ofis \t bilgisayarı\n", "Ofis bilgisayarı"},
        {"Ay\u200Bşe", "Ayşe"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {"   ", "masa-ustu"},
        {"\x01\x7f", "masa-ustu"},
        {"", "masa-ustu"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(account.set_device_name(c.typed).has_value());
        EXPECT_EQ(**account.device_name.acquire(), c.kept) << c.typed;
    }
    // A computer name set to nothing leaves the device name empty.
    ::setenv("HOSTNAME", "", 1);
    // The computer name is looked up again on each call, so the new empty value counts here,
    // although the account was built under the old one.
    ASSERT_TRUE(account.set_device_name(" ").has_value());
    EXPECT_EQ(**account.device_name.acquire(), "");
}

TEST(DeviceName, APoisonedMutexAnswersInternalError) {
    Account account(std::nullopt, std::nullopt);
    try {
        // Poisoned in the same way as in the throttle test, this time on the mutex of the device
        // name.
        auto guard = account.device_name.acquire();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    // The failure comes back as an error text for the user, not as an exception.
    const auto set = account.set_device_name("Ofis");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "iç hata");
}

}  // namespace
