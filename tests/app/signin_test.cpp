// The account state against a keyring of this process's own, the HTTPS account-server double
// issuing real signed assertions, and the loopback relay checking them: the stored session's
// load, keep and forget; the assertion cache and its 401 rule; the account link and its
// refreshes; and a host service that registers bound to the account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/account/domain.hpp"
#include "app/account/explain.hpp"
#include "app/device_key.hpp"
#include "app/sharing.hpp"
#include "app/signin/account.hpp"
#include "app/signin/link.hpp"
#include "app/state.hpp"
#include "app/unattended.hpp"
#include "app/vault.hpp"
#include "logging/log.hpp"
#include "peer/service.hpp"
#include "relay/account.hpp"
#include "relay/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "shell/core.hpp"
#include "tests/app/secret_entries.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/bus_environment.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"

namespace {

namespace signin = velto_remote::signin;
namespace vault = velto_remote::vault;
using peer::service::AccountLink;
using signin::Account;
using signin::Stored;
using velto_test::run_blocking;

// One keyring serves all tests of this process, so whatever one test leaves in it is there for the
// next. SetUp removes the session entry for that reason.
const auto& keyring = velto_test::add_bus_environment<velto_test::PrivateKeyring>();

// Both tokens have the 43 characters the stored-session reader demands. They differ so that a test
// can tell which session was kept, sent or refused.
const std::string kTokenA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kTokenB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// The account-server double signs with this seed, and the relay test hands the relay the public
// key derived from it. The two must stay the same, or the relay could not verify the assertions.
constexpr std::array<std::uint8_t, 32> kServerSeed = {
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// Gives the entry's text, or "none" when the store has no such entry; the tests compare against
// that word.
std::string entry() {
    return velto_test::stored_secret(vault::SESSION_ENTRY);
}

// Makes every write and delete of the session entry fail: a second item with its attributes.
void duplicate_entry() {
    // A test that calls this must end with clear_entry. The duplicate would otherwise make the
    // remove in the next test's SetUp fail, and that test would stop there.
    velto_test::add_duplicate(keyring.bus(), vault::SESSION_ENTRY);
}

// Waits up to 10 s for `done`.
template <class Done>
bool eventually(Done done) {
    // The steady clock keeps the deadline free of changes to the wall clock. The condition is
    // tested before the deadline, so it runs at least once, and a last slow call that turns true
    // still counts as success.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Claims for the all-zero device key, valid for decades.
velto_test::PayloadFields far_future() {
    velto_test::PayloadFields fields;
    // As Unix seconds 4000000000 falls in 2096, so expiry cannot be what gets such an assertion
    // turned down.
    fields.exp = "4000000000";
    return fields;
}

bool is_unlinked(const AccountLink& link) {
    return std::holds_alternative<AccountLink::Unlinked>(link);
}

// Null for any other state of the link. The pointer points into the argument, so callers that read
// through it first keep the link in a local; a temporary is good only for the comparison with
// null.
const AccountLink::Linked* linked(const AccountLink& link) {
    return std::get_if<AccountLink::Linked>(&link);
}

// gtest builds a new fixture for each test, so the data directory, the core and the account server
// start fresh. The keyring and the environment variables belong to the process and carry over.
class Signin : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without a ready keyring
        // nothing below is attempted.
        ASSERT_TRUE(keyring.ready());
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ::setenv("HOSTNAME", "masa", 1);
        core->identifier = "com.dorvik.velto.remote";
        // Removing an entry that does not exist succeeds too, so this holds for the first test as
        // well.
        ASSERT_TRUE(vault::remove(vault::SESSION_ENTRY).has_value());
    }

    // Registers the account state, loaded from the store as it is now.
    std::shared_ptr<Account> start() {
        // The session is read from the store here, so a test that wants one loaded must save the
        // entry before calling start(). The CA file comes from the double, so that the account
        // client can accept its HTTPS certificate. The functions in signin find the state through
        // the shell, which is why it has to be managed there first.
        auto loaded = Account::load_for_tests({server.ca_file()});
        shell.manage(loaded);
        return shell.state<Account>();
    }

    // Version 1 is the one the reader accepts, and the base is the double's own address, so
    // requests made for this session arrive at it.
    Stored session(const std::string& token) const {
        return Stored(1, server.base(), "ayse", token);
    }

    // Serves assertions for good with these handler parameters.
    void serve_assertions(nlohmann::json params = nlohmann::json::object()) {
        // Parameters used below: "tokens" lists the tokens that get an assertion, an empty list
        // refusing them all with 401; "ttl" is the lifetime in seconds; "hold_ms" delays the
        // answer; "same" with a fixed "iat" repeats one assertion per device key.
        server.script("POST", "/api/app/remote-assertion",
                      velto_test::assertion_endpoint(kServerSeed, std::move(params)));
    }

    std::size_t issued() {
        // The record can be missing while nothing has been asked, which reads as 0. The check is
        // needed because operator[] on a const JSON object must not be given an absent key.
        const auto state = server.state();
        return state.contains("assertion") ? state["assertion"]["issued"].get<std::size_t>() : 0;
    }

    // Runs the coroutine to its end on the test's thread. The result is the assertion or the text
    // meant for the user.
    std::expected<std::string, std::string> assertion(bool force) {
        return run_blocking(signin::assertion(shell, force));
    }
    // Returns nothing: what a refresh did shows in the link, the server's count and the log.
    void refresh(bool force) { run_blocking(signin::refresh_link(shell, force)); }

    velto_test::TempDir data;
    // Declared before the handle, since members are initialised in declaration order and the
    // handle takes this pointer.
    std::shared_ptr<shell::detail::Core> core = std::make_shared<shell::detail::Core>();
    shell::ShellHandle shell{core};
    // New for each test, so the list of requests and the count of issued assertions start from
    // nothing.
    velto_test::AccountServer server = velto_test::AccountServer::start();
};

TEST_F(Signin, LoadGivesEachStoredEntryItsState) {
    const std::string good = signin::stored_text(session(kTokenA));
    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no entry
        bool signed_in;
    };
    // Loading is strict about the version, the token and a known member given twice, but lenient
    // about unknown members and about what the base text says. The two rows built from the good
    // text cut off its closing brace, append a member and close it again.
    const Case cases[] = {
        {"no entry", std::nullopt, false},
        {"valid entry", good, true},
        {"bad token", R"({"v":1,"base":"https://a.example","username":"ayse","token":"kısa"})",
         false},
        {"base not a text", R"({"v":1,"base":1,"username":"ayse","token":")" + kTokenA + "\"}",
         false},
        {"base no server would take",
         R"({"v":1,"base":"ftp://a","username":"ayse","token":")" + kTokenA + "\"}", true},
        {"extra member", good.substr(0, good.size() - 1) + R"(,"yeni":true})", true},
        {"duplicate member", good.substr(0, good.size() - 1) + R"(,"token":")" + kTokenB + "\"}",
         false},
        {"version 2",
         R"({"v":2,"base":"https://a.example","username":"ayse","token":")" + kTokenA + "\"}",
         false},
    };
    for (const auto& c : cases) {
        if (c.text) {
            ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, *c.text).has_value());
        } else {
            ASSERT_TRUE(vault::remove(vault::SESSION_ENTRY).has_value());
        }
        // The capture starts before the load, so a warning given while reading the entry would be
        // caught.
        const logging::Capture log(logging::Filter::fallback());
        const auto account = Account::load();
        const auto stored = account->session();
        // Two layers: the outer one says whether the state could be read, the inner one whether
        // there is a session.
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->has_value(), c.signed_in) << c.name;
        // A loaded session starts as Unknown and not as Linked, because no assertion has been
        // fetched for it yet.
        EXPECT_EQ(account->link.borrow(), c.signed_in ? AccountLink(AccountLink::Unknown{})
                                                      : AccountLink(AccountLink::Unlinked{}))
            << c.name;
        // An entry that is not used stays in the store, and none of this is worth a warning.
        EXPECT_EQ(entry(), c.text.value_or("none")) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

