/*
 * Drives the relay client against a TestRelay running on the runtime's executor, and checks both
 * the typed errors and their exact texts. The fixture holds the account server's key, a host key
 * and the relay; tests shape the relay's behaviour with set_faults before they make a client call,
 * and run_blocking turns each coroutine into a plain result. Registration is a signed exchange of
 * request, challenge and proof, and pair_up builds on it to get two connected pipes for the
 * forwarding tests. Tables cover account verdicts, latencies and answers out of place, and the
 * last tests check signed messages and error texts without a relay.
 */
#include "relay/client.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "relay/account.hpp"
#include "relay/challenge.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/relay_error_names.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
namespace client = relay::client;
using client::ClientError;
using proto::messages::AccountClaim;
using proto::messages::AccountDevice;
using proto::messages::AccountState;
using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using velto_test::RelayFaults;
using velto_test::run_blocking;
using velto_test::TestRelay;

// A success becomes "no error", so one EXPECT_EQ against an error text also fails, readably, when
// the call unexpectedly succeeded.
template <class T>
std::string error_text(const std::expected<T, ClientError>& result) {
    return result ? std::string("no error") : result.error().message();
}

class RelayClient : public testing::Test {
  protected:
    // The signer is the key whose public half the fixture's relay was given, and dk ties the
    // assertion to one device. Passing another device's key therefore yields a well-signed
    // assertion that does not fit host_key.
    std::string assertion_for(const relay::DeviceKey& device, std::string name = "Ayşe") const {
        velto_test::PayloadFields fields;
        fields.name = std::move(name);
        fields.dk = relay::account::encode_key(device.public_key());
        // Read as Unix seconds, the two bounds lie in 2023 and 2096, so the assertion does not
        // expire under a running test.
        fields.iat = "1700000000";
        fields.exp = "4000000000";
        return velto_test::sign_assertion(account_server, velto_test::payload_json(fields));
    }

    // Must stay declared before relay: members are initialised in declaration order, and the
    // relay's initialiser reads this key's public half.
    relay::DeviceKey account_server = relay::DeviceKey::generate();
    relay::DeviceKey host_key = relay::DeviceKey::generate();
    TestRelay relay{runtime::executor(), {.account_server = account_server.public_key()}};
};

// The key registers a second time while the first connection is still held in first, so a live
// registration must not push the same key to a new ID.
TEST_F(RelayClient, RegisterGivesEveryKeyItsOwnStableNineDigitId) {
    const auto first = run_blocking(client::register_(relay.address(), host_key));
    ASSERT_TRUE(first.has_value()) << error_text(first);
    const auto again = run_blocking(client::register_(relay.address(), host_key));
    ASSERT_TRUE(again.has_value()) << error_text(again);
    const auto other =
        run_blocking(client::register_(relay.address(), relay::DeviceKey::generate()));
    ASSERT_TRUE(other.has_value()) << error_text(other);

    EXPECT_EQ(first->id, again->id);
    EXPECT_EQ(first->id, relay.id_for(host_key.public_key()));
    EXPECT_NE(first->id, other->id);
    // The bounds are the smallest and the largest number of nine digits, so an ID is never shown
    // with leading zeros.
    EXPECT_GE(first->id, 100000000u);
    EXPECT_LE(first->id, 999999999u);
    EXPECT_TRUE(first->connection.is_open());
}

TEST_F(RelayClient, PingOnTheControlConnectionIsAnsweredWithPong) {
    auto registration = run_blocking(client::register_(relay.address(), host_key));
    ASSERT_TRUE(registration.has_value()) << error_text(registration);
    auto& connection = registration->connection;
    // The connection is passed as a parameter, which the coroutine frame keeps. The reference
    // stays valid because registration lives in the test body, which waits in run_blocking.
    const auto pong = run_blocking([](client::Connection& c) -> client::Result<RelayResponse> {
        const RelayRequest ping = RelayRequest::Ping{};
        if (auto sent = co_await client::request(c, ping); !sent) {
            co_return std::unexpected(sent.error());
        }
        auto answer = co_await client::next(c);
        co_return answer;
    }(connection));
    ASSERT_TRUE(pong.has_value()) << error_text(pong);
    EXPECT_TRUE(std::holds_alternative<RelayResponse::Pong>(*pong));
}

