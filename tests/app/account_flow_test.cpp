// The account commands over the real window, page bridge, set-up step and dispatcher, with a
// keyring of the program's own, the account-server double on plain loopback http and the
// loopback relay with the account-server key: sign-up, status, the account's computers, the
// device name, sign-out without the server, and a sign-out the secret store refuses.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/account/domain.hpp"
#include "app/account/error.hpp"
#include "app/account/explain.hpp"
#include "proto/id.hpp"
#include "relay/account.hpp"
#include "relay/client.hpp"
#include "runtime/runtime.hpp"
#include "tests/app/page_harness.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using nlohmann::json;
namespace account = velto_remote::account;

const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kPassword = "on beş karakterli parola";
constexpr std::array<std::uint8_t, 32> kServerSeed = {
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr std::array<std::uint8_t, 32> kOtherDeviceSeed = {
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::string domain() {
    return std::string(account::ACCOUNT_DOMAIN);
}

json issued(const std::string& name) {
    return {
        {"account", {{"username", name}, {"address", name + "@" + domain()}, {"state", "active"}}},
        {"token", kToken}};
}

json signed_in(const std::string& name) {
    return {{"address", name + "@" + domain()}, {"signedIn", true}, {"username", name}};
}

// A double that signs up "ayse" and hands out assertions for her token.
velto_test::AccountServer serving_ayse() {
    auto server = velto_test::AccountServer::start({.host = "127.0.0.1", .tls = false});
    server.script("POST", "/api/app/accounts", velto_test::json_answer(200, issued("ayse")));
    server.script("POST", "/api/app/sessions", velto_test::json_answer(200, issued("ayse")));
    server.script("POST", "/api/app/remote-assertion",
                  velto_test::assertion_endpoint(kServerSeed, {{"tokens", {kToken}}}));
    return server;
}

bool logged(velto_test::PageHarness& page, const std::string& text) {
    for (const auto& line : page.process().lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(AccountFlow, SignUpListSignOutWithoutTheServerAndASignOutTheStoreRefuses) {
    const velto_test::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    std::optional<velto_test::AccountServer> server = serving_ayse();
    const velto_test::TestRelay relay(
        runtime::executor(),
        {.account_server = relay::DeviceKey::from_seed(kServerSeed).public_key()});
    velto_test::PageHarness page(
        {}, keyring.environment({"NO_COLOR=1", "HOSTNAME=masa", "VELTO_LOG=info"}));
    ASSERT_TRUE(page.ready()) << page.process().errors();

    EXPECT_EQ(page.invoke("account_status"), (json{{"ok", {{"signedIn", false}}}}));
    EXPECT_EQ(page.invoke("account_devices", {{"relay", relay.address()}}),
              (json{{"err", "Önce giriş yapın."}}));

    // Sign-up; the address comes from the stored session.
    EXPECT_EQ(page.invoke("account_sign_up", {{"base", server->base()},
                                              {"username", " Ayse@" + domain()},
                                              {"password", kPassword},
                                              {"acknowledge", true}}),
              (json{{"ok", signed_in("ayse")}}));
    server->script("GET", "/api/app/session",
                   velto_test::json_answer(200, {{"account", issued("ayse")["account"]}}));
    EXPECT_EQ(page.invoke("account_status"), (json{{"ok", signed_in("ayse")}}));

    // A second computer of the account, online at the relay under a name that looks like markup.
    const auto other = relay::DeviceKey::from_seed(kOtherDeviceSeed);
    velto_test::PayloadFields fields;
    fields.dk = relay::account::encode_key(other.public_key());
    fields.iat = "1800000000";
    fields.exp = "4000000000";
    const std::string hostile = "<b>İkinci</b>";
    auto registered = velto_test::run_blocking(relay::client::register_v2(
        relay.address(), other,
        proto::messages::AccountClaim{
            velto_test::sign_assertion(relay::DeviceKey::from_seed(kServerSeed),
                                       velto_test::payload_json(fields)),
            hostile}));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    const auto other_id = relay.id_for(other.public_key());
    EXPECT_EQ(page.invoke("account_devices", {{"relay", relay.address()}}),
              (json{{"ok", json::array({{{"display", proto::id::format_id(other_id)},
                                         {"id", other_id},
                                         {"name", hostile},
                                         {"online", true}}})}}));

    // The device name while not sharing asks nobody.
    const auto requests = server->requests().size();
    EXPECT_EQ(page.invoke("set_device_name", {{"name", "Salon"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(server->requests().size(), requests);

    // Sign-out with the server gone: signed out here, and only an info line says so.
    const std::string base = server->base();
    server.reset();
    EXPECT_EQ(page.invoke("account_sign_out"), (json{{"ok", nullptr}}));
    EXPECT_TRUE(page.process().wait_line([](const std::string& line) {
        return line.find("server-side sign-out failed: ") != std::string::npos;
    }));
    EXPECT_TRUE(
        logged(page, "server-side sign-out failed: " + account::explain(account::Transport{})));
    EXPECT_FALSE(logged(page, kToken));
    EXPECT_EQ(page.invoke("account_status"), (json{{"ok", {{"signedIn", false}}}}));

    // Signed in again, then a secret store that refuses the delete: the error, and the status
    // the page shows next is the one this computer is in.
    server.emplace(serving_ayse());
    EXPECT_EQ(
        page.invoke("account_sign_in",
                    {{"base", server->base()}, {"username", "ayse"}, {"password", kPassword}}),
        (json{{"ok", signed_in("ayse")}}));
    const auto copy = velto_test::run_program(
        {"secret-tool", "store", "--label=copy", "service", "com.dorvik.velto.remote", "username",
         "duvezizod-session", "target", "default", "copy", "2"},
        keyring.environment(), "kopya");
    ASSERT_EQ(copy.status, 0) << copy.output;
    const auto refused = page.invoke("account_sign_out");
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with("Anahtar zincirinden silinemedi: "))
        << refused.dump();
    EXPECT_EQ(page.invoke("account_status"), (json{{"ok", {{"signedIn", false}}}}));
}

}  // namespace
