// The account-server client against the scripted account server over real TLS on 127.0.0.1:
// what goes on the wire, how each answer is read, the limits, and the endpoint operations.
#include "app/account/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/domain.hpp"
#include "relay/account.hpp"
#include "relay/device_key.hpp"
#include "runtime/time.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/run_blocking.hpp"

namespace velto_remote::account {
namespace {

using nlohmann::json;
using velto_test::AccountServer;
using velto_test::run_blocking;

using CallResult = std::expected<std::optional<json>, AccountError>;

// The prefix and the 39 letters make 43 characters, the same length parse_issued requires of an
// issued token.
const std::string TOKEN = "tok_" + std::string(39, 'Q');

// An account that passes the client's answer checks: the address has to be exactly the user name,
// "@" and ACCOUNT_DOMAIN. Pass a lower-case name that keeps the user name rule, or the whole
// answer is read as Unexpected.
json good_account(const std::string& name) {
    return {{"username", name},
            {"address", name + "@" + std::string(ACCOUNT_DOMAIN)},
            {"state", "active"}};
}

// GoogleTest builds a new fixture for each TEST_F, so each test starts with its own server and an
// empty request log. The absolute counts below, such as 1 or 7 requests, rely on that. Tests
// script an answer first, then make the call, then compare the result and what the server
// recorded.
class AccountApi : public ::testing::Test {
  protected:
    // A client that trusts the CA of this fixture's server. It throws on failure because ASSERT
    // macros need a function returning void; GoogleTest reports the exception as a failed test.
    Api api() {
        auto made = Api::create_for_tests(server.base(), TestTrust{server.ca_file()});
        if (!made) throw std::runtime_error(made.error());
        return std::move(*made);
    }

    // Makes one raw call with a client of its own. The client is a named local so that it outlives
    // the operation, which run_blocking drives to its end before returning.
    CallResult call(Method method, std::string path, std::optional<std::string> token = {},
                    std::optional<json> body = {}) {
        const auto client = api();
        return run_blocking(
            client.call(method, std::move(path), std::move(token), std::move(body)));
    }

    // Started while the fixture is constructed, so base() and ca_file() are ready before a test
    // body runs.
    AccountServer server = AccountServer::start();
};

// Whole header lists are compared, so a changed order, a missing header or an additional one
// fails, not just a wrong value.
TEST_F(AccountApi, SendsItsHeadersInOrderAndACompactBody) {
    const auto host = "Host: " + server.base().substr(std::string("https://").size());
    struct Case {
        Method method;
        std::optional<std::string> token;
        std::optional<json> body;
        std::string request_line_method;
        std::vector<std::string> headers;
        std::string body_text;
    };
    // The members are deliberately unsorted: nlohmann's default object sorts keys by byte value,
    // so "Alpha" comes before "beta" and "zeta", upper case first.
    const json body{{"zeta", 1}, {"Alpha", "ş \"x\""}, {"beta", json::array({true, nullptr})}};
    // Content-Length counts bytes, not characters. This text has 47 characters but 48 bytes, since
    // "ş" takes two in UTF-8, so the first case expects 48.
    const std::string compact = R"({"Alpha":"ş \"x\"","beta":[true,null],"zeta":1})";
    // Headers that depend on the arguments are left out, not sent empty: no token means no
    // Authorization, and no body means neither Content-Type nor Content-Length, as the GET and
    // DELETE cases show.
    const std::vector<Case> cases{
        {Method::Post,
         TOKEN,
         body,
         "POST",
         {host, "User-Agent: velto-remote/0.1.0", "X-Velto-Client: remote",
          "Accept: application/json", "Authorization: Bearer " + TOKEN,
          "Content-Type: application/json", "Content-Length: " + std::to_string(compact.size())},
         compact},
        {Method::Post,
         std::nullopt,
         json{{"a", 1}},
         "POST",
         {host, "User-Agent: velto-remote/0.1.0", "X-Velto-Client: remote",
          "Accept: application/json", "Content-Type: application/json", "Content-Length: 7"},
         R"({"a":1})"},
        {Method::Get,
         TOKEN,
         std::nullopt,
         "GET",
         {host, "User-Agent: velto-remote/0.1.0", "X-Velto-Client: remote",
          "Accept: application/json", "Authorization: Bearer " + TOKEN},
         ""},
        {Method::Delete,
         TOKEN,
         std::nullopt,
         "DELETE",
         {host, "User-Agent: velto-remote/0.1.0", "X-Velto-Client: remote",
          "Accept: application/json", "Authorization: Bearer " + TOKEN},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line_method);
        server.script("*", "*", velto_test::json_answer(200, {{"ok", true}}));
        // The server's log keeps growing over the loop, so each case counts from where the
        // previous one ended.
        const auto before = server.requests().size();
        EXPECT_EQ(call(c.method, "/api/app/probe", c.token, c.body), json({{"ok", true}}));
        const auto requests = server.requests();
        // Must stop the test on failure: back() on an empty list is undefined, and with a wrong
        // count it could be the request of an earlier case.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.method, c.request_line_method);
        EXPECT_EQ(request.path, "/api/app/probe");
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_EQ(request.body, c.body_text);
    }
}