struct AccountCase {
    const char* name;
    // Unsigned does carry a signature, but one made with a newly generated key instead of
    // account_server.
    enum { None, Own, OtherDevice, Unsigned } assertion;
    // False sends the row to a second relay that was built without an account server key.
    bool relay_has_accounts;
    AccountState expected;
    friend void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }
};

class RegisterV2Table : public RelayClient, public testing::WithParamInterface<AccountCase> {};

// A claim the relay turns down does not fail the call: in each row the registration succeeds with
// the proper ID, and the verdict shows in the account field alone.
TEST_P(RegisterV2Table, ReturnsTheRelaysAccountVerdict) {
    const auto& c = GetParam();
    std::optional<AccountClaim> claim;
    switch (c.assertion) {
        case AccountCase::None:
            break;
        case AccountCase::Own:
            claim = AccountClaim{assertion_for(host_key), "Ofis"};
            break;
        case AccountCase::OtherDevice:
            // The account server's signature is good here, but dk names a different key from the
            // one that registers, and that mismatch alone must lead to Rejected.
            claim = AccountClaim{assertion_for(relay::DeviceKey::generate()), "Ofis"};
            break;
        case AccountCase::Unsigned: {
            velto_test::PayloadFields fields;
            // dk names the registering key correctly, so the row tests the signer and not the
            // device binding.
            fields.dk = relay::account::encode_key(host_key.public_key());
            fields.exp = "4000000000";
            claim = AccountClaim{velto_test::sign_assertion(relay::DeviceKey::generate(),
                                                            velto_test::payload_json(fields)),
                                 "Ofis"};
            break;
        }
    }
    TestRelay plain(runtime::executor());
    const auto address = c.relay_has_accounts ? relay.address() : plain.address();
    const auto registration = run_blocking(client::register_v2(address, host_key, claim));
    ASSERT_TRUE(registration.has_value()) << error_text(registration);
    // The ID is looked up on the same relay the call went to; the other one has not seen host_key
    // in this test.
    EXPECT_EQ(registration->id,
              (c.relay_has_accounts ? relay : plain).id_for(host_key.public_key()));
    EXPECT_EQ(registration->account, c.expected);
}

// The name of each row becomes part of the test's name, so it must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RelayClient, RegisterV2Table,
    testing::Values(AccountCase{"no_account", AccountCase::None, true, AccountState::Unbound},
                    AccountCase{"own_assertion", AccountCase::Own, true, AccountState::Bound},
                    AccountCase{"assertion_of_another_device", AccountCase::OtherDevice, true,
                                AccountState::Rejected},
                    AccountCase{"assertion_not_from_the_account_server", AccountCase::Unsigned,
                                true, AccountState::Rejected},
                    AccountCase{"relay_without_accounts", AccountCase::Own, false,
                                AccountState::Disabled}),
    [](const auto& info) { return std::string(info.param.name); });

// Connect and join through the relay, then `exchange` the two pipes.
struct Pair {
    client::Connection viewer;
    client::Connection host;
    client::Token viewer_token{};
};

// Registers a host, lets a viewer connect to its ID, and answers the announced token with a join.
// Both arguments are taken by value so that the coroutine frame owns them across suspensions. The
// registration is a local: its control connection ends with this coroutine, while the two pipes
// live on in the Pair.
asio::awaitable<std::expected<Pair, std::string>> pair_up(std::string address,
                                                          relay::DeviceKey key) {
    using namespace asio::experimental::awaitable_operators;
    auto registration = co_await client::register_(address, key);
    if (!registration) co_return std::unexpected("register: " + registration.error().message());
    // Connecting has to run as its own task. If it were awaited here, nobody would read Incoming
    // and join while the viewer waits for its host.
    auto viewer = runtime::spawn_task(client::connect(address, registration->id));
    auto incoming = co_await client::next(registration->connection);
    if (!incoming) co_return std::unexpected("incoming: " + incoming.error().message());
    // The pointer looks into incoming, so incoming must outlive the last use of the token below.
    const auto* announced = std::get_if<RelayResponse::Incoming>(&*incoming);
    if (announced == nullptr) co_return std::unexpected("no Incoming");
    auto host = co_await client::join(address, announced->token);
    if (!host) co_return std::unexpected("join: " + host.error().message());
    auto connected = co_await viewer.join();
    // There are two layers to check: whether the task finished, then whether connect succeeded.
    // The double dereference below is valid only after both.
    if (!connected || !*connected) co_return std::unexpected("connect failed");
    auto& pipe = **connected;
    // Both ends must have been given the same token, otherwise the host joined some other viewer's
    // session.
    if (pipe.token != announced->token) co_return std::unexpected("tokens differ");
    co_return Pair{std::move(pipe.connection), std::move(*host), pipe.token};
}

