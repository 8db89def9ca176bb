// The test desktop's secret service is really up: an unlocked default
// collection stores a secret, gives it back and deletes it.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

// Static, because callers keep only the pointer. Entries are found by the single attribute "run",
// and the pair with a null name ends the attribute list.
const SecretSchema* test_schema() {
    static const SecretSchema schema = {"com.dorvik.velto.remote.DesktopCheck",
                                        SECRET_SCHEMA_NONE,
                                        {{"run", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Accepts null, as a call can fail without setting an error, for instance when a clear finds
// nothing to remove.
std::string error_text(GError* error) {
    return error ? error->message : "no error";
}

TEST(Keyring, StoresAndReadsBackASecret) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no D-Bus session: run under scripts/with-desktop";
    // Runs may share one keyring; each one works on entries of its own.
    std::random_device random;
    const std::string run = std::to_string(getpid()) + "-" + std::to_string(random());
    // The dotless ı takes two bytes in UTF-8, so the round trip also covers text beyond ASCII.
    const std::string secret = "sır-" + run;

    // GLib expects this to be null when a call begins and sets it only on failure.
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "velto desktop check",
                                   secret.c_str(), nullptr, &error, "run", run.c_str(), nullptr);
    ASSERT_TRUE(stored) << error_text(error);

    const std::unique_ptr<gchar, decltype(&secret_password_free)> found(
        secret_password_lookup_sync(test_schema(), nullptr, &error, "run", run.c_str(), nullptr),
        &secret_password_free);
    // A lookup returns null both when it fails and when nothing matches; testing the error first
    // tells the two apart.
    ASSERT_EQ(error, nullptr) << error_text(error);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found.get()), secret);

    // Removes just this run's entry, since the attribute value is its own, and leaves those of
    // other runs in the shared keyring.
    EXPECT_TRUE(
        secret_password_clear_sync(test_schema(), nullptr, &error, "run", run.c_str(), nullptr))
        << error_text(error);
    const std::unique_ptr<gchar, decltype(&secret_password_free)> gone(
        secret_password_lookup_sync(test_schema(), nullptr, &error, "run", run.c_str(), nullptr),
        &secret_password_free);
    EXPECT_EQ(gone, nullptr);
    if (error != nullptr) {
        g_error_free(error);
    }
}

}  // namespace