TEST_F(Signin, KeepStoresTheSessionAndForgetAlwaysTellsTheLink) {
    const auto account = start();
    // Subscribed before keep, so that a change made by keep would show.
    auto watcher = account->link.subscribe();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    EXPECT_EQ(entry(), signin::stored_text(session(kTokenA)));
    EXPECT_EQ(account->session().value(), session(kTokenA));
    EXPECT_FALSE(watcher.has_changed());  // keep leaves the link to the refresh that follows

    ASSERT_TRUE(account->forget().has_value());
    EXPECT_EQ(entry(), "none");
    EXPECT_EQ(account->session().value(), std::nullopt);
    EXPECT_TRUE(watcher.has_changed());
    // Marks this value as seen. Without that, the check after the second forget would pass on the
    // first one's change.
    EXPECT_TRUE(is_unlinked(watcher.borrow_and_update()));

    // Signed out already: the missing entry counts as deleted, and the link is told again.
    ASSERT_TRUE(account->forget().has_value());
    EXPECT_TRUE(watcher.has_changed());
}

TEST_F(Signin, AStoreThatRefusesTheSessionKeepsThePreviousOne) {
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    // Only now, after the first keep: with the duplicate in place that one would have failed as
    // well, and there would be no previous session to hold on to.
    duplicate_entry();
    const auto kept = account->keep(session(kTokenB));
    ASSERT_FALSE(kept.has_value());
    // Just the beginning is compared, since the rest is the reason the store gives.
    EXPECT_THAT(kept.error(), ::testing::StartsWith("Anahtar zincirine yazılamadı: "));
    // The session in memory changes only once the store has taken the new one, so the two do not
    // drift apart on a failed write.
    EXPECT_EQ(account->session().value(), session(kTokenA));

    // A delete that fails still signs out in memory and tells the link.
    auto watcher = account->link.subscribe();
    const auto forgotten = account->forget();
    ASSERT_FALSE(forgotten.has_value());
    EXPECT_THAT(forgotten.error(), ::testing::StartsWith("Anahtar zincirinden silinemedi: "));
    EXPECT_EQ(account->session().value(), std::nullopt);
    EXPECT_TRUE(watcher.has_changed());
    velto_test::clear_entry(keyring.bus(), vault::SESSION_ENTRY);
}

