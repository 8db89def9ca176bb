// The secret store when nothing on the session bus provides it: this process's session bus is
// a private one without a keyring. Every operation fails at its first step with the same text,
// never as a missing entry, and the permanent-password commands keep their state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/password.hpp"
#include "app/unattended.hpp"
#include "app/vault.hpp"
#include "logging/log.hpp"
#include "tests/support/bus_environment.hpp"

namespace {

namespace vault = velto_remote::vault;
namespace secret = session::secret;

// Initialised before main runs, so the private bus is registered before the first test. Nothing
// reads the reference.
[[maybe_unused]] const auto& bus = velto_test::add_bus_environment<velto_test::PrivateBus>();

const std::string kUnreachable =
    "Anahtar zincirine ulaşılamadı: Couldn't access platform secure storage: The name "
    "org.freedesktop.secrets was not provided by any .service files";

// Works for results with and without a value, since only the error is read. An unexpected success
// turns into "success", which never equals the expected text and so shows up in the failure
// output.
template <class T>
std::string error_of(const std::expected<T, vault::VaultError>& result) {
    return result ? "success" : vault::message(result.error());
}

TEST(VaultWithoutSecretService, EveryOperationFailsAtReachingTheStore) {
    // The password and key are valid, so a failing save can only come from the store.
    const auto password = *secret::Password::create("bir parola");
    const auto key = secret::PasswordKey::derive(password, secret::Salt{});
    const std::string name = "viewer-123456789";

    EXPECT_EQ(error_of(vault::load(name)), kUnreachable);
    EXPECT_EQ(error_of(vault::save(name, key)), kUnreachable);
    EXPECT_EQ(error_of(vault::load_typed(name)), kUnreachable);
    EXPECT_EQ(error_of(vault::save_typed(name, password)), kUnreachable);
    EXPECT_EQ(error_of(vault::load_secret(name)), kUnreachable);
    EXPECT_EQ(error_of(vault::save_secret(name, "{}")), kUnreachable);
    EXPECT_EQ(error_of(vault::remove(name)), kUnreachable);
}

TEST(VaultWithoutSecretService, TheStartUpLoadWarnsAndThePasswordCommandsKeepNoKey) {
    // Must exist before the load, or its warning would be missed.
    const logging::Capture log(logging::Filter::fallback());
    const auto unattended = velto_remote::load_unattended();
    EXPECT_FALSE(velto_remote::password_status(*unattended));
    // Fatal, because the lines below index the first entry. A single line also shows that the
    // failure is reported once.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("WARN"));
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("velto_remote"));
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr(kUnreachable));

    // Subscribed after the load and before the commands, so a change seen at the end could only
    // come from them.
    auto watcher = unattended->subscribe();
    const auto set = velto_remote::set_password(*unattended, "yeni parola");
    EXPECT_EQ(set.has_value() ? "success" : set.error(), kUnreachable);
    const auto cleared = velto_remote::clear_password(*unattended);
    EXPECT_EQ(cleared.has_value() ? "success" : cleared.error(), kUnreachable);
    EXPECT_FALSE(velto_remote::password_status(*unattended));
    // The status alone would miss a key that was set and then taken back. The watcher shows that
    // neither failed command published anything.
    EXPECT_FALSE(watcher.has_changed());
}

}  // namespace