// With random bytes a lost, repeated or swapped chunk shows up in the comparison, which a constant
// fill could hide.
std::vector<std::uint8_t> random_block(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// Writes `out` and half-closes, while reading everything the other side sends until it
// half-closes in turn.
asio::awaitable<std::vector<std::uint8_t>> send_and_receive(client::Connection& socket,
                                                            const std::vector<std::uint8_t>& out) {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        // The half-close is what ends the other side's read loop. Without it both readers would
        // wait forever, each for an end that does not come. It follows the completed write, so no
        // bytes are cut off.
        socket.shutdown(client::Connection::shutdown_send);
    };
    auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> in;
        std::array<std::uint8_t, 16384> chunk{};
        for (;;) {
            // The tuple form returns the end of the stream as an error value; plain use_awaitable
            // would throw it and lose the bytes gathered so far.
            const auto [error, n] = co_await socket.async_read_some(
                asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            // The bytes are appended before the error is looked at, so data delivered together
            // with an error is kept. Any error ends the loop, which means a broken connection
            // appears as a short result in the caller's comparison.
            in.insert(in.end(), chunk.begin(), chunk.begin() + n);
            if (error) co_return in;
        }
    };
    // Reading and writing must overlap: if both ends wrote their whole block first, full buffers
    // could stall them against each other. The void result of the writer drops out, so the
    // combination yields just the received bytes.
    auto received = co_await (reader() && writer());
    co_return received;
}

class ForwardTable : public RelayClient, public testing::WithParamInterface<int> {};

// The parameter is the relay's latency in milliseconds, set before the pair is made. Each block is
// 1 << 20, or 1048576, bytes, many times the 16384-byte read chunk, so the data has to be put
// together from many reads.
TEST_P(ForwardTable, OneMebibyteCrossesEachWayUnchanged) {
    RelayFaults faults;
    faults.latency = std::chrono::milliseconds(GetParam());
    relay.set_faults(faults);
    auto pair = run_blocking(pair_up(relay.address(), host_key));
    ASSERT_TRUE(pair.has_value()) << pair.error();

    const auto to_host = random_block(1 << 20);
    const auto to_viewer = random_block(1 << 20);
    auto [at_viewer, at_host] = run_blocking(
        [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
            using namespace asio::experimental::awaitable_operators;
            // The blocks cross over: the viewer sends to_host and gets back what the host sent, so
            // v must equal to_viewer and h must equal to_host. Both directions run at the same
            // time.
            auto [v, h] = co_await (send_and_receive(pair->viewer, to_host) &&
                                    send_and_receive(pair->host, to_viewer));
            co_return std::pair{std::move(v), std::move(h)};
        }());
    EXPECT_TRUE(at_host == to_host);
    EXPECT_TRUE(at_viewer == to_viewer);
}

INSTANTIATE_TEST_SUITE_P(RelayClient, ForwardTable, testing::Values(0, 20), [](const auto& info) {
    return "latency_" + std::to_string(info.param) + "ms";
});