TEST_F(Signin, AnAssertionIsCachedUntilForcedAndCarriesTheSessionAndDeviceKey) {
    // The server answers token A alone, so an assertion coming back at all shows that the request
    // carried the session's token.
    serve_assertions({{"tokens", {kTokenA}}});
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());

    const auto first = assertion(false);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto claims = relay::account::peek(*first);
    ASSERT_TRUE(claims.has_value());
    // The key claimed must be this device's own, because the relay checks the assertion together
    // with the device key.
    EXPECT_EQ(claims->device_key, velto_remote::device_key(shell)->public_key());
    EXPECT_EQ(assertion(false), first);
    EXPECT_EQ(issued(), 1u);

    const auto forced = assertion(true);
    ASSERT_TRUE(forced.has_value());
    // The server signs a new assertion for each request here, so a different text means the cache
    // was passed over.
    EXPECT_NE(forced, first);
    EXPECT_EQ(issued(), 2u);
    EXPECT_EQ(assertion(false), forced);  // the forced answer replaced the cache
    EXPECT_EQ(issued(), 2u);

    // A new session drops the cache.
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    // The token is the same as before, yet a third request is made: keep empties the cache without
    // comparing sessions.
    ASSERT_TRUE(assertion(false).has_value());
    EXPECT_EQ(issued(), 3u);
}

TEST_F(Signin, AnAssertionWithFourHoursOrLessLeftIsNotReused) {
    // Reuse needs more than 4 × 3600 = 14400 s left. An assertion living 14000 s is below that
    // from the moment it arrives, so two unforced calls make two requests.
    serve_assertions({{"ttl", 14000}});
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    ASSERT_TRUE(assertion(false).has_value());
    ASSERT_TRUE(assertion(false).has_value());
    EXPECT_EQ(issued(), 2u);
}

