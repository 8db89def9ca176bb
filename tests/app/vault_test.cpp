// The secret-store wrapper against the test desktop's gnome-keyring. Test runs share that
// keyring, so every case works on entry names of its own and removes them again.
#include "app/vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/support/keyring.hpp"

namespace {

using velto_remote::vault::message;
using velto_remote::vault::SERVICE;
namespace vault = velto_remote::vault;
namespace secret = session::secret;

// An entry name no other run uses; removed (with every copy) when the test ends.
class Entry {
  public:
    // The process id and a random number keep runs that share the keyring apart, and `what` tells
    // which test an entry belongs to. Nothing is stored yet.
    explicit Entry(std::string_view what) {
        std::random_device random;
        name_ = "test-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-" +
                std::string(what);
    }
    // Clearing matches on the three attributes, so it removes several items at once if there are
    // any. It also runs when a fatal assertion leaves the test early, and its result is ignored
    // because the entry may already be gone.
    ~Entry() { secret_tool({"clear"}); }
    const std::string& name() const { return name_; }

    // secret-tool with the entry's three attributes after `command` (and its options).
    velto_test::RunResult secret_tool(std::vector<std::string> command,
                                      const std::string& input = {},
                                      const std::vector<std::string>& more = {}) const {
        // The order is command and options, then the three attribute pairs, then `more`. For
        // example, {"store", "--label=one"} with {"copy", "1"} becomes: secret-tool store
        // --label=one service ... username ... target default copy 1. The secret to store goes in
        // as `input`, not as an argument.
        std::vector<std::string> argv{"secret-tool"};
        argv.insert(argv.end(), command.begin(), command.end());
        for (const auto& part :
             {std::string("service"), std::string(SERVICE), std::string("username"), name_,
              std::string("target"), std::string("default")}) {
            argv.push_back(part);
        }
        argv.insert(argv.end(), more.begin(), more.end());
        return velto_test::run_program(argv, velto_test::current_environment(), input);
    }

  private:
    std::string name_;
};

void require_session_bus() {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no D-Bus session: run under scripts/with-desktop";
}

// Folds the three outcomes into one string with distinct forms, so one comparison covers them all.
// A stored empty text gives "text: " and a missing entry gives "none"; the two cannot be confused.
std::string text_of(const std::expected<std::optional<vault::SecretText>, vault::VaultError>& r) {
    if (!r) return "error: " + message(r.error());
    if (!*r) return "none";
    return "text: " + std::string((*r)->view());
}

TEST(Vault, WritesReadsReplacesAndDeletesAnEntry) {
    require_session_bus();
    const Entry entry("cycle");
    EXPECT_EQ(text_of(vault::load_secret(entry.name())), "none");

    // Each save replaces the last value; the empty text is a value, not a missing entry.
    for (const std::string value : {"ilk değer {\"a\":1}", "ikinci", ""}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(vault::save_secret(entry.name(), value).has_value());
        EXPECT_EQ(text_of(vault::load_secret(entry.name())), "text: " + value);
    }
    // Other programs find the entry under the three attributes.
    ASSERT_TRUE(vault::save_secret(entry.name(), "görünür").has_value());
    // Reads through a separate program, which shows that the wrapper's attributes are the ones
    // listed in Entry. secret-tool adds a newline only when it writes to a terminal, so the output
    // can be compared exactly.
    const auto looked_up = entry.secret_tool({"lookup"});
    EXPECT_EQ(looked_up.status, 0);
    EXPECT_EQ(looked_up.output, "görünür");

    EXPECT_TRUE(vault::remove(entry.name()).has_value());
    EXPECT_EQ(text_of(vault::load_secret(entry.name())), "none");
    EXPECT_TRUE(vault::remove(entry.name()).has_value()) << "a missing entry counts as deleted";
}

TEST(Vault, KeysAndPasswordsThatCannotBeUsedReadAsNoneAndStay) {
    require_session_bus();
    // A fixed salt makes the key, and so every row built from its hex text, the same in each run.
    const auto key = secret::PasswordKey::derive(*secret::Password::create("dogru-parola"),
                                                 secret::Salt{1, 2, 3});
    const std::string hex = key.to_hex();
    std::string upper = hex;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string stored;
        bool key;       // load gives the key
        bool password;  // load_typed gives the text back
    };
    // The key text is 96 hex digits, which also passes as a typed password. Cutting it to 95
    // spoils only the length, and adding "g" restores the length but with a character that is not
    // a hex digit. The row with the tab is long enough and fails for its control character.
    const std::vector<Case> cases = {
        {hex, true, true},
        {"  " + upper + "\n", true, false},  // white space around: a key, but a control char
        {hex.substr(0, 95), false, true},
        {hex.substr(0, 95) + "g", false, true},
        {"yedi ka", false, false},  // 7 characters
        {"sekiz\tkarakter", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Made inside the loop, so each row starts with a fresh name and is cleared before the
        // next.
        const Entry entry("unusable");
        ASSERT_TRUE(vault::save_secret(entry.name(), c.stored).has_value());

        const auto loaded = vault::load(entry.name());
        // Unusable text must come back as a success holding nothing; an error is kept for failures
        // of the store itself.
        ASSERT_TRUE(loaded.has_value()) << message(loaded.error());
        EXPECT_EQ(loaded->has_value(), c.key);
        if (c.key) {
            // The upper-case, padded row must also give an equal key, so letter case and outer
            // white space do not matter.
            EXPECT_EQ(**loaded, key);
        }

        const auto typed = vault::load_typed(entry.name());
        ASSERT_TRUE(typed.has_value()) << message(typed.error());
        EXPECT_EQ(typed->has_value(), c.password);
        if (c.password) {
            EXPECT_EQ((*typed)->text(), c.stored);
        }

        // Read last, after both loads, to show that neither of them deleted or rewrote the text.
        EXPECT_EQ(text_of(vault::load_secret(entry.name())), "text: " + c.stored)
            << "an unusable value is left in place";
    }
}

TEST(Vault, SavedKeysAndPasswordsComeBackInTheirTextForms) {
    require_session_bus();
    const Entry entry("forms");
    const auto password = *secret::Password::create("Çok gizli parola ü");
    ASSERT_TRUE(vault::save_typed(entry.name(), password).has_value());
    EXPECT_EQ(entry.secret_tool({"lookup"}).output, "Çok gizli parola ü");
    const auto typed = vault::load_typed(entry.name());
    ASSERT_TRUE(typed.has_value() && typed->has_value());
    EXPECT_EQ(**typed, password);

    const auto key = secret::PasswordKey::create(password);
    // The key goes under the same name as the password above and replaces it, so one entry holds
    // one form at a time.
    ASSERT_TRUE(vault::save(entry.name(), key).has_value());
    const auto stored = entry.secret_tool({"lookup"}).output;
    EXPECT_EQ(stored, key.to_hex());
    EXPECT_THAT(stored, ::testing::MatchesRegex("[0-9a-f]{96}"));
    const auto loaded = vault::load(entry.name());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, key);
}

