// The account's page commands against a keyring of this process's own, the HTTPS account-server
// double and the loopback relay with the account-server key: each command's outcomes, from the
// local rules that send nothing to the server's answers and the relay's refusals.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/account/domain.hpp"
#include "app/account/explain.hpp"
#include "app/account/requests.hpp"
#include "app/device_key.hpp"
#include "app/signin/account.hpp"
#include "app/signin/commands.hpp"
#include "app/vault.hpp"
#include "logging/log.hpp"
#include "proto/id.hpp"
#include "proto/messages.hpp"
#include "relay/account.hpp"
#include "relay/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shell/core.hpp"
#include "tests/app/secret_entries.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/bus_environment.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"

namespace {

namespace account = velto_remote::account;
namespace signin = velto_remote::signin;
namespace vault = velto_remote::vault;
using nlohmann::json;
using proto::messages::RelayErrorCode;
using relay::client::ClientError;
using velto_test::run_blocking;

// One keyring serves all the tests here, so an entry left behind by one test would be loaded by
// the next; SetUp clears it for that reason.
const auto& keyring = velto_test::add_bus_environment<velto_test::PrivateKeyring>();

// The one token the double issues. Tests look for it in the stored entry and the bearer header,
// and check that it is absent from the log.
const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kPassword = "  on beş karakter parola  ";  // blanks at both ends are kept
// Both sides of the trust come from this seed: assertion_for signs with the key, and the relay
// fixture is given its public half. If the two used different seeds, the relay would refuse the
// assertions.
constexpr std::array<std::uint8_t, 32> kServerSeed = {
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr std::array<std::uint8_t, 32> kOtherDeviceSeed = {
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::string domain() {
    return std::string(account::ACCOUNT_DOMAIN);
}

// The address must be the user name followed by the account domain. Cases that break this relation
// write their record by hand and expect it to be turned down.
json account_record(const std::string& name) {
    return {{"username", name}, {"address", name + "@" + domain()}, {"state", "active"}};
}

// The same success answer serves sign-in and sign-up: the account record plus the token that is
// then stored.
json issued(const std::string& name) {
    return {{"account", account_record(name)}, {"token", kToken}};
}

// Reads the keyring itself, not the account in memory, and gives "none" when there is no entry.
// Tests check both places because they can differ after a failed delete.
std::string entry() {
    return velto_test::stored_secret(vault::SESSION_ENTRY);
}

// Makes every write and delete of the session entry fail: a second item with its attributes.
void duplicate_entry() {
    velto_test::add_duplicate(keyring.bus(), vault::SESSION_ENTRY);
}

// An assertion for `key` in the account "ayse", valid far into the future, signed with the
// account-server key the relay trusts.
std::string assertion_for(const relay::DeviceKey& key) {
    velto_test::PayloadFields fields;
    fields.name = "ayse";
    // The assertion carries the public key of one device, so this computer and the second one each
    // need an assertion of their own.
    fields.dk = relay::account::encode_key(key.public_key());
    fields.iat = "1800000000";
    fields.exp = "4000000000";
    return velto_test::sign_assertion(relay::DeviceKey::from_seed(kServerSeed),
                                      velto_test::payload_json(fields));
}

// Gives each test an empty session entry, a data directory and a server double of its own. SetUp
// registers no account state: a test calls start() or start_signed_in() first, or builds a
// separate core, before it runs a command that needs the account.
class AccountCommands : public ::testing::Test {
  protected:
    // The environment is set before any account or device key is loaded. The data directory
    // decides where device.key is written, and the host name is what a device name falls back to
    // when nothing usable was typed.
    void SetUp() override {
        ASSERT_TRUE(keyring.ready());
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ::setenv("HOSTNAME", "masa", 1);
        // Names the directory below the data directory that holds device.key. Tests that build a
        // core of their own copy this value.
        core->identifier = "com.dorvik.velto.remote";
        // The duplicate has to go first: while it exists, deleting the session entry fails and the
        // assertion on the next line would stop the test.
        velto_test::remove_duplicate(keyring.bus());
        // Removing an entry that does not exist must also count as success, since most tests
        // arrive here with an empty store.
        ASSERT_TRUE(vault::remove(vault::SESSION_ENTRY).has_value());
    }
    // Runs even when an assertion ended the test early, so a duplicate never makes a later test's
    // writes fail.
    void TearDown() override { velto_test::remove_duplicate(keyring.bus()); }

    // Registers the account state as the set-up step would, from the store as it is now.
    std::shared_ptr<signin::Account> start() {
        // The double's CA file is passed in so that the account's HTTPS requests accept its
        // certificate. An entry meant to be loaded must be in the keyring before this call.
        shell.manage(signin::Account::load_for_tests({server.ca_file()}));
        return shell.state<signin::Account>();
    }

    // Starts signed in with kToken at the double.
    std::shared_ptr<signin::Account> start_signed_in() {
        const signin::Stored stored(1, server.base(), "ayse", kToken);
        // Saved before start(), which loads the account from the store. EXPECT is used because a
        // fatal ASSERT cannot appear in a function that returns a value.
        EXPECT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(stored)));
        return start();
    }

    // There are two layers: the outer result fails when the session cannot be had, and the inner
    // optional is empty when there is none. Both count as not signed in.
    bool signed_in() {
        const auto session = shell.state<signin::Account>()->session();
        return session && session->has_value();
    }

    // A body that is not JSON makes the parser throw, which fails the test.
    json body(const velto_test::RecordedRequest& request) {
        return json::parse(std::string(request.body.begin(), request.body.end()));
    }

    velto_test::TempDir data;
    std::shared_ptr<shell::detail::Core> core = std::make_shared<shell::detail::Core>();
    // Must stay below core: members are initialised in order of declaration, and the handle is
    // built from it.
    shell::ShellHandle shell{core};
    // A new double for each test, so its request and connection counts cover that test alone.
    velto_test::AccountServer server = velto_test::AccountServer::start();
};

TEST_F(AccountCommands, SignInAndSignUpRefuseLocallyBeforeAnyRequest) {
    start();
    // Fourteen characters are too few for the password rule.
    const std::string short_password(14, 'p');
    struct Case {
        std::string name;
        bool sign_up;
        bool acknowledge;
        std::string base;
        std::string username;
        std::string password;
        std::string text;
    };
    // Where a case breaks two rules, the expected text shows which is checked first: the
    // acknowledgement before the user name, and the user name and the password each before the
    // base address. The last case passes the other rules, so only its address can be refused.
    const Case cases[] = {
        {"sign-up not acknowledged wins over a bad user name", true, false, server.base(), "a b",
         kPassword, std::string(signin::NOT_ACKNOWLEDGED)},
        {"user name before the base address", false, true, "ftp://x", "a b", kPassword,
         std::string(account::USERNAME_RULE)},
        {"password before the base address", false, true, "ftp://x", "ayse", short_password,
         account::password_rule_text()},
        {"sign-up password rule", true, true, server.base(), "ayse", short_password,
         account::password_rule_text()},
        {"plain http to another host", false, true, "http://example.com", "ayse", kPassword,
         std::string(account::Api::NOT_HTTPS)},
    };
    for (const auto& c : cases) {
        const auto answer =
            c.sign_up
                ? run_blocking(
                      signin::account_sign_up(shell, c.base, c.username, c.password, c.acknowledge))
                : run_blocking(signin::account_sign_in(shell, c.base, c.username, c.password));
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.text) << c.name;
    }
    EXPECT_TRUE(server.requests().empty());
    // Stricter than the check above: it also rules out a connection that was opened but never
    // carried a request.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_FALSE(signed_in());
}

