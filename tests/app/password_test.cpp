// The permanent-password commands and the start-up load of the key, against a gnome-keyring
// of this process's own: the entry "unattended-password" has one fixed name, so tests that
// run at the same time must not share a store.
#include "app/password.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/unattended.hpp"
#include "app/vault.hpp"
#include "logging/log.hpp"
#include "tests/app/secret_entries.hpp"
#include "tests/support/bus_environment.hpp"

namespace {

namespace vault = velto_remote::vault;
namespace secret = session::secret;
using velto_remote::Unattended;

// The tests in this program share this one keyring, so each has to start without the entry and
// take away what it leaves there.
const auto& keyring = velto_test::add_bus_environment<velto_test::PrivateKeyring>();

// What the store holds under "unattended-password": its text, "none" or the error.
std::string stored() {
    return velto_test::stored_secret(vault::UNATTENDED_ENTRY);
}

// Gives each test an empty entry, a state without a key and a watcher subscribed before the first
// command, so the test can tell which commands publish a change.
class PasswordCommands : public ::testing::Test {
  protected:
    // Removing an entry that does not exist succeeds too, so this only fails when the store itself
    // does.
    void SetUp() override { ASSERT_TRUE(vault::remove(vault::UNATTENDED_ENTRY).has_value()); }
    void TearDown() override { (void)vault::remove(vault::UNATTENDED_ENTRY); }