TEST_F(Signin, AssertionFailuresGiveTheirTexts) {
    const auto account = start();
    // Without a session the call ends before any request, which the empty request list confirms.
    EXPECT_EQ(assertion(false), std::unexpected(std::string("Önce giriş yapın.")));
    EXPECT_TRUE(server.requests().empty());

    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    // An assertion issued for another device's key.
    const auto other = velto_test::sign_assertion(relay::DeviceKey::from_seed(kServerSeed),
                                                  velto_test::payload_json(far_future()));
    // Scripted answers are used in the order they were added: the first call gets the foreign
    // assertion, the second the 503.
    server.script("POST", "/api/app/remote-assertion",
                  velto_test::json_answer(200, {{"assertion", other}}));
    server.script("POST", "/api/app/remote-assertion",
                  velto_test::json_answer(503, {{"error", "maintenance"}}));
    // An answer of 200 with the wrong device key is reported as Unexpected, and the assertion in
    // it is not handed out.
    const velto_remote::account::AccountError unexpected = velto_remote::account::Unexpected{};
    EXPECT_EQ(assertion(false), std::unexpected(velto_remote::account::explain(unexpected)));
    EXPECT_EQ(assertion(false),
              std::unexpected(velto_remote::account::explain(
                  velto_remote::account::Status{503, "maintenance", std::nullopt})));
    // Neither signs out nor changes the link.
    EXPECT_EQ(account->session().value(), session(kTokenA));
    // Unlinked is simply how the link began: start() found no entry, and keep does not touch the
    // link.
    EXPECT_TRUE(is_unlinked(account->link.borrow()));
}

TEST_F(Signin, ARefusedTokenSignsOutAndDeletesTheEntry) {
    serve_assertions({{"tokens", nlohmann::json::array()}});
    // Saved before start(), so the link begins as Unknown and its move to Unlinked can be seen.
    ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(session(kTokenA)))
                    .has_value());
    const auto account = start();
    EXPECT_EQ(account->link.borrow(), AccountLink(AccountLink::Unknown{}));
    EXPECT_EQ(assertion(false), std::unexpected(velto_remote::account::explain(
                                    velto_remote::account::Status{401, "unauthorized", {}})));
    // The 401 undoes all three: the session in memory, the stored entry and the link. The caller
    // still gets the error text.
    EXPECT_EQ(account->session().value(), std::nullopt);
    EXPECT_EQ(entry(), "none");
    EXPECT_TRUE(is_unlinked(account->link.borrow()));
}

TEST_F(Signin, ARefusedOldTokenLeavesTheSessionASignInKeptMeanwhile) {
    // The old token's request is answered late, after a new sign-in stored its session.
    serve_assertions({{"tokens", {kTokenB}}, {"hold_ms", 500}});
    ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(session(kTokenA)))
                    .has_value());
    const auto account = start();
    auto pending = runtime::spawn_task(signin::assertion(shell, false));
    // The request must have reached the server before B is kept; otherwise the task could pick up
    // B's token and there would be no late 401 to test.
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    ASSERT_TRUE(account->keep(session(kTokenB)).has_value());

    const auto answer = run_blocking(pending.join());
    // The outer result says that the task ran to its end, the inner one is the assertion's own.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::unexpected(velto_remote::account::explain(
                           velto_remote::account::Status{401, "unauthorized", {}})));
    // A 401 signs out only the session whose token was refused. By now the current token is B, so
    // the session, the entry and the link stay as they are.
    EXPECT_EQ(account->session().value(), session(kTokenB));
    EXPECT_EQ(entry(), signin::stored_text(session(kTokenB)));
    EXPECT_EQ(account->link.borrow(), AccountLink(AccountLink::Unknown{}));
}