TEST(Vault, ASecretThatIsNotUtf8FailsEveryLoadAndCanBeDeleted) {
    require_session_bus();
    const Entry entry("binary");
    // Stored with secret-tool because the value has to be put there as raw bytes, without passing
    // through the wrapper's text functions.
    ASSERT_EQ(entry.secret_tool({"store", "--label=binary"}, std::string("ab\xff\xfe", 4)).status,
              0);
    const std::string expected = "Anahtar zinciri okunamadı: Data is not UTF-8 encoded";
    EXPECT_EQ(text_of(vault::load_secret(entry.name())), "error: " + expected);
    const auto key = vault::load(entry.name());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(message(key.error()), expected);
    const auto typed = vault::load_typed(entry.name());
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(message(typed.error()), expected);

    // Deleting does not depend on the secret being readable, so a broken entry can still be
    // cleared.
    EXPECT_TRUE(vault::remove(entry.name()).has_value());
    EXPECT_EQ(text_of(vault::load_secret(entry.name())), "none");
}

TEST(Vault, TwoItemsForOneEntryFailEveryOperationAndChangeNothing) {
    require_session_bus();
    const Entry entry("twice");
    // A fourth attribute keeps the store from merging the two items; both carry the three the
    // entry is found by.
    ASSERT_EQ(entry.secret_tool({"store", "--label=one"}, "bir", {"copy", "1"}).status, 0);
    ASSERT_EQ(entry.secret_tool({"store", "--label=two"}, "iki", {"copy", "2"}).status, 0);

    const auto read = vault::load_secret(entry.name());
    ASSERT_FALSE(read.has_value());
    // Checks the kind of error and not just its text, then uses the items it carries to build the
    // expected message, since the store picks their paths.
    const auto* ambiguous = std::get_if<vault::store_error::Ambiguous>(&read.error().cause);
    ASSERT_NE(ambiguous, nullptr) << message(read.error());
    ASSERT_EQ(ambiguous->items.size(), 2u);
    EXPECT_EQ(message(read.error()),
              "Anahtar zinciri okunamadı: Entry is matched by 2 credentials: [" +
                  ambiguous->items[0] + ", " + ambiguous->items[1] + "]");
    EXPECT_THAT(ambiguous->items[0], ::testing::StartsWith("/org/freedesktop/secrets/"));

    // Writing must refuse rather than pick one of the two items. Only the start of the message is
    // compared, because the rest holds paths.
    const auto write = vault::save_secret(entry.name(), "üç");
    ASSERT_FALSE(write.has_value());
    EXPECT_THAT(message(write.error()),
                ::testing::StartsWith("Anahtar zincirine yazılamadı: Entry is matched by 2 "));
    const auto removed = vault::remove(entry.name());
    ASSERT_FALSE(removed.has_value());
    EXPECT_THAT(message(removed.error()),
                ::testing::StartsWith("Anahtar zincirinden silinemedi: Entry is matched by 2 "));

    // The fourth attribute narrows each lookup to one item. Both old texts are still there, so
    // neither the save nor the removal touched either item.
    EXPECT_EQ(entry.secret_tool({"lookup"}, {}, {"copy", "1"}).output, "bir");
    EXPECT_EQ(entry.secret_tool({"lookup"}, {}, {"copy", "2"}).output, "iki");
}

TEST(Vault, ANameTheStoreCannotCarryFailsBeforeReachingIt) {
    // The explicit length is needed: seven characters, the NUL and the x make 9. Without it the
    // string would end at the NUL and become the valid name "viewer-".
    const std::string name("viewer-\0x", 9);
    const auto read = vault::load_secret(name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(message(read.error()),
              "Anahtar zincirine ulaşılamadı: Attribute username is invalid: contains a NUL "
              "character");
    // The save reports the same "could not be reached" text as the load above, not the write text,
    // because the name is checked before any write begins. That is also why this test does not ask
    // for a session bus.
    const auto write = vault::save_secret("viewer-\xff", "x");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(message(write.error()),
              "Anahtar zincirine ulaşılamadı: Attribute username is invalid: not UTF-8 text");
}

}  // namespace