// Each pass replaces the relay's faults, so one relay serves the whole table. The typed error and
// the text are both checked, since a wrong name in the text would leave the code itself intact.
TEST_F(RelayClient, EveryRefusalCodeShowsItsName) {
    for (const auto& [code, name] : velto_test::relay_error_names()) {
        RelayFaults faults;
        faults.refuse = code;
        relay.set_faults(faults);
        const auto result = run_blocking(client::connect(relay.address(), 123456789));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ClientError(ClientError::Refused{code}));
        EXPECT_EQ(result.error().message(), "the relay refused: " + std::string(name));
    }
}

// Nothing registers in this test, so the ID is well formed but has no holder.
TEST_F(RelayClient, ConnectToAnIdThatIsNotRegisteredIsRefusedOffline) {
    const auto result = run_blocking(client::connect(relay.address(), 123456789));
    EXPECT_EQ(error_text(result), "the relay refused: Offline");
}

TEST_F(RelayClient, JoinWithAnUnknownTokenIsRefused) {
    const auto result = run_blocking(client::join(relay.address(), client::Token{1, 2, 3}));
    EXPECT_EQ(error_text(result), "the relay refused: BadToken");
}

// The same relay still takes the plain registration afterwards, which shows that the refusal
// concerns the newer request and not the relay or the key.
TEST_F(RelayClient, OldRelayRefusesAccountRegistrationAsProtocol) {
    RelayFaults faults;
    faults.old_relay = true;
    relay.set_faults(faults);
    const auto v2 = run_blocking(client::register_v2(relay.address(), host_key, std::nullopt));
    EXPECT_EQ(error_text(v2), "the relay refused: Protocol");
    const auto plain = run_blocking(client::register_(relay.address(), host_key));
    EXPECT_TRUE(plain.has_value()) << error_text(plain);
}

// Plays the registration by hand in order to sign the wrong message. The key and the nonce are
// right, but the signature covers list_message where a Register calls for register_message, so a
// proof made for one operation cannot serve for the other.
TEST_F(RelayClient, RelayRefusesAProofMadeForTheOtherOperation) {
    const auto result = run_blocking(
        [](std::string address, relay::DeviceKey key) -> client::Result<RelayResponse> {
            auto c = co_await client::open(address);
            if (!c) co_return std::unexpected(c.error());
            const RelayRequest hello = RelayRequest::Register{key.public_key()};
            co_await client::request(*c, hello);
            auto challenge = co_await client::next(*c);
            if (!challenge) co_return std::unexpected(challenge.error());
            // A reference into challenge, which stays alive until the coroutine ends. An answer of
            // another kind makes std::get throw, and the test fails.
            const auto& nonce = std::get<RelayResponse::Challenge>(*challenge).nonce;
            const auto signature = key.sign(relay::list_message(nonce));
            const RelayRequest proof =
                RelayRequest::Proof{proto::Bytes(signature.begin(), signature.end())};
            co_await client::request(*c, proof);
            auto answer = co_await client::next(*c);
            co_return answer;
        }(relay.address(), host_key));
    EXPECT_EQ(error_text(result), "the relay refused: BadProof");
}

// An answer out of place, and the exchange that must reject it.
struct UnexpectedCase {
    const char* name;
    RelayFaults faults;
    // Returns the text from error_text. All exchanges share this signature, so connecting and
    // joining take a key they do not use.
    std::function<std::string(const std::string& address, const relay::DeviceKey& key)> exchange;
    friend void PrintTo(const UnexpectedCase& c, std::ostream* os) { *os << c.name; }
};

// Puts the answer in place of the reply to the client's opening request, where registration
// expects a challenge and connect or join expects its outcome.
RelayFaults first(RelayResponse answer) {
    RelayFaults faults;
    faults.first_answer = std::move(answer);
    return faults;
}

// Puts the answer where the reply to the proof is due, after a normal challenge. The word final is
// special only in class and virtual function declarations, so it is a valid function name here.
RelayFaults final(RelayResponse answer) {
    RelayFaults faults;
    faults.final_answer = std::move(answer);
    return faults;
}

std::string do_register(const std::string& address, const relay::DeviceKey& key) {
    return error_text(run_blocking(client::register_(address, key)));
}
std::string do_register_v2(const std::string& address, const relay::DeviceKey& key) {
    return error_text(run_blocking(client::register_v2(address, key, std::nullopt)));
}
std::string do_connect(const std::string& address, const relay::DeviceKey&) {
    return error_text(run_blocking(client::connect(address, 123456789)));
}