TEST_F(Signin, ARefreshPublishesOnlyChangesAndKeepsTheLinkWhenItFails) {
    serve_assertions({{"tokens", {kTokenA}}});
    ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(session(kTokenA)))
                    .has_value());
    const auto account = start();
    auto watcher = account->link.subscribe();
    // Set before the first refresh, because the published link carries the device name beside the
    // assertion.
    ASSERT_TRUE(account->set_device_name("Ofis").has_value());

    refresh(false);
    ASSERT_TRUE(watcher.has_changed());
    // Kept as a value for the comparison after the rename, and marked as seen so that the next
    // check reports new changes alone.
    const auto first = watcher.borrow_and_update();
    ASSERT_NE(linked(first), nullptr);
    EXPECT_EQ(linked(first)->device_name, "Ofis");

    refresh(false);  // the cached assertion, the same name: nothing to tell
    EXPECT_FALSE(watcher.has_changed());

    ASSERT_TRUE(account->set_device_name("Salon").has_value());
    refresh(false);
    ASSERT_TRUE(watcher.has_changed());
    const auto renamed = watcher.borrow_and_update();
    ASSERT_NE(linked(renamed), nullptr);
    // The rename alone makes the link differ. The assertion still comes from the cache, as the
    // single issued one shows.
    EXPECT_EQ(linked(renamed)->assertion, linked(first)->assertion);
    EXPECT_EQ(linked(renamed)->device_name, "Salon");
    EXPECT_EQ(issued(), 1u);

    // A failed refresh keeps the old link and says why, without the secret.
    {
        // The filter lets through the sign-in module alone, so the count of one line below is not
        // upset by others.
        const logging::Capture log(*logging::Filter::parse("velto_remote::signin=info"));
        ASSERT_TRUE(account->set_device_name("Mutfak").has_value());
        // A session whose server address no client may use.
        ASSERT_TRUE(account->keep(Stored(1, "http://hesap.example", "ayse", kTokenA)).has_value());
        // The plain http address is refused with the text expected below. The link stays as
        // published although the name and the session have both changed.
        refresh(true);
        EXPECT_FALSE(watcher.has_changed());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_THAT(log.lines()[0],
                    ::testing::HasSubstr("account assertion not refreshed: Hesap sunucusu adresi "
                                         "https:// ile başlamalı."));
        EXPECT_THAT(log.lines()[0], ::testing::Not(::testing::HasSubstr(kTokenA)));
    }

    // Signed out: Unlinked once; a refresh then has nothing more to tell.
    ASSERT_TRUE(account->forget().has_value());
    (void)watcher.borrow_and_update();
    refresh(false);
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_TRUE(is_unlinked(watcher.borrow()));
}

TEST_F(Signin, AnAnswerForASessionSignedOutMeanwhileIsNeitherCachedNorPublished) {
    // The hold keeps the request open long enough for the sign-out to happen while the answer is
    // outstanding.
    serve_assertions({{"hold_ms", 500}});
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    auto pending = runtime::spawn_task(signin::refresh_link(shell, true));
    // Waiting for the request makes sure the refresh has started with the session; had forget come
    // first, nothing would be asked at all.
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    ASSERT_TRUE(account->forget().has_value());
    ASSERT_TRUE(run_blocking(pending.join()).has_value());

    // The server did issue an assertion, so the checks that follow show it being dropped on
    // arrival and not merely never fetched.
    EXPECT_EQ(issued(), 1u);
    EXPECT_TRUE(is_unlinked(account->link.borrow()));
    // Looks at the cache itself under its lock; the inner optional must be empty.
    EXPECT_FALSE(account->assertion.acquire().value()->has_value());
}

TEST_F(Signin, ConcurrentRefreshesRunOneAtATime) {
    // With answers held for 150 ms, refreshes that were not serialised would overlap at the server
    // and raise its in-flight count above 1.
    serve_assertions({{"hold_ms", 150}});
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    std::vector<runtime::Task<void>> refreshes;
    for (int i = 0; i < 3; ++i)
        refreshes.push_back(runtime::spawn_task(signin::refresh_link(shell, true)));
    for (auto& task : refreshes) ASSERT_TRUE(run_blocking(task.join()).has_value());
    const auto state = server.state()["assertion"];
    // Being forced, the three are not merged: each waits its turn and asks for itself.
    EXPECT_EQ(state["issued"], 3);
    EXPECT_EQ(state["most_in_flight"], 1);
    ASSERT_NE(linked(account->link.borrow()), nullptr);
}