TEST_F(AccountApi, ReadsAnswersByStatusAndSize) {
    // The two quotes count towards the size, so 16384 bytes hold 16382 letters, the length
    // expected below. The size must be at least 2, or the subtraction wraps.
    const auto padded_json = [](std::size_t size) {
        // A JSON string of exactly `size` bytes.
        return "\"" + std::string(size - 2, 'x') + "\"";
    };
    // Pads with trailing blanks, which JSON permits, so only the size changes and the error code
    // stays readable. The object itself is 18 bytes, so 16384 means 16366 blanks; a smaller size
    // than 18 would wrap.
    const auto padded_error = [](std::size_t size) {
        std::string text = R"({"error":"denied"})";
        return text + std::string(size - text.size(), ' ');
    };
    struct Case {
        std::string name;
        json answer;
        CallResult expected;
    };
    // The size limit is 16384 bytes inclusive and comes before the status: a 401 one byte over it
    // turns into Unexpected and loses its code. Within the limit, a 204 gives no value even if it
    // has a body, while 200 and 201 need exactly one JSON value. Other statuses become Status
    // whatever the body holds; an unusable error code, such as one of 65 bytes, is replaced by an
    // empty one. A connection closed without an answer is Transport.
    const std::vector<Case> cases{
        {"204 with a body", velto_test::answer(204, "{\"a\":1}"), std::nullopt},
        {"200 empty", velto_test::answer(200, ""), std::unexpected(Unexpected{})},
        {"200 blanks around", velto_test::answer(200, " \r\n[1,2] \n"), json::array({1, 2})},
        {"201 value", velto_test::answer(201, "\"x\""), json("x")},
        {"200 two values", velto_test::answer(200, "{} {}"), std::unexpected(Unexpected{})},
        {"200 not json", velto_test::answer(200, "<html>"), std::unexpected(Unexpected{})},
        {"200 of 16384 bytes", velto_test::answer(200, padded_json(16384)),
         json(std::string(16382, 'x'))},
        {"200 of 16385 bytes", velto_test::answer(200, padded_json(16385)),
         std::unexpected(Unexpected{})},
        {"401 of 16384 bytes", velto_test::answer(401, padded_error(16384)),
         std::unexpected(Status{401, "denied", std::nullopt})},
        {"401 of 16385 bytes", velto_test::answer(401, padded_error(16385)),
         std::unexpected(Unexpected{})},
        {"302 not followed", velto_test::answer(302, "", {{"Location", "/api/app/elsewhere"}}),
         std::unexpected(Status{302, "", std::nullopt})},
        {"error of 64 bytes", velto_test::json_answer(400, {{"error", std::string(64, 'c')}}),
         std::unexpected(Status{400, std::string(64, 'c'), std::nullopt})},
        {"error of 65 bytes", velto_test::json_answer(400, {{"error", std::string(65, 'c')}}),
         std::unexpected(Status{400, "", std::nullopt})},
        {"error a number", velto_test::json_answer(400, {{"error", 400}}),
         std::unexpected(Status{400, "", std::nullopt})},
        {"500 not json", velto_test::answer(500, "oops"),
         std::unexpected(Status{500, "", std::nullopt})},
        {"closed without answer", json{{"action", "close"}}, std::unexpected(Transport{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted for this one path, so a followed redirect would leave a request for another
        // path in the log checked at the end.
        server.script("GET", "/api/app/session", c.answer);
        EXPECT_EQ(call(Method::Get, "/api/app/session"), c.expected);
    }
    // The redirect was answered as it came: nothing asked for its target.
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/api/app/session");
}

TEST_F(AccountApi, RetryAfterFromTheAnswer) {
    // Outer blanks and one leading plus are accepted, and large waits are cut to a day, so 90000
    // becomes 86400. Twenty nines exceed 64 bits and give no wait at all instead of the cap. The
    // last literal is split because a hex escape swallows all hex digits after it: written
    // together, "\x8012" would be one oversized escape.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"  120  ", 120},
        {"+30", 30},
        {"90000", 86400},
        {"0", 0},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"12\x01", std::nullopt},
        {"\x80"
         "12",
         std::nullopt},
    };
    for (const auto& [value, seconds] : cases) {
        SCOPED_TRACE(value);
        server.script(
            "*", "*",
            velto_test::answer(429, R"({"error":"slow_down"})", {{"Retry-After", value}}));
        // An unreadable Retry-After costs just the waiting time; the status and the "slow_down"
        // code still arrive.
        EXPECT_EQ(call(Method::Post, "/api/app/sessions", std::nullopt, json::object()),
                  CallResult(std::unexpected(Status{429, "slow_down", seconds})));
    }
    // Neither header nor body: the status alone is enough for a Status error.
    server.script("*", "*", velto_test::answer(429));
    EXPECT_EQ(call(Method::Get, "/"), CallResult(std::unexpected(Status{429, "", std::nullopt})));
}

TEST_F(AccountApi, SilentServerEndsAtTheWholeRequestLimit) {
    // 20 s of the runtime's clock pass in four real seconds.
    runtime::set_time_scale(5);
    // The server takes the request and does not answer, so the client's own limit is what has to
    // end the call.
    server.script("*", "*", json{{"action", "silent"}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(Method::Get, "/api/app/session"), CallResult(std::unexpected(Transport{})));
    // One second less than the limit leaves room for timer tolerance. At scale 5, 19 s of the
    // runtime's clock are 3.8 real seconds, so a connection failing early would not pass as a
    // time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              runtime::real_duration(std::chrono::seconds(19)));
    // A plain call that runs out of time is not repeated; the second try belongs to sign_up.
    EXPECT_EQ(server.requests().size(), 1U);
}

// When the timeout drops the waiting call, the transfer behind it has to stop as well, not just
// its result be discarded.
TEST_F(AccountApi, CancelledCallHangsUpLongBeforeTheLimit) {
    server.script("*", "*", json{{"action", "silent"}});
    const auto client = api();
    const auto result = run_blocking(
        runtime::timeout(std::chrono::milliseconds(300),
                         client.call(Method::Get, "/api/app/session", TOKEN, std::nullopt)));
    EXPECT_FALSE(result.has_value());
    // The transfer on the blocking pool notices its caller is gone and closes the connection,
    // instead of holding it (and a pool thread) for the 20 s limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The connection is closed on another thread after run_blocking has returned, so the test
    // polls. The 15 s bound stays under the 20 s limit, so a close caused by that limit would come
    // too late to pass.
    while (server.open_connections() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.open_connections(), 0U);
    // The request had reached the server, so the cancellation hit a call waiting for its answer,
    // not one still connecting.
    EXPECT_EQ(server.requests().size(), 1U);
}

// A refused certificate appears as Transport, the same error as an unreachable server.
TEST_F(AccountApi, CertificateOfAnotherAuthorityIsRefused) {
    auto other = AccountServer::start();
    other.script("*", "*", velto_test::json_answer(200, {{"ok", true}}));
    // Trusts this fixture's CA, talks to a server whose certificate another CA signed.
    auto client = Api::create_for_tests(other.base(), TestTrust{server.ca_file()});
    // Creating a client does not check the certificate; the refusal comes with the first call.
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(run_blocking(client->call(Method::Get, "/api/app/session", TOKEN, std::nullopt)),
              CallResult(std::unexpected(Transport{})));
    // One connection but no request: the handshake failed first, so the bearer token in this call
    // was not sent.
    EXPECT_EQ(other.connections(), 1U);
    EXPECT_TRUE(other.requests().empty());
    // Without the test CA, the system's roots do not know either server.
    auto system = Api::create(server.base());
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(run_blocking(system->call(Method::Get, "/", std::nullopt, std::nullopt)),
              CallResult(std::unexpected(Transport{})));
}

// Uses no fixture because it needs servers without TLS. The address is judged when the client is
// created, before there is anything to send.
TEST(AccountApiPlain, HttpOnlyToLoopbackHosts) {
    auto loopback = AccountServer::start({.host = "127.0.0.1", .tls = false});
    loopback.script("*", "*", velto_test::json_answer(200, {{"ok", true}}));
    auto client = Api::create(loopback.base());
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(run_blocking(client->call(Method::Get, "/x", std::nullopt, std::nullopt)),
              CallResult(json{{"ok", true}}));

    // 127.0.0.2 is on this machine too, but only the three loopback names may go without TLS.
    auto other = AccountServer::start({.host = "127.0.0.2", .tls = false});
    // The refusal is the fixed NOT_HTTPS text from create, so no client exists to make a call
    // with, and the server below sees no connection.
    EXPECT_EQ(Api::create(other.base()), std::unexpected(std::string(Api::NOT_HTTPS)));
    EXPECT_EQ(other.connections(), 0U);
}

// A second try is made when no answer came, at most once. Any answer, even an error or an unusable
// one, ends the operation.
TEST_F(AccountApi, SignUpIsSentOnceMoreOnlyAfterATransportFailure) {
    const json issued{{"account", good_account("alice")}, {"token", std::string(43, 'T')}};
    struct Case {
        std::string name;
        json first;
        // Empty where no second request may follow; the expected count is then 1.
        std::optional<json> second;
        std::size_t requests;
        std::expected<Issued, AccountError> expected;
    };
    const Issued alice{{"alice", "alice@" + std::string(ACCOUNT_DOMAIN), "active"},
                       std::string(43, 'T')};
    // After a closed connection the second outcome is final, whether an account, a 409 or another
    // close. A 503 is returned at once, and so is the 204, which counts as an answer but has no
    // account to read and so becomes Unexpected.
    const std::vector<Case> cases{
        {"closed, then issued", json{{"action", "close"}}, velto_test::json_answer(200, issued), 2,
         alice},
        {"closed twice", json{{"action", "close"}}, json{{"action", "close"}}, 2,
         std::unexpected(Transport{})},
        {"closed, then 409", json{{"action", "close"}},
         velto_test::json_answer(409, {{"error", "request_conflict"}}), 2,
         std::unexpected(Status{409, "request_conflict", std::nullopt})},
        {"503", velto_test::json_answer(503, {{"error", "registration_closed"}}), std::nullopt, 1,
         std::unexpected(Status{503, "registration_closed", std::nullopt})},
        {"issued", velto_test::json_answer(200, issued), std::nullopt, 1, alice},
        {"204", velto_test::answer(204), std::nullopt, 1, std::unexpected(Unexpected{})},
    };
    // A fixed id makes the body predictable, so it can be rebuilt below and compared byte for
    // byte.
    const auto id = request_id(std::array<std::uint8_t, 16>{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("POST", "/api/app/accounts", c.first);
        // Scripts for the same method and path are used up in order: the first answers the first
        // try, this one the repeat.
        if (c.second) server.script("POST", "/api/app/accounts", *c.second);
        const auto before = server.requests().size();
        const auto client = api();
        EXPECT_EQ(run_blocking(client.sign_up("alice", std::string(15, 'p'), id)), c.expected);
        const auto requests = server.requests();
        // Counted from this case's start, and fatal so that the loop below runs over the expected
        // requests.
        ASSERT_EQ(requests.size() - before, c.requests);
        const auto expected_body = sign_up_body("alice", std::string(15, 'p'), id).dump();
        // The repeat must carry the same request id and body as the first try, so that both are
        // one sign-up and not two.
        for (auto i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].body, expected_body);
            EXPECT_EQ(requests[i].path, "/api/app/accounts");
        }
    }
}

// A silent server counts as a transport failure too, so the request is repeated after the full
// limit, about four real seconds here.
TEST_F(AccountApi, SignUpTimeOutIsSentOnceMore) {
    runtime::set_time_scale(5);
    const json issued{{"account", good_account("bob")}, {"token", std::string(43, 'T')}};
    server.script("POST", "/api/app/accounts", json{{"action", "silent"}});
    server.script("POST", "/api/app/accounts", velto_test::json_answer(201, issued));
    const auto client = api();
    // The id is random here, so the bodies cannot be compared with a known text; they are compared
    // with each other below.
    const auto result = run_blocking(client.sign_up("bob", std::string(20, 'p'), new_request_id()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->account.username, "bob");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].body, requests[1].body);
}