TEST_F(AccountCommands, SignInSendsTheNormalNameAndTypedPasswordAndKeepsTheSession) {
    const auto account = start();
    // Blanks at the ends are dropped and the inner run of blank, tab and blank becomes one blank,
    // which gives the "Ofis bilgisayarı" expected in the request below.
    ASSERT_TRUE(account->set_device_name("  Ofis \t bilgisayarı ").has_value());
    server.script("POST", "/api/app/sessions", velto_test::json_answer(200, issued("ayse")));

    // The typed name is trimmed, lower-cased and stripped of the account domain, so it reaches the
    // server as "ayse". The password gets no such treatment.
    const auto answer = run_blocking(
        signin::account_sign_in(shell, server.base(), " AYSE@" + domain() + " ", kPassword));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(
        answer->dump(),
        json({{"address", "ayse@" + domain()}, {"signedIn", true}, {"username", "ayse"}}).dump());
    const auto requests = server.requests();
    // At least one, not exactly one, because a request made in the background may follow a
    // successful sign-in. The sign-in itself is still the first.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/app/sessions");
    EXPECT_EQ(body(requests[0]), (json{{"client", "remote"},
                                       {"device", "Ofis bilgisayarı"},
                                       {"password", kPassword},
                                       {"username", "ayse"}}));
    EXPECT_TRUE(signed_in());
    // The keyring must hold the normal name, not the typed one, together with the base address and
    // the token.
    EXPECT_EQ(entry(), signin::stored_text(signin::Stored(1, server.base(), "ayse", kToken)));
}