TEST_F(Signin, RejectionsStartOneForcedRefreshPerThrottlePeriod) {
    serve_assertions();
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    ASSERT_TRUE(assertion(false).has_value());  // cached: only a forced refresh asks again

    signin::on_rejected(shell);
    signin::on_rejected(shell);
    ASSERT_TRUE(eventually([&] { return linked(account->link.borrow()) != nullptr; }));
    // Gives a wrongly started second refresh time to reach the server. The count is then one
    // request from the call above plus one from the first rejection; the second rejection falls
    // within the throttle period.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(issued(), 2u);
}

TEST_F(Signin, FinishKeepsTheSessionAndLinksWithoutWaiting) {
    serve_assertions({{"tokens", {kTokenB}}});
    const auto account = start();
    const auto api = account->api(server.base());
    ASSERT_TRUE(api.has_value());
    const velto_remote::account::Issued issued_session{
        {"ayse", "ayse@" + std::string(velto_remote::account::ACCOUNT_DOMAIN), "active"}, kTokenB};

    const auto status = run_blocking(signin::finish(shell, *api, issued_session));
    ASSERT_TRUE(status.has_value()) << status.error();
    // The status is built from the session and returned as soon as that is kept. The link follows
    // from a refresh in the background, hence the wait below.
    EXPECT_EQ(*status, signin::signed_in(session(kTokenB)));
    EXPECT_EQ(entry(), signin::stored_text(session(kTokenB)));
    EXPECT_TRUE(eventually([&] { return linked(account->link.borrow()) != nullptr; }));

    // A sign-in that failed is turned into its text and leaves the session kept before it alone.
    const auto failed = run_blocking(signin::finish(
        shell, *api,
        std::unexpected(velto_remote::account::AccountError(velto_remote::account::Transport{}))));
    EXPECT_EQ(failed,
              std::unexpected(velto_remote::account::explain(velto_remote::account::Transport{})));
    EXPECT_EQ(account->session().value(), session(kTokenB));
}

TEST_F(Signin, FinishEndsAServerSessionTheStoreRefused) {
    server.script("DELETE", "/api/app/session", velto_test::answer(204));
    ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(session(kTokenA)))
                    .has_value());
    const auto account = start();
    const auto api = account->api(server.base());
    ASSERT_TRUE(api.has_value());
    // After start(), so that session A is loaded normally and only the write of the new one fails.
    duplicate_entry();
    const velto_remote::account::Issued issued_session{
        {"ayse", "ayse@" + std::string(velto_remote::account::ACCOUNT_DOMAIN), "active"}, kTokenB};

    const auto status = run_blocking(signin::finish(shell, *api, issued_session));
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error(), ::testing::StartsWith("Anahtar zincirine yazılamadı: "));
    EXPECT_EQ(account->session().value(), session(kTokenA));  // the previous session stays
    const auto requests = server.requests();
    // Exactly one request: no assertion is asked for when the store refuses the session.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, "/api/app/session");
    // The session ended is the new one, named by its own token B. It could not be stored, so it
    // would otherwise stay open at the server with nobody holding it.
    EXPECT_THAT(requests[0].headers, ::testing::Contains("Authorization: Bearer " + kTokenB));
    velto_test::clear_entry(keyring.bus(), vault::SESSION_ENTRY);
}

