// The permanent-password commands as the page calls them, in the program started with a
// secret store of its own: the set-up step loads the stored key, the four commands change it,
// and a store that cannot be reached leaves the program running without a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session/secret.hpp"
#include "tests/app/page_harness.hpp"
#include "tests/support/keyring.hpp"

namespace {

using nlohmann::json;
using velto_test::PageHarness;
namespace secret = session::secret;

// The shapes of a reply: a result sits under "ok", null for a command that has nothing to return,
// while error() below puts its sentence under "err".
const json kNull = {{"ok", nullptr}};
const json kTrue = {{"ok", true}};
const json kFalse = {{"ok", false}};

json error(const std::string& text) {
    return {{"err", text}};
}

// secret-tool on the "unattended-password" entry of `bus`.
velto_test::RunResult entry(const velto_test::PrivateBus& bus, const std::string& command,
                            const std::string& input = {}) {
    // The attributes after the command are the same for each call, so store and lookup meet the
    // same entry. The store command reads the secret from standard input, which is what `input` is
    // for; lookup prints it to standard output.
    std::vector<std::string> argv{"secret-tool", command};
    // secret-tool demands a label when it stores; the label plays no part in finding the entry.
    if (command == "store") argv.push_back("--label=velto");
    for (const char* part : {"service", "com.dorvik.velto.remote", "username",
                             "unattended-password", "target", "default"}) {
        argv.emplace_back(part);
    }
    return velto_test::run_program(argv, bus.environment(), input);
}

// The program's warnings about the permanent-password key (target velto_remote).
std::vector<std::string> warnings(PageHarness& page) {
    std::vector<std::string> out;
    for (const auto& line : page.process().lines()) {
        if (line.find("WARN") != std::string::npos) out.push_back(line);
    }
    return out;
}

TEST(PasswordPage, SetStatusReenableAndClearChangeTheStoredKey) {
    // Declared before the page so that it is destroyed after it: the program keeps its secret
    // store for as long as it runs.
    const velto_test::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    PageHarness page({}, keyring.environment({"NO_COLOR=1"}));
    ASSERT_TRUE(page.ready()) << page.process().errors();

    // An argument the command does not know is ignored, and a fresh keyring means no password.
    EXPECT_EQ(page.invoke("password_status", {{"extra", 1}}), kFalse);
    struct Refused {
        json args;
        std::string text;
    };
    // The first three break a rule for passwords: 7 characters is one too few, 129 one too many.
    // The last two fail earlier, while the arguments are read; 12345678 has eight digits, so it is
    // its type that is refused, not its length.
    const std::vector<Refused> refused = {
        {{{"password", "1234567"}}, "Parola en az 8 karakter olmalı."},
        {{{"password", std::string(129, 'x')}}, "Parola en fazla 128 karakter olabilir."},
        {{{"password", "sekiz\nkarakter"}}, "Parolada kontrol karakteri olamaz."},
        {json::object(), "command set_password: missing argument \"password\""},
        {{{"password", 12345678}},
         "command set_password: invalid argument \"password\": expected a string"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(page.invoke("set_password", r.args), error(r.text)) << r.args.dump();
    }
    // Checked once after all the refusals: none of them may have set a key in the program or
    // written an entry.
    EXPECT_EQ(page.invoke("password_status"), kFalse);
    EXPECT_EQ(entry(keyring, "lookup").output, "");

    EXPECT_EQ(page.invoke("set_password", {{"password", "kalıcı parola"}}), kNull);
    EXPECT_EQ(page.invoke("password_status"), kTrue);
    const std::string stored = entry(keyring, "lookup").output;
    const auto key = secret::PasswordKey::from_hex(stored);
    ASSERT_TRUE(key.has_value()) << stored;
    // The salt differs from one set to the next, so no fixed key can be expected. The stored text
    // carries its salt, and deriving again with that salt must give the same key.
    EXPECT_EQ(*key,
              secret::PasswordKey::derive(*secret::Password::create("kalıcı parola"), key->salt));

    EXPECT_EQ(page.invoke("reenable_password"), kNull);
    EXPECT_EQ(page.invoke("password_status"), kTrue);
    // Setting the password again would have changed the salt and so the text; an identical text
    // shows that re-enabling does not write a new key.
    EXPECT_EQ(entry(keyring, "lookup").output, stored);

    EXPECT_EQ(page.invoke("clear_password"), kNull);
    EXPECT_EQ(page.invoke("password_status"), kFalse);
    // The exit status tells a missing entry from one with an empty secret, which the output alone
    // would not.
    EXPECT_EQ(entry(keyring, "lookup").status, 1) << "the entry is gone";
    EXPECT_EQ(page.invoke("clear_password"), kNull) << "nothing to clear is fine";
    // Re-enabling succeeds without a key, but must not bring back the one just cleared.
    EXPECT_EQ(page.invoke("reenable_password"), kNull);
    EXPECT_EQ(page.invoke("password_status"), kFalse);
    EXPECT_THAT(warnings(page), ::testing::IsEmpty());
}

TEST(PasswordPage, TheStartUpLoadsAStoredKeyAndTakesAnythingElseAsNoneSilently) {
    // A fixed salt makes the key's text known before the program starts.
    const auto key =
        secret::PasswordKey::derive(*secret::Password::create("önceki parola"), secret::Salt{7});
    struct Case {
        std::string stored;
        json status;
    };
    // Only the whole text of a key counts: the same hex digits cut to 95 are as good as none, and
    // so is text that is not hex.
    const std::vector<Case> cases = {
        {key.to_hex(), kTrue},
        {key.to_hex().substr(0, 95), kFalse},
        {"bu bir anahtar değil", kFalse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const velto_test::PrivateKeyring keyring;
        ASSERT_TRUE(keyring.ready()) << keyring.failure();
        // The entry has to exist before the page starts the program, since the key is loaded
        // during start-up.
        ASSERT_EQ(entry(keyring, "store", c.stored).status, 0);
        PageHarness page({}, keyring.environment({"NO_COLOR=1"}));
        ASSERT_TRUE(page.ready()) << page.process().errors();
        EXPECT_EQ(page.invoke("password_status"), c.status);
        EXPECT_THAT(warnings(page), ::testing::IsEmpty());
        // Text that is no key is neither deleted nor overwritten by loading it.
        EXPECT_EQ(entry(keyring, "lookup").output, c.stored) << "the entry is left as it was";
    }
}

TEST(PasswordPage, WithoutASecretStoreTheProgramStartsWarnsAndHasNoPassword) {
    // This bus has no secret service on it, so each access to the store fails with the bus's own
    // error, quoted in the text below.
    const velto_test::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.failure();
    PageHarness page({}, bus.environment({"NO_COLOR=1"}));
    ASSERT_TRUE(page.ready()) << page.process().errors();

    const std::string unreachable =
        "Anahtar zincirine ulaşılamadı: Couldn't access platform secure storage: The name "
        "org.freedesktop.secrets was not provided by any .service files";
    // The status is a plain no rather than an error, even though the store could not be read.
    EXPECT_EQ(page.invoke("password_status"), kFalse);
    const auto warned = warnings(page);
    EXPECT_THAT(warned, ::testing::Contains(::testing::AllOf(::testing::HasSubstr("velto_remote"),
                                                             ::testing::HasSubstr(unreachable))))
        << ::testing::PrintToString(page.process().lines());
    EXPECT_EQ(page.invoke("set_password", {{"password", "kalıcı parola"}}), error(unreachable));
    EXPECT_EQ(page.invoke("clear_password"), error(unreachable));
    // The failed set must not leave a key that exists only in memory.
    EXPECT_EQ(page.invoke("password_status"), kFalse);
}

}  // namespace