TEST_F(AccountCommands, SignInFailuresGiveTheirSentencesAndStoreNothing) {
    start();
    struct Case {
        std::string name;
        json answer;
        std::string text;
    };
    // The third case is a 200 with a token, but its address does not belong to the user name. It
    // counts as an unexpected answer, and the token is thrown away rather than stored.
    const Case cases[] = {
        {"wrong password", velto_test::json_answer(401, {{"error", "invalid_credentials"}}),
         "Kullanıcı adı ya da parola yanlış."},
        {"server busy", velto_test::json_answer(503, json::object()),
         account::explain(account::Status{503, {}, {}})},
        {"answer for another user",
         velto_test::json_answer(
             200, {{"account",
                    {{"username", "ayse"}, {"address", "baska@" + domain()}, {"state", "active"}}},
                   {"token", kToken}}),
         account::explain(account::Unexpected{})},
        {"connection closed", json{{"action", "close"}}, account::explain(account::Transport{})},
    };
    for (const auto& c : cases) {
        server.script("POST", "/api/app/sessions", c.answer);
        const auto answer =
            run_blocking(signin::account_sign_in(shell, server.base(), "ayse", kPassword));
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.text) << c.name;
        EXPECT_FALSE(signed_in()) << c.name;
        EXPECT_EQ(entry(), "none") << c.name;
    }
}

TEST_F(AccountCommands, SignUpResendsOnlyAfterATransportFailureWithTheSameIdentifier) {
    start();
    struct Case {
        std::string name;
        // Scripted in this order, one answer for each request the command sends.
        std::vector<json> answers;
        std::size_t requests;
        std::string text;  // empty: success
    };
    // A closed connection leaves the outcome unknown, so the request is sent once more; a second
    // close ends the attempt, hence two requests and not three. The 409 is a real answer from the
    // server, so nothing is resent.
    const Case cases[] = {
        {"closed twice",
         {json{{"action", "close"}}, json{{"action", "close"}}},
         2,
         account::explain(account::Transport{})},
        {"closed, then created",
         {json{{"action", "close"}}, velto_test::json_answer(200, issued("ayse"))},
         2,
         ""},
        {"request conflict",
         {velto_test::json_answer(409, {{"error", "request_conflict"}})},
         1,
         account::explain(account::Status{409, "request_conflict", {}})},
    };
    // A sign-up that succeeds fetches a relay assertion in the background; that request may
    // reach the double during a later case, so only the sign-up requests are counted.
    const auto sign_ups = [this] {
        auto requests = server.requests();
        std::erase_if(requests, [](const auto& r) { return r.path != "/api/app/accounts"; });
        return requests;
    };
    std::vector<std::string> identifiers;
    for (const auto& c : cases) {
        // The case that succeeds leaves an entry behind; it is deleted so that the next case
        // starts with an empty store. The account in memory is not reset here.
        ASSERT_TRUE(vault::remove(vault::SESSION_ENTRY).has_value());
        const auto before = sign_ups().size();
        for (const auto& a : c.answers) server.script("POST", "/api/app/accounts", a);
        const auto answer =
            run_blocking(signin::account_sign_up(shell, server.base(), "ayse", kPassword, true));
        EXPECT_EQ(answer.has_value(), c.text.empty()) << c.name;
        if (!answer) {
            EXPECT_EQ(answer.error(), c.text) << c.name;
        }
        auto requests = sign_ups();
        // Drops the sign-ups of earlier cases. The first two cases send two each, so for the third
        // `before` is 4 and only its own request is left.
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        // Safe to index because the count was asserted just above and each case expects at least
        // one request.
        const auto id = body(requests[0])["requestId"].get<std::string>();
        for (const auto& r : requests) {
            // A resend must repeat the identifier, so that the server can tell it from a second
            // sign-up when only the first answer was lost.
            EXPECT_EQ(body(r)["requestId"], id) << c.name;
            EXPECT_FALSE(body(r).contains("device")) << c.name;
        }
        identifiers.push_back(id);
    }
    // Every call makes a new identifier.
    EXPECT_NE(identifiers[0], identifiers[1]);
    EXPECT_NE(identifiers[1], identifiers[2]);
}