TEST_F(Signin, TheRefresherAsksOncePerTickOnlyWhileSharing) {
    // Short-lived assertions, so that every unforced refresh asks the server.
    serve_assertions({{"ttl", 3600}});
    const auto account = start();
    ASSERT_TRUE(account->keep(session(kTokenA)).has_value());
    auto app = std::make_shared<velto_remote::AppState>();
    shell.manage(app);
    const auto period = std::chrono::milliseconds(200);
    // Owned by the test body, so the refresher does not run on after it, also when an ASSERT
    // returns early.
    const runtime::AbortOnDrop refresher(runtime::spawn_task(signin::run_refresher(shell, period)));

    // Three periods pass with a session present but no sharing, and nothing may be asked.
    std::this_thread::sleep_for(3 * period);
    EXPECT_EQ(issued(), 0u);

    // The value is put in directly, without a host or a relay: the refresher goes by whether one
    // is present.
    app->sharing.acquire().value()->emplace(
        velto_remote::Sharing{runtime::watch(false).first, runtime::Notify::create()});
    ASSERT_TRUE(eventually([&] { return issued() >= 3; }));
    app->sharing.acquire().value()->reset();
    std::this_thread::sleep_for(period);  // a refresh under way ends
    // Counted after the pause, so a refresh that was already running when sharing ended is not
    // mistaken for a new tick.
    const auto after = issued();
    std::this_thread::sleep_for(4 * period);
    EXPECT_EQ(issued(), after);
}

TEST_F(Signin, TheRelayListsTheSharedComputerUnderTheAccountAndFollowsARename) {
    // One fixed assertion per device key, so that a forced refresh can bring the same one.
    serve_assertions({{"tokens", {kTokenA}}, {"same", true}, {"iat", 1800000000}});
    ASSERT_TRUE(vault::save_secret(vault::SESSION_ENTRY, signin::stored_text(session(kTokenA)))
                    .has_value());
    const auto account = start();
    auto app = std::make_shared<velto_remote::AppState>();
    shell.manage(app);
    const velto_remote::Unattended unattended(std::nullopt);
    // The relay is given the public half of the seed the account server signs with, so it can
    // check the assertions by itself.
    const velto_test::TestRelay relay(
        runtime::executor(),
        {.account_server = relay::DeviceKey::from_seed(kServerSeed).public_key()});
    const auto key = velto_remote::device_key(shell);
    ASSERT_TRUE(key.has_value());

    ASSERT_TRUE(velto_remote::start_sharing(shell, *app, unattended,
                                            {relay.address(), false, "Ofis bilgisayarı"})
                    .has_value());
    // Gives an empty list while there is no link or when the relay's answer fails, so the polling
    // below simply tries again.
    const auto list = [&]() -> std::vector<proto::messages::AccountDevice> {
        // Held in a local because the pointer from linked() points into it.
        const auto current = account->link.borrow();
        const auto* link = linked(current);
        if (link == nullptr) return {};
        auto devices =
            run_blocking(relay::client::list_devices(relay.address(), link->assertion, *key));
        return devices ? *devices : std::vector<proto::messages::AccountDevice>{};
    };
    ASSERT_TRUE(eventually([&] {
        const auto devices = list();
        return devices.size() == 1 && devices[0].online;
    }));
    const auto devices = list();
    EXPECT_EQ(devices[0].id, relay.id_for(key->public_key()));
    EXPECT_EQ(devices[0].name, "Ofis bilgisayarı");

    // A refresh from the cache and a forced one bringing the same assertion change nothing, so
    // the host does not register again.
    const auto registered = relay.registrations();
    refresh(false);
    refresh(true);
    // One assertion for the start of sharing and one for the forced refresh; the unforced one came
    // from the cache.
    EXPECT_EQ(issued(), 2u);
    // Time for a needless registration to show up, if the host were to make one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(relay.registrations(), registered);

    // Renamed while sharing: the host registers again and the list follows.
    ASSERT_TRUE(account->set_device_name("Salon").has_value());
    // Not forced: the new name alone changes the link, and that change is what makes the host
    // register again.
    refresh(false);
    ASSERT_TRUE(eventually([&] {
        const auto now = list();
        return now.size() == 1 && now[0].name == "Salon";
    }));
    EXPECT_EQ(relay.registrations(), registered + 1);
    // Ends the host while the relay and the account server it talks to still exist.
    ASSERT_TRUE(velto_remote::stop_sharing(*app).has_value());
}

}  // namespace