    Unattended unattended{std::nullopt};
    // Must stay below `unattended`, because members are initialised in the order of declaration
    // and this one subscribes to it.
    runtime::WatchReceiver<Unattended::Slot> watcher = unattended.subscribe();
};

TEST_F(PasswordCommands, APasswordThatBreaksARuleIsRefusedWithItsSentenceAndChangesNothing) {
    struct Case {
        std::string password;
        std::string text;  // empty: accepted
    };
    // The limits include 8 and 128 and count characters, not bytes: seven "ç" are 14 bytes and
    // refused, eight are accepted. U+0085 takes two bytes in UTF-8, neither of them an ASCII
    // control character, so the control check has to look at whole characters. A newline at the
    // end is refused, not trimmed.
    const std::vector<Case> cases = {
        {"1234567", "Parola en az 8 karakter olmalı."},
        {"ççççççç", "Parola en az 8 karakter olmalı."},  // 14 bytes, 7 characters
        {"", "Parola en az 8 karakter olmalı."},
        {std::string(129, 'a'), "Parola en fazla 128 karakter olabilir."},
        {"sekiz\tkarakter", "Parolada kontrol karakteri olamaz."},
        {"sekiz karakter\n", "Parolada kontrol karakteri olamaz."},
        {"iki\u0085satır parola", "Parolada kontrol karakteri olamaz."},
        {"çççççççç", ""},
        {std::string(128, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        // An accepted case leaves a key behind. Clearing it counts as a change itself, so the
        // watcher must then take the value, or has_changed() would be true before the set under
        // test.
        ASSERT_TRUE(velto_remote::clear_password(unattended).has_value());
        (void)watcher.borrow_and_update();

        const auto set = velto_remote::set_password(unattended, c.password);
        if (c.text.empty()) {
            ASSERT_TRUE(set.has_value()) << set.error();
            EXPECT_TRUE(velto_remote::password_status(unattended));
            EXPECT_TRUE(watcher.has_changed());
        } else {
            ASSERT_FALSE(set.has_value());
            EXPECT_EQ(set.error(), c.text);
            EXPECT_FALSE(velto_remote::password_status(unattended));
            // A refusal must not even publish the old value again, since a watcher would take that
            // for a change.
            EXPECT_FALSE(watcher.has_changed());
            EXPECT_EQ(stored(), "none");
        }
    }
}

TEST_F(PasswordCommands, SetStatusClearAndReenableEachChangeTheWatchedKey) {
    EXPECT_FALSE(velto_remote::password_status(unattended));

    ASSERT_TRUE(velto_remote::set_password(unattended, "ilk parola").has_value());
    EXPECT_TRUE(velto_remote::password_status(unattended));
    ASSERT_TRUE(watcher.has_changed());
    // Taking the value also marks it as seen, so the next has_changed() speaks only of the command
    // that follows.
    const auto first = watcher.borrow_and_update();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(stored(), first->to_hex());
    EXPECT_EQ(*first,
              secret::PasswordKey::derive(*secret::Password::create("ilk parola"), first->salt));

    // The same password again: a new salt, so a new key, and the store holds the newest.
    ASSERT_TRUE(velto_remote::set_password(unattended, "ilk parola").has_value());
    ASSERT_TRUE(watcher.has_changed());
    const auto second = watcher.borrow_and_update();
    ASSERT_TRUE(second.has_value());
    // Different salts make the two keys differ although the password is the same, so the store's
    // text shows which set wrote it.
    EXPECT_NE(second->salt, first->salt);
    EXPECT_EQ(stored(), second->to_hex());

    // has_changed() reports that something was published, not that the value differs; that is how
    // a re-enable reaches the watchers with the same key.
    velto_remote::reenable_password(unattended);
    EXPECT_TRUE(watcher.has_changed()) << "a re-enable counts as a change";
    EXPECT_EQ(watcher.borrow_and_update(), second) << "and keeps the key";
    EXPECT_EQ(stored(), second->to_hex());

    ASSERT_TRUE(velto_remote::clear_password(unattended).has_value());
    EXPECT_FALSE(velto_remote::password_status(unattended));
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_EQ(watcher.borrow_and_update(), std::nullopt);
    EXPECT_EQ(stored(), "none");

    // Clearing and re-enabling with nothing set succeed and still count as changes.
    ASSERT_TRUE(velto_remote::clear_password(unattended).has_value());
    EXPECT_TRUE(watcher.has_changed());
    (void)watcher.borrow_and_update();
    velto_remote::reenable_password(unattended);
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_FALSE(velto_remote::password_status(unattended));
}

TEST_F(PasswordCommands, AStoreThatRefusesTheChangeLeavesTheKeyAsItWas) {
    ASSERT_TRUE(velto_remote::set_password(unattended, "eski parola").has_value());
    // Marks the first set as seen, so that the has_changed() check at the end covers both failing
    // commands.
    const auto before = watcher.borrow_and_update();

    // A second item for the same entry makes every write and delete of it fail.
    ASSERT_NO_FATAL_FAILURE(velto_test::add_duplicate(keyring.bus(), vault::UNATTENDED_ENTRY));

    const auto set = velto_remote::set_password(unattended, "yeni parola");
    ASSERT_FALSE(set.has_value());
    // The 2 are the item written by the first set and the duplicate. Only the start is compared,
    // because the rest of the sentence comes from below the vault.
    EXPECT_THAT(set.error(),
                ::testing::StartsWith("Anahtar zincirine yazılamadı: Entry is matched by 2 "));
    const auto cleared = velto_remote::clear_password(unattended);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_THAT(cleared.error(),
                ::testing::StartsWith("Anahtar zincirinden silinemedi: Entry is matched by 2 "));

    // The program and the store must not drift apart: when the store refuses, the old key stays in
    // force and the watchers hear nothing.
    EXPECT_TRUE(velto_remote::password_status(unattended));
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_EQ(watcher.borrow(), before);

    // vault::remove fails while the entry is doubled and TearDown ignores that, so both items have
    // to go here or the next test would find them.
    velto_test::clear_entry(keyring.bus(), vault::UNATTENDED_ENTRY);
}

TEST(LoadUnattended, AStoredKeyIsLoadedAndAnythingElseIsNoKeySilently) {
    const auto key =
        secret::PasswordKey::derive(*secret::Password::create("kayıtlı parola"), secret::Salt{9});
    struct Case {
        std::optional<std::string> stored;  // none: no entry
        bool loaded;
    };
    // Dropping the first digit leaves valid hex that is one digit short, which must count as no
    // key just like plain text.
    const std::vector<Case> cases = {
        {key.to_hex(), true},
        {std::nullopt, false},
        {key.to_hex().substr(1), false},
        {"parola", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(no entry)"));
        // The case without an entry relies on this, since the case before it has stored one.
        ASSERT_TRUE(vault::remove(vault::UNATTENDED_ENTRY).has_value());
        if (c.stored) {
            ASSERT_TRUE(vault::save_secret(vault::UNATTENDED_ENTRY, *c.stored).has_value());
        }
        // Has to exist before the load, so that a line logged during it is caught.
        const logging::Capture log(logging::Filter::fallback());
        const auto unattended = velto_remote::load_unattended();
        EXPECT_EQ(velto_remote::password_status(*unattended), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(unattended->current(), key);
        }
        // Holds for the unusable texts as well: they are passed over without a warning.
        EXPECT_THAT(log.lines(), ::testing::IsEmpty());
    }
    // This test does not use the fixture, so no TearDown removes the last case's entry.
    ASSERT_TRUE(vault::remove(vault::UNATTENDED_ENTRY).has_value());
}

}  // namespace