TEST_F(AccountCommands, StatusAnswersEachShapeAndForgetsOnlyOnA401) {
    const json signed_in_record = {
        {"address", "ayse@" + domain()}, {"signedIn", true}, {"username", "ayse"}};
    // When the server gives no usable answer, the page still gets the stored account, marked with
    // this extra field.
    json offline = signed_in_record;
    offline["offline"] = true;
    struct Case {
        std::string name;
        json answer;
        json record;
        bool kept;
    };
    // Only a 401 ends the session. A 200 with a foreign address or a 204 without a body confirms
    // nothing, but it does not refute the session either, so it is treated like an outage. A 401
    // with a known error code shows that code's sentence; one without a body shows the expiry
    // sentence.
    const Case cases[] = {
        {"confirmed", velto_test::json_answer(200, {{"account", account_record("ayse")}}),
         signed_in_record, true},
        {"account not the stored one's form",
         velto_test::json_answer(
             200,
             {{"account",
               {{"username", "ayse"}, {"address", "ayse@baska.example"}, {"state", "active"}}}}),
         offline, true},
        {"no body", velto_test::answer(204), offline, true},
        {"forbidden", velto_test::json_answer(403, json::object()), offline, true},
        {"rate limited", velto_test::json_answer(429, json::object()), offline, true},
        {"unavailable", velto_test::json_answer(503, json::object()), offline, true},
        {"connection closed", json{{"action", "close"}}, offline, true},
        {"401 wrong credentials", velto_test::json_answer(401, {{"error", "invalid_credentials"}}),
         json{{"notice", "Kullanıcı adı ya da parola yanlış."}, {"signedIn", false}}, false},
        {"401 without a body", velto_test::answer(401),
         json{{"notice", "Oturumunuzun süresi doldu. Yeniden giriş yapın."}, {"signedIn", false}},
         false},
    };
    const signin::Stored stored(1, server.base(), "ayse", kToken);
    for (const auto& c : cases) {
        // Saved again for each case and before the load below, because a 401 case deletes the
        // entry.
        ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(stored)));
        auto account = signin::Account::load_for_tests({server.ca_file()});
        // A core for each case, holding an account freshly loaded from the entry, so a session
        // forgotten in one case has no effect on the next.
        const auto fresh = std::make_shared<shell::detail::Core>();
        fresh->identifier = core->identifier;
        const shell::ShellHandle own{fresh};
        own.manage(account);
        const auto before = server.requests().size();
        server.script("GET", "/api/app/session", c.answer);

        const auto answer = run_blocking(signin::account_status(own));
        ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.record) << c.name;
        const auto requests = server.requests();
        // Exactly one request, also after a closed connection: unlike sign-up, a status check is
        // not resent.
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        EXPECT_EQ(requests.back().method, "GET");
        // Memory and keyring must agree: the session is kept in both or forgotten in both.
        EXPECT_EQ(account->session()->has_value(), c.kept) << c.name;
        EXPECT_EQ(entry() != "none", c.kept) << c.name;
    }
}