// Shared by do_join and the table rows below, so that a Connected answer can carry exactly the
// token that was sent or one that is off by a single bit.
const client::Token token{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// Turns the last byte from 7 into 6 (7 ^ 1) in a copy. A comparison that stopped short of the
// sixteenth byte would take the two tokens for equal.
client::Token flipped(client::Token t) {
    t[15] ^= 1;
    return t;
}

std::string do_join(const std::string& address, const relay::DeviceKey&) {
    return error_text(run_blocking(client::join(address, token)));
}

class UnexpectedTable : public RelayClient, public testing::WithParamInterface<UnexpectedCase> {};

TEST_P(UnexpectedTable, IsRejectedAsUnexpected) {
    relay.set_faults(GetParam().faults);
    EXPECT_EQ(GetParam().exchange(relay.address(), host_key), "unexpected answer from the relay");
}

// The answers are proper protocol messages, wrong only for the moment they arrive in. The two
// registration forms get each other's final reply, so neither may settle for an answer that merely
// contains an ID.
INSTANTIATE_TEST_SUITE_P(
    RelayClient, UnexpectedTable,
    testing::Values(
        UnexpectedCase{"registered_without_challenge", first(RelayResponse::Registered{123456789}),
                       do_register},
        UnexpectedCase{"registered_v2_after_register_proof",
                       final(RelayResponse::RegisteredV2{123456789, AccountState::Unbound}),
                       do_register},
        UnexpectedCase{"registered_after_register_v2_proof",
                       final(RelayResponse::Registered{123456789}), do_register_v2},
        UnexpectedCase{"pong_to_register", first(RelayResponse::Pong{}), do_register},
        UnexpectedCase{"incoming_to_connect", first(RelayResponse::Incoming{token}), do_connect},
        UnexpectedCase{"devices_to_connect", first(RelayResponse::Devices{}), do_connect},
        UnexpectedCase{"connected_with_another_token_to_join",
                       first(RelayResponse::Connected{flipped(token)}), do_join},
        UnexpectedCase{"challenge_to_join", first(RelayResponse::Challenge{}), do_join}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the row with the flipped token: without it, a join that rejected every
// Connected answer would pass the table.
TEST_F(RelayClient, JoinAcceptsConnectedWithTheIdenticalToken) {
    relay.set_faults(first(RelayResponse::Connected{token}));
    EXPECT_EQ(do_join(relay.address(), host_key), "no error");
}

// A close before any part of an answer gives Closed, unlike a close inside a frame, which the next
// test expects as a Proto error.
TEST_F(RelayClient, RelayClosingAfterTheRequestIsClosed) {
    RelayFaults faults;
    faults.hang_up = true;
    relay.set_faults(faults);
    const auto result = run_blocking(client::register_(relay.address(), host_key));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ClientError(ClientError::Closed{}));
    EXPECT_EQ(result.error().message(), "the relay closed the connection");
}

TEST_F(RelayClient, RelayClosingInsideAFrameBodyIsAProtocolError) {
    RelayFaults faults;
    faults.close_mid_frame = true;
    relay.set_faults(faults);
    const auto result = run_blocking(client::connect(relay.address(), 123456789));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<ClientError::Proto>(result.error()));
    EXPECT_EQ(result.error().message(), "connection: early eof");
}

TEST_F(RelayClient, ListDevicesReturnsTheAccountsDevices) {
    const auto assertion = assertion_for(host_key);
    auto registration = run_blocking(
        client::register_v2(relay.address(), host_key, AccountClaim{assertion, "Ofis"}));
    ASSERT_TRUE(registration.has_value()) << error_text(registration);
    // Checked first, because a host that is not bound would make the list below differ for a
    // reason that has nothing to do with listing.
    ASSERT_EQ(registration->account, AccountState::Bound);

    const auto devices = run_blocking(client::list_devices(relay.address(), assertion, host_key));
    ASSERT_TRUE(devices.has_value()) << error_text(devices);
    EXPECT_EQ(*devices, (std::vector<AccountDevice>{{registration->id, "Ofis", true}}));
}

// Two different refusals: the first relay knows accounts but not this signer, while the second has
// no account server at all and refuses even an assertion that the first would accept.
TEST_F(RelayClient, ListDevicesIsRefusedForAnAssertionTheRelayDoesNotAccept) {
    const auto stranger = relay::DeviceKey::generate();
    velto_test::PayloadFields fields;
    fields.dk = relay::account::encode_key(host_key.public_key());
    fields.exp = "4000000000";
    const auto forged = velto_test::sign_assertion(stranger, velto_test::payload_json(fields));
    EXPECT_EQ(error_text(run_blocking(client::list_devices(relay.address(), forged, host_key))),
              "the relay refused: AccountRejected");

    TestRelay plain(runtime::executor());
    EXPECT_EQ(error_text(run_blocking(
                  client::list_devices(plain.address(), assertion_for(host_key), host_key))),
              "the relay refused: AccountsDisabled");
}

// The relay is made to send 40 devices. The client must keep indices 0 to 31 in their order, drop
// 32 to 39, and clean the names without touching the other fields.
TEST_F(RelayClient, ListDevicesKeepsTheFirst32AndCleansTheirNames) {
    std::vector<AccountDevice> many;
    for (std::uint32_t i = 0; i < 40; ++i) {
        many.push_back({100000000 + i, "pc " + std::to_string(i), i % 2 == 0});
    }
    // The tab, the newline and the three spaces shrink to one space, and the zero-width space and
    // the control character vanish, which leaves "Ofis bilgisayar".
    many[0].name = "Ofis\t\n   bilgisa\u200Byar\x07";
    // Nothing visible is left of this name, yet the device must stay in the list with an empty
    // one.
    many[1].name = "\uFEFF";
    RelayFaults faults;
    faults.devices = many;
    relay.set_faults(faults);

    const auto devices =
        run_blocking(client::list_devices(relay.address(), assertion_for(host_key), host_key));
    ASSERT_TRUE(devices.has_value()) << error_text(devices);
    ASSERT_EQ(devices->size(), 32u);
    EXPECT_EQ((*devices)[0], (AccountDevice{100000000, "Ofis bilgisayar", true}));
    EXPECT_EQ((*devices)[1], (AccountDevice{100000001, "", false}));
    for (std::uint32_t i = 2; i < 32; ++i) {
        EXPECT_EQ((*devices)[i], many[i]);
    }

    // A list of no devices is a success with an empty vector, not an error.
    faults.devices = std::vector<AccountDevice>{};
    relay.set_faults(faults);
    const auto none =
        run_blocking(client::list_devices(relay.address(), assertion_for(host_key), host_key));
    ASSERT_TRUE(none.has_value()) << error_text(none);
    EXPECT_TRUE(none->empty());
}

// Restores real time however the test ends.
struct ScaledTime {
    // The scale is set through a free function and not per object, so without the reset later
    // tests in the same process would inherit it.
    explicit ScaledTime(double scale) { runtime::set_time_scale(scale); }
    ~ScaledTime() { runtime::set_time_scale(1); }
};

TEST_F(RelayClient, ListDevicesGivesUpAfterTenSecondsOfSilence) {
    RelayFaults faults;
    faults.silent = true;
    relay.set_faults(faults);
    // At this scale ten seconds pass in about ten real milliseconds. It must stay in scope until
    // waited is computed, because runtime::now is read on both sides of the call.
    const ScaledTime fast(1000);
    const auto started = runtime::now();
    const auto result =
        run_blocking(client::list_devices(relay.address(), assertion_for(host_key), host_key));
    const auto waited = runtime::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ClientError(ClientError::Timeout{}));
    EXPECT_EQ(result.error().message(), "the relay did not answer in time");
    // Only the lower bound is checked. The scale also magnifies scheduling delays: 5 ms of real
    // delay count as 5 s here, so a tight upper bound would fail at random.
    EXPECT_GE(waited, std::chrono::seconds(10));
}