// One client goes through the operations in a fixed order. The log is checked at the end by
// position, so a call added in the middle shifts the indexes used there.
TEST_F(AccountApi, EndpointOperations) {
    const auto client = api();
    const std::string token(43, 'k');

    server.script(
        "POST", "/api/app/sessions",
        velto_test::json_answer(200, {{"account", good_account("alice")}, {"token", token}}));
    const auto signed_in = run_blocking(client.sign_in("alice", "correct horse battery", "PC"));
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(signed_in->token, token);

    server.script("GET", "/api/app/session",
                  velto_test::json_answer(200, {{"account", good_account("alice")}}));
    EXPECT_EQ(run_blocking(client.session(token)),
              (PublicAccount{"alice", "alice@" + std::string(ACCOUNT_DOMAIN), "active"}));
    // A 204 is a success for a plain call, but session needs an account, so the missing value
    // becomes Unexpected.
    server.script("GET", "/api/app/session", velto_test::answer(204));
    EXPECT_EQ(run_blocking(client.session(token)), std::unexpected(AccountError{Unexpected{}}));

    // Two separate pairs: server_key signs the assertion, while the device's public key goes into
    // its dk claim and into the request.
    const auto server_key = relay::DeviceKey::generate();
    const auto device = relay::DeviceKey::generate();
    velto_test::PayloadFields fields;
    // Must be the key passed to remote_assertion below; an assertion naming another device is
    // refused.
    fields.dk = relay::account::encode_key(device.public_key());
    const auto assertion = velto_test::sign_assertion(server_key, velto_test::payload_json(fields));
    server.script("POST", "/api/app/remote-assertion",
                  velto_test::json_answer(200, {{"assertion", assertion}}));
    // The result keeps the assertion text unchanged and adds the expiry read from its payload,
    // here the one in the default PayloadFields.
    EXPECT_EQ(run_blocking(client.remote_assertion(token, device.public_key())),
              (Assertion{assertion, 1700003600}));

    // Sign-out needs no particular answer body: an empty 204 and a 200 with an unrelated member
    // both succeed.
    for (const auto& answer : {velto_test::answer(204), velto_test::json_answer(200, {{"x", 1}})}) {
        server.script("DELETE", "/api/app/session", answer);
        EXPECT_TRUE(run_blocking(client.sign_out(token)).has_value());
    }
    // An error status is still handed to the caller, even a 401 for the session being ended.
    server.script("DELETE", "/api/app/session", velto_test::json_answer(401, {{"error", "x"}}));
    EXPECT_EQ(run_blocking(client.sign_out(token)),
              std::unexpected(AccountError{Status{401, "x", std::nullopt}}));

    const auto requests = server.requests();
    // One sign-in, two session reads, one assertion and three sign-outs make 7, so none was
    // repeated. Fatal, because the checks below index into the list.
    ASSERT_EQ(requests.size(), 7U);
    const std::vector<std::pair<std::string, std::string>> lines{
        {"POST", "/api/app/sessions"},  {"GET", "/api/app/session"},
        {"GET", "/api/app/session"},    {"POST", "/api/app/remote-assertion"},
        {"DELETE", "/api/app/session"}, {"DELETE", "/api/app/session"},
        {"DELETE", "/api/app/session"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(requests[i].method, lines[i].first);
        EXPECT_EQ(requests[i].path, lines[i].second);
    }
    // Index 0 is the sign-in and index 3 the assertion request, the two operations here that send
    // a body.
    EXPECT_EQ(requests[0].body, sign_in_body("alice", "correct horse battery", "PC").dump());
    EXPECT_EQ(requests[3].body, assertion_body(device.public_key()).dump());
}

}  // namespace
}  // namespace velto_remote::account