TEST_F(AccountCommands, AStatus401ForASessionReplacedMeanwhileKeepsTheNewOne) {
    const auto account = start_signed_in();
    auto late = velto_test::answer(401);
    // Holds the 401 back long enough for the session to be replaced while the request is still
    // under way.
    late["delay_ms"] = 500;
    server.script("GET", "/api/app/session", late);
    // Runs as a task so that this thread is free to replace the session before the answer comes.
    auto pending = runtime::spawn_task(signin::account_status(shell));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the request to arrive. Without this, keep() could run before the
    // command had read the old session, and the 401 would then concern the new one.
    while (server.requests().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(server.requests().empty());
    // Differs from the first session in both name and token, so the checks below cannot pass with
    // the old one.
    const signin::Stored newer(1, server.base(), "bora", std::string(43, 'B'));
    ASSERT_TRUE(account->keep(newer).has_value());

    // The outer result says whether the task finished, the inner one is the command's own answer.
    const auto joined = run_blocking(pending.join());
    ASSERT_TRUE(joined.has_value());
    const auto& answer = *joined;
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The 401 was for the old token, so the answer describes the session that is current when it
    // arrives.
    EXPECT_EQ(*answer, signin::signed_in(newer));
    EXPECT_EQ(account->session().value(), newer);
    EXPECT_EQ(entry(), signin::stored_text(newer));
}

TEST_F(AccountCommands, StatusWithoutASessionAsksNobody) {
    start();
    const auto answer = run_blocking(signin::account_status(shell));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (json{{"signedIn", false}}));
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(AccountCommands, SignOutForgetsHereFirstAndOnlyLogsAServerFailure) {
    struct Case {
        std::string name;
        bool signed_in;
        json answer;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"server ends the session", true, velto_test::answer(204), {}},
        {"server unreachable",
         true,
         json{{"action", "close"}},
         {"server-side sign-out failed: " + account::explain(account::Transport{})}},
        {"already signed out", false, velto_test::answer(204), {}},
    };
    for (const auto& c : cases) {
        const signin::Stored stored(1, server.base(), "ayse", kToken);
        // The last case saves nothing. Its store is empty because the case before it ended signed
        // out.
        if (c.signed_in) {
            ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(stored)));
        }
        auto account = signin::Account::load_for_tests({server.ca_file()});
        const auto fresh = std::make_shared<shell::detail::Core>();
        fresh->identifier = core->identifier;
        const shell::ShellHandle own{fresh};
        own.manage(account);
        // Subscribed before the command, so that a change seen later can only come from the
        // sign-out.
        auto link = account->link.subscribe();
        const auto before = server.requests().size();
        // The signed-out case scripts nothing because no request is expected from it.
        if (c.signed_in) server.script("DELETE", "/api/app/session", c.answer);

        // Must exist before the command runs. The filter lets info lines through, the level at
        // which the failed server call is logged.
        const logging::Capture log(*logging::Filter::parse("velto_remote::signin=info"));
        const auto outcome = run_blocking(signin::account_sign_out(own));
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        EXPECT_FALSE(account->session()->has_value()) << c.name;
        EXPECT_EQ(entry(), "none") << c.name;
        EXPECT_TRUE(std::holds_alternative<peer::service::AccountLink::Unlinked>(link.borrow()));
        // The state alone proves little, since it could have been unlinked before. Receivers must
        // be told in every case, even when there was no session to end.
        EXPECT_TRUE(link.has_changed()) << c.name << ": the link receivers were not told";
        const auto requests = server.requests();
        if (c.signed_in) {
            ASSERT_EQ(requests.size(), before + 1) << c.name;
            EXPECT_EQ(requests.back().method, "DELETE");
            bool bearer = false;
            for (const auto& h : requests.back().headers) {
                // Accumulates over all headers, so the bearer line may stand anywhere among them.
                bearer = bearer || h == "Authorization: Bearer " + kToken;
            }
            EXPECT_TRUE(bearer) << c.name;
        } else {
            EXPECT_EQ(requests.size(), before) << c.name;
        }
        std::vector<std::string> messages;
        for (const auto& line : log.lines()) {
            if (line.find("server-side") != std::string::npos) messages.push_back(line);
        }
        // Other info lines are ignored, but for the cases with an empty list this demands that no
        // server-side failure was logged.
        ASSERT_EQ(messages.size(), c.log.size()) << c.name;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_NE(messages[i].find(c.log[i]), std::string::npos) << messages[i];
            // The failure message must not give away the token that was sent with the request.
            EXPECT_EQ(messages[i].find(kToken), std::string::npos);
        }
    }
}