TEST_F(RelayClient, OpenTriesEveryAddressInOrder) {
    // A bound socket that does not listen refuses connections for as long as it stays bound.
    asio::ip::tcp::socket refusing(runtime::executor());
    refusing.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which is why the real endpoint is read back
    // afterwards.
    refusing.bind({asio::ip::address_v4::loopback(), 0});
    const auto refused = refusing.local_endpoint();
    const asio::ip::tcp::endpoint listening(asio::ip::address_v4::loopback(), relay.port());

    // The refusing endpoint comes first, so success shows that one failed attempt does not end the
    // search.
    const auto second = run_blocking(client::open_any({refused, listening}));
    ASSERT_TRUE(second.has_value()) << error_text(second);
    EXPECT_EQ(second->remote_endpoint(), listening);
    // Small frames should go out without delay, so the opened connection must already have
    // TCP_NODELAY set.
    asio::ip::tcp::no_delay no_delay;
    second->get_option(no_delay);
    EXPECT_TRUE(no_delay.value());

    const auto none_accept = run_blocking(client::open_any({refused}));
    ASSERT_FALSE(none_accept.has_value());
    EXPECT_EQ(none_accept.error().message(), "cannot reach the relay: Connection refused");
}

// A name the resolver refuses without asking a name server (a label over 63 characters), so the
// failure is immediate on every machine.
const std::string unresolvable = std::string(70, 'a') + ".invalid:9";

// An empty list of endpoints has its own text, while bad addresses fail as Io: a name that does
// not resolve, a missing port, a service name for a port, and 70000, which is above 65535 and
// would become 4464 if cut to 16 bits.
TEST_F(RelayClient, OpenFailures) {
    const auto nothing = run_blocking(client::open_any({}));
    EXPECT_EQ(error_text(nothing), "cannot reach the relay: could not resolve to any address");

    for (const std::string& bad :
         std::vector<std::string>{unresolvable, "127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000"}) {
        const auto result = run_blocking(client::open(bad));
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_TRUE(std::holds_alternative<ClientError::Io>(result.error())) << bad;
        EXPECT_TRUE(result.error().message().starts_with("cannot reach the relay: ")) << bad;
    }
}

TEST_F(RelayClient, OpenResolvesNames) {
    const auto by_name = run_blocking(client::open("localhost:" + std::to_string(relay.port())));
    EXPECT_TRUE(by_name.has_value()) << error_text(by_name);
}

// No time is measured here; the kind of error tells the cases apart, since waiting out the limit
// would give Timeout instead of Io.
TEST_F(RelayClient, ListDevicesFailsAtOnceWhenTheNameDoesNotResolve) {
    const auto result =
        run_blocking(client::list_devices(unresolvable, assertion_for(host_key), host_key));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<ClientError::Io>(result.error()));
}

// The sizes are a context plus the 32-byte challenge: 24 + 32 = 56 and 28 + 32 = 60. The bytes 0
// to 31 are all different, so a shifted or reversed copy would be noticed. The last check makes
// the contexts differ within their first 24 bytes, so neither is a prefix of the other.
TEST(RelayMessages, ChallengeMessagesAreContextThenChallenge) {
    std::array<std::uint8_t, 32> challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
    const auto reg = relay::register_message(challenge);
    const auto list = relay::list_message(challenge);
    EXPECT_EQ(reg.size(), 56u);
    EXPECT_EQ(list.size(), 60u);
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), reg.end() - 32));
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), list.end() - 32));
    EXPECT_FALSE(std::equal(reg.begin(), reg.begin() + 24, list.begin()));
}

// An Io error gets a prefix before its detail, while a Proto error shows the protocol's own text
// unchanged.
TEST(RelayMessages, ErrorTexts) {
    EXPECT_EQ(ClientError(ClientError::Io{{}, "boom"}).message(), "cannot reach the relay: boom");
    EXPECT_EQ(ClientError(ClientError::Proto{proto::ProtoError::Empty{}}).message(),
              "empty message");
    EXPECT_EQ(ClientError(ClientError::Unexpected{}).message(), "unexpected answer from the relay");
}

}  // namespace