TEST_F(AccountCommands, ASignOutTheStoreRefusesFailsButLeavesThisComputerSignedOutInMemory) {
    const auto account = start_signed_in();
    // Added only after the session was saved, because with the duplicate in place that write would
    // fail too.
    duplicate_entry();
    const auto outcome = run_blocking(signin::account_sign_out(shell));
    ASSERT_FALSE(outcome.has_value());
    // Only the start of the sentence is fixed; the rest is the reason given by the secret store.
    EXPECT_TRUE(outcome.error().starts_with("Anahtar zincirinden silinemedi: ")) << outcome.error();
    // The server is not asked, and the status the page shows next is signed out.
    EXPECT_TRUE(server.requests().empty());
    // The entry could not be deleted, yet the session in memory is gone, so the status is answered
    // from there.
    const auto status = run_blocking(signin::account_status(shell));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (json{{"signedIn", false}}));
}

TEST_F(AccountCommands, SetDeviceNameWhileNotSharingOnlyStoresTheName) {
    const auto account = start_signed_in();
    struct Case {
        std::string typed;
        std::string stored;
    };
    // The second name holds only blanks and a control character. Nothing usable remains, so the
    // host name set in SetUp takes its place.
    const Case cases[] = {{" Salon\tbilgisayarı ", "Salon bilgisayarı"}, {" \x01 ", "masa"}};
    for (const auto& c : cases) {
        const auto outcome = run_blocking(signin::set_device_name(shell, account, c.typed));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(**account->device_name.acquire(), c.stored);
    }
    // Being signed in is not enough to cause traffic: the name is stored without asking the
    // server.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(ExplainRelay, EachRelayFailureHasItsSentence) {
    const std::string unreachable = "Sunucuya ulaşılamadı.";
    const std::string unexpected = "Sunucudan beklenmeyen bir yanıt geldi.";
    const auto refused = [](RelayErrorCode code) {
        return ClientError(ClientError::Refused{code});
    };
    // Three groups: failures of the connection itself share one sentence, four refusal codes have
    // their own, and the remaining codes fall back to the one for an unexpected answer, as does an
    // unexpected reply.
    const std::vector<std::pair<ClientError, std::string>> cases = {
        {ClientError::Io{{}, "refused"}, unreachable},
        {ClientError::Closed{}, unreachable},
        {ClientError::Timeout{}, unreachable},
        {refused(RelayErrorCode::Protocol),
         "Bu sunucu “Bilgisayarlarım” özelliğini desteklemiyor (eski sürüm)."},
        {refused(RelayErrorCode::RateLimited),
         "Çok sık yenilendi. Biraz bekleyip yeniden deneyin."},
        {refused(RelayErrorCode::AccountRejected), "Sunucu hesap doğrulamasını kabul etmedi."},
        {refused(RelayErrorCode::AccountsDisabled), "Bu sunucuda hesap özellikleri kapalı."},
        {refused(RelayErrorCode::Offline), unexpected},
        {refused(RelayErrorCode::BadToken), unexpected},
        {refused(RelayErrorCode::BadProof), unexpected},
        {refused(RelayErrorCode::Unavailable), unexpected},
        {ClientError::Unexpected{}, unexpected},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(signin::explain_relay(error), text);
}

// Adds a loopback relay to the account fixture. A test signs in and calls serve_assertion() before
// it asks for the list, because the command needs an assertion from the account server to show to
// the relay.
class AccountDevices : public AccountCommands {
  protected:
    velto_test::TestRelay relay{
        runtime::executor(),
        {.account_server = relay::DeviceKey::from_seed(kServerSeed).public_key()}};

    // The double hands out this device's assertion for every request.
    void serve_assertion() {
        // The assertion has to be made out for the key the command itself will use, so the device
        // key is fetched from the same shell.
        const auto key = velto_remote::device_key(shell);
        ASSERT_TRUE(key.has_value());
        auto answer = velto_test::json_answer(200, {{"assertion", assertion_for(*key)}});
        // Keeps the answer in place for all requests, so that a forced retry gets one as well as
        // the first call.
        answer["repeat"] = 0;
        server.script("POST", "/api/app/remote-assertion", answer);
    }

    std::size_t assertion_requests() {
        std::size_t n = 0;
        // Each comparison adds 1 or 0. Filtering by path keeps other requests out of the count.
        for (const auto& r : server.requests()) n += r.path == "/api/app/remote-assertion";
        return n;
    }
};

TEST_F(AccountDevices, SignedOutTheKeyIsStillMadeAndTheUserAskedToSignIn) {
    start();
    const auto answer = run_blocking(signin::account_devices(shell, relay.address()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Önce giriş yapın.");
    // The key file exists although the command failed, so the key is made before the session is
    // checked.
    EXPECT_TRUE(std::filesystem::exists(data.path() / "com.dorvik.velto.remote" / "device.key"));
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(AccountDevices, ListsTheAccountsComputersWithTheirNamesAsSent) {
    start_signed_in();
    serve_assertion();
    // A second computer of the account, registered and kept online; its owner chose a name that
    // looks like markup.
    const auto other = relay::DeviceKey::from_seed(kOtherDeviceSeed);
    const std::string hostile = "<img src=x onerror=alert(1)>";
    // The result is kept in a variable to the end of the test, as the second computer must still
    // be online when the list is fetched.
    auto registered = run_blocking(relay::client::register_v2(
        relay.address(), other, proto::messages::AccountClaim{assertion_for(other), hostile}));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();

    const auto answer = run_blocking(signin::account_devices(shell, relay.address()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto other_id = relay.id_for(other.public_key());
    ASSERT_EQ(answer->size(), 1u) << answer->dump();
    // The name comes back character for character, without escaping, so whoever displays it must
    // treat it as plain text.
    EXPECT_EQ((*answer)[0].dump(), json({{"display", proto::id::format_id(other_id)},
                                         {"id", other_id},
                                         {"name", hostile},
                                         {"online", true}})
                                       .dump());
}

TEST_F(AccountDevices, RelayRefusalsAndTheSingleRetryWithAFreshAssertion) {
    start_signed_in();
    serve_assertion();
    struct Case {
        std::string name;
        velto_test::RelayFaults faults;
        std::size_t fresh;  // assertions asked of the account server (the cache serves the first)
        std::string text;
    };
    const auto refusing = [](RelayErrorCode code) {
        velto_test::RelayFaults faults;
        faults.refuse = code;
        return faults;
    };
    velto_test::RelayFaults hanging_up;
    hanging_up.hang_up = true;
    // Only a rejected assertion is worth a retry, since a newer one might be accepted; the command
    // then asks for one fresh assertion and gives up if that is rejected too. The other failures
    // would not change with a new assertion, so they ask for none.
    const Case cases[] = {
        {"rejected twice", refusing(RelayErrorCode::AccountRejected), 1,
         "Sunucu hesap doğrulamasını kabul etmedi."},
        {"rate limited: no retry", refusing(RelayErrorCode::RateLimited), 0,
         "Çok sık yenilendi. Biraz bekleyip yeniden deneyin."},
        {"old relay", refusing(RelayErrorCode::Protocol), 0,
         "Bu sunucu “Bilgisayarlarım” özelliğini desteklemiyor (eski sürüm)."},
        {"hangs up", hanging_up, 0, "Sunucuya ulaşılamadı."},
    };
    // The first call fills the cache; after that only the forced retry asks the server.
    ASSERT_TRUE(run_blocking(signin::account_devices(shell, relay.address())).has_value());
    for (const auto& c : cases) {
        const auto before = assertion_requests();
        relay.set_faults(c.faults);
        const auto answer = run_blocking(signin::account_devices(shell, relay.address()));
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.text) << c.name;
        // Counts the difference, because the double also remembers the requests of the first call
        // and of earlier cases.
        EXPECT_EQ(assertion_requests() - before, c.fresh) << c.name;
    }
}

TEST_F(AccountDevices, AnAnswerOfFortyComputersGivesTheFirst32) {
    start_signed_in();
    serve_assertion();
    velto_test::RelayFaults faults;
    // Forty equal entries are enough, since only the number matters: the command passes on 32 and
    // drops the other 8 without an error.
    faults.devices = std::vector<proto::messages::AccountDevice>(40, {123456789, "Salon", false});
    relay.set_faults(faults);
    const auto answer = run_blocking(signin::account_devices(shell, relay.address()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->size(), 32u);
    // The id stays a number, while the display text splits its nine digits into groups of three.
    EXPECT_EQ(
        (*answer)[0],
        (json{
            {"display", "123 456 789"}, {"id", 123456789}, {"name", "Salon"}, {"online", false}}));
}

}  // namespace
