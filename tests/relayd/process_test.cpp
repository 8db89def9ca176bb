// The velto-relay program as a process, met the way hosts, viewers and hostile clients meet it:
// registration and IDs kept across restarts, a streaming session through it, account device
// lists, token and registration lifetimes, per-address limits and bad input.
//
// Lifetimes run on the program's hidden time scale, and every wait is for an event (the relay
// closing a connection), never for a stretch of time.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer/connect.hpp"
#include "peer/service.hpp"
#include "peer/viewer.hpp"
#include "relay/account.hpp"
#include "relay/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "tests/peer/host_harness.hpp"
#include "tests/relayd/relay_process.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/run_blocking.hpp"

namespace {

using namespace std::chrono_literals;
using proto::messages::AccountClaim;
using proto::messages::AccountDevice;
using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using relayd_test::refusal;
using relayd_test::registered_id;
using relayd_test::RelayProcess;
using relayd_test::StateDir;
using relayd_test::Wire;
using velto_test::run_blocking;
using Words = std::vector<std::string>;

// Waits until `done` holds, polling; false when patience ran out.
template <class F>
bool eventually(F done) {
    // The deadline is checked after a failed poll, so `done` runs at least once. A `done` that
    // blocks is not interrupted, and the whole wait can then run past 30 seconds.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Host and viewer here are the peer library's own code on both ends of a real relay process:
// register, connect by ID and code, ask the host, stream frames, disconnect. Each step waits for
// the event that the one before it causes, so the order of the lines matters.
TEST(RelayProgram, AViewerConnectsWithTheCodeAndASessionStreamsAndEnds) {
    runtime::set_time_scale(1);
    StateDir state;
    RelayProcess relay(state.path());
    // An empty address means the relay did not come up. Stopping here shows its error output
    // instead of a later failure to connect.
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();

    peer_test::HostOptions options;
    options.relay = relay.address();
    peer_test::TestHost host(std::move(options));
    host.screen->set_monitors({velto_test::fake_monitor("Screen", 640, 480, 0, true)});
    // A picture that changes with every capture, so that frames keep coming.
    host.screen->set_painter([](std::size_t, std::uint64_t number) {
        return velto_test::noise_image(640, 480, number);
    });
    // These events come in a fixed order. The viewer may connect only after Online, because before
    // that the relay has no host to pass it to.
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    EXPECT_GE(host.id(), 100000000u);

    // This returns before the host has been asked: the Ask is taken and answered below, on the
    // same thread. If connecting waited for the host's consent, the test would hang here.
    auto halves =
        run_blocking(peer::service::connect_viewer(relay.address(), host.id(), host.code_value()));
    ASSERT_TRUE(halves) << halves.error().message();
    auto ask = host.take(1);
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));
    // The check above makes the `std::get` valid. The host reports Started only after this reply.
    std::get<peer::service::HostEvent::Ask>(ask[0]).reply.send(true);
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));

    using peer::viewer::ViewerCommand;
    using peer::viewer::ViewerEvent;
    // The test keeps the sending end for commands and the receiving end for events; the opposite
    // ends move into the session task, as do both connection halves.
    auto [command_tx, command_rx] = runtime::channel<ViewerCommand>(peer::viewer::COMMAND_CAPACITY);
    auto [event_tx, event_rx] = runtime::channel<ViewerEvent>(peer::viewer::EVENT_CAPACITY);
    auto session = runtime::spawn_task(peer::viewer::run_viewer(
        std::move(halves->sender), std::move(halves->receiver),
        std::make_shared<peer::viewer::DecoderLock>(), std::move(command_rx), std::move(event_tx)));
    std::size_t frames = 0;
    // Three frames show a stream and not just a first picture. Other events are skipped without
    // counting. The guard covers one wait, not the loop: an empty outer value means it ran out, an
    // empty inner one that the session closed its channel.
    while (frames < 3) {
        auto event = run_blocking(runtime::timeout(peer_test::GUARD, event_rx.recv()));
        ASSERT_TRUE(event && *event) << "the viewer session ended early";
        if (std::holds_alternative<ViewerEvent::Frame>(**event)) ++frames;
    }

    ViewerCommand disconnect = ViewerCommand::Disconnect{};
    ASSERT_EQ(command_tx.try_send(std::move(disconnect)), runtime::TrySend::Ok);
    // Nobody reads `event_rx` from here on, while the host's picture goes on changing. The session
    // has to act on the command and end even if its event channel fills up.
    auto ended = run_blocking(session.join());
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE(std::holds_alternative<peer::viewer::ViewerEnd::Disconnected>(**ended));
    // The host learns that the viewer left by its own choice, then announces a code again, as it
    // did at the start.
    EXPECT_EQ(host.take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
}

TEST(RelayProgram, ARestartedRelayGivesEveryHostItsOldId) {
    // The state directory outlives both relay processes, and the keys stay in the test, so the
    // second process meets the same hosts with nothing but the directory to know them by.
    StateDir state;
    const auto first_key = relay::DeviceKey::generate();
    const auto second_key = relay::DeviceKey::generate();
    std::uint32_t first_id = 0;
    std::uint32_t second_id = 0;
    {
        // The inner scope makes sure the first relay has gone before another one opens the same
        // directory. Its exit status of 0 shows that it stopped in an orderly way.
        RelayProcess relay(state.path());
        ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
        first_id = registered_id(Wire(relay.address()).register_host(first_key));
        second_id = registered_id(Wire(relay.address()).register_host(second_key));
        EXPECT_EQ(relay.stop(), 0);
    }
    RelayProcess again(state.path());
    ASSERT_FALSE(again.address().empty()) << again.process().errors();
    // The keys come back in the opposite order. A relay that handed out IDs by order of arrival
    // would swap the two and fail here.
    EXPECT_EQ(registered_id(Wire(again.address()).register_host(second_key)), second_id);
    EXPECT_EQ(registered_id(Wire(again.address()).register_host(first_key)), first_id);
    // A registration that failed yields the ID 0. Had all four failed, the two checks above would
    // compare 0 with 0 and hold; this one would not.
    EXPECT_NE(first_id, second_id);
}

TEST(RelayProgram, HostsNeverShareAnIdAndEveryIdHasNineDigits) {
    StateDir state;
    // Every registration comes from this one address.
    RelayProcess relay(state.path(),
                       {"--address-burst", "1000", "--new-keys-per-network", "100000"});
    // The raised limits leave room for the 300 new keys below, all sent from one address. With
    // tighter ones a refusal would end the test before it could say anything about IDs.
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    std::set<std::uint32_t> ids;
    constexpr int kHosts = 300;
    for (int i = 0; i < kHosts; ++i) {
        const auto id =
            registered_id(Wire(relay.address()).register_host(relay::DeviceKey::generate()));
        // The lower bound also catches a refused registration, whose ID reads as 0.
        ASSERT_GE(id, 100000000u);
        ASSERT_LE(id, 999999999u);
        ids.insert(id);
    }
    // A set drops duplicates, so a single shared ID would leave 299 entries.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kHosts));
}

TEST(RelayProgram, ANewerRegistrationOfTheSameKeyClosesTheOlderOne) {
    StateDir state;
    RelayProcess relay(state.path());
    const auto key = relay::DeviceKey::generate();
    // `older` stays open in the test's hands. When it ends below, the relay must have closed it,
    // not the test.
    Wire older(relay.address());
    const auto id = registered_id(older.register_host(key));
    Wire newer(relay.address());
    EXPECT_EQ(registered_id(newer.register_host(key)), id);
    EXPECT_TRUE(older.closed_by_relay());
    // Viewers reach the newer one.
    Wire viewer(relay.address());
    // The ID now belongs to two connections in turn. The Incoming notice has to arrive on `newer`,
    // which shows that the relay replaced the old route and did not just close a socket.
    viewer.send(RelayRequest::Connect{id});
    const auto incoming = newer.answer();
    ASSERT_TRUE(incoming && std::holds_alternative<RelayResponse::Incoming>(*incoming));
}

// An account's devices, online or not, kept across a restart.
TEST(RelayProgram, AnAccountListsItsOfflineDeviceAsOffline) {
    // The test plays the account server: the relay gets the public half of this key as an
    // argument, and the assertion for the device is made with the key itself. Both relay runs need
    // the same argument to accept the same assertion.
    const auto account_server = relay::DeviceKey::generate();
    const auto key = relay::DeviceKey::generate();
    const auto assertion = relayd_test::account_assertion(account_server, key);
    const std::vector<std::string> args{"--account-server-key",
                                        relay::account::encode_key(account_server.public_key())};
    StateDir state;
    std::uint32_t id = 0;
    {
        RelayProcess relay(state.path(), args);
        ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
        // This connection is held open through the first listing, which is why the device appears
        // there as online.
        Wire host(relay.address());
        const auto registered = host.register_host(key, AccountClaim{assertion, "Ofis"});
        id = registered_id(registered);
        ASSERT_NE(id, 0u);
        // The nonzero ID above shows that there is an answer to dereference.
        EXPECT_EQ(std::get<RelayResponse::RegisteredV2>(*registered).account,
                  proto::messages::AccountState::Bound);
        auto listed = run_blocking(relay::client::list_devices(relay.address(), assertion, key));
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(*listed, (std::vector<AccountDevice>{{id, "Ofis", true}}));

        host.shut_down_sending();
        ASSERT_TRUE(host.closed_by_relay());
        // The relay may close the connection a moment before it marks the device offline, so the
        // listing is polled. A listing that fails counts as not yet.
        ASSERT_TRUE(eventually([&] {
            auto now = run_blocking(relay::client::list_devices(relay.address(), assertion, key));
            return now && *now == std::vector<AccountDevice>{{id, "Ofis", false}};
        }));
        EXPECT_EQ(relay.stop(), 0);
    }
    RelayProcess again(state.path(), args);
    // No host has connected to this second process. The ID, the label and the account binding can
    // only come from the state directory.
    auto listed = run_blocking(relay::client::list_devices(again.address(), assertion, key));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, (std::vector<AccountDevice>{{id, "Ofis", false}}));
}

TEST(RelayProgram, WithoutAnAccountServerKeyAccountsAreDisabled) {
    StateDir state;
    RelayProcess relay(state.path());
    const auto key = relay::DeviceKey::generate();
    Wire lister(relay.address());
    // The text is no real assertion. The relay must answer that accounts are disabled, not that
    // this one is bad, so that a client can tell the two apart.
    lister.send(RelayRequest::ListDevices{"x.y"});
    EXPECT_EQ(refusal(lister.answer()), RelayErrorCode::AccountsDisabled);
}

// The relay runs 10 times faster: tokens live 3 s, silent hosts 9 s, silent clients 1 s (a
// loaded machine must still get a proof in before a client counts as silent).
const std::vector<std::string> kFast{"--time-scale", "10"};

TEST(RelayProgram, AnIncomingTokenServesOneJoinOnly) {
    StateDir state;
    RelayProcess relay(state.path());
    Wire host(relay.address());
    const auto id = registered_id(host.register_host(relay::DeviceKey::generate()));
    Wire viewer(relay.address());
    viewer.send(RelayRequest::Connect{id});
    const auto incoming = host.answer();
    ASSERT_TRUE(incoming && std::holds_alternative<RelayResponse::Incoming>(*incoming));
    const auto token = std::get<RelayResponse::Incoming>(*incoming).token;

    // The joining connection stands for the host's side of the session. Both ends get the same
    // token back, and from then on their connections carry raw bytes.
    Wire join(relay.address());
    join.send(RelayRequest::Join{token});
    EXPECT_EQ(join.answer(), RelayResponse(RelayResponse::Connected{token}));
    EXPECT_EQ(viewer.answer(), RelayResponse(RelayResponse::Connected{token}));
    Wire again(relay.address());
    // The first pair is still open at this point. The token is refused because it has been used,
    // not because the session is over.
    again.send(RelayRequest::Join{token});
    EXPECT_EQ(refusal(again.answer()), RelayErrorCode::BadToken);

    // The joined pair is a pipe: bytes pass untouched, a half-close is passed on and the other
    // direction goes on after it.
    viewer.send_bytes({0, 0, 0, 0, 0xFF, 1, 2});
    viewer.shut_down_sending();
    // The first four bytes are zero, which as a frame header would announce an empty frame and be
    // refused as a protocol error. That they arrive unchanged shows the relay no longer parses
    // this connection.
    EXPECT_EQ(join.read_bytes(7), (std::vector<std::uint8_t>{0, 0, 0, 0, 0xFF, 1, 2}));
    // Here this means the end of the incoming direction, not a dead connection: `join` still sends
    // three bytes afterwards, and the viewer reads them.
    EXPECT_TRUE(join.closed_by_relay());
    join.send_bytes({9, 8, 7});
    EXPECT_EQ(viewer.read_bytes(3), (std::vector<std::uint8_t>{9, 8, 7}));
    join.shut_down_sending();
    EXPECT_TRUE(viewer.closed_by_relay());
}

TEST(RelayProgram, AnIncomingTokenExpiresWithoutAJoin) {
    StateDir state;
    RelayProcess relay(state.path(), kFast);
    Wire host(relay.address());
    const auto id = registered_id(host.register_host(relay::DeviceKey::generate()));
    Wire viewer(relay.address());
    viewer.send(RelayRequest::Connect{id});
    const auto incoming = host.answer();
    ASSERT_TRUE(incoming && std::holds_alternative<RelayResponse::Incoming>(*incoming));
    // The relay lets the viewer go when the token expires.
    ASSERT_TRUE(viewer.closed_by_relay());
    // The token has lived its 3 seconds, while the host, silent for as long, is still within its
    // 9. The refusal is therefore due to the token's age and not to a lost host.
    Wire late(relay.address());
    late.send(RelayRequest::Join{std::get<RelayResponse::Incoming>(*incoming).token});
    EXPECT_EQ(refusal(late.answer()), RelayErrorCode::BadToken);
}

TEST(RelayProgram, AHostSilentTooLongIsDroppedAndAPingingOneIsAnswered) {
    StateDir state;
    RelayProcess relay(state.path(), kFast);
    Wire host(relay.address());
    const auto id = registered_id(host.register_host(relay::DeviceKey::generate()));
    ASSERT_NE(id, 0u);
    // The Pong shows that the connection works before the silence begins. The test then sends
    // nothing more and waits for the relay to hang up.
    host.send(RelayRequest::Ping{});
    EXPECT_EQ(host.answer(), RelayResponse(RelayResponse::Pong{}));
    ASSERT_TRUE(host.closed_by_relay());
    Wire viewer(relay.address());
    viewer.send(RelayRequest::Connect{id});
    // Offline is also the answer for an ID that was never given out, so a viewer cannot tell the
    // two cases apart.
    EXPECT_EQ(refusal(viewer.answer()), RelayErrorCode::Offline);
}

TEST(RelayProgram, TooManyConnectionsFromOneAddressAreRateLimited) {
    StateDir state;
    RelayProcess relay(state.path(), {"--max-per-address", "3"});
    // The pointers keep the three connections open, and each registration is confirmed before the
    // next, so all three places are taken when the fourth client arrives.
    std::vector<std::unique_ptr<Wire>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Wire>(relay.address()));
        ASSERT_NE(registered_id(held.back()->register_host(relay::DeviceKey::generate())), 0u);
    }
    Wire over(relay.address());
    over.send(RelayRequest::Connect{123456789});
    // With a place free, the same request would be answered with Offline, as it is at the end of
    // this test. RateLimited can only come from the limit.
    EXPECT_EQ(refusal(over.answer()), RelayErrorCode::RateLimited);
    EXPECT_TRUE(over.closed_by_relay());
    // A closed connection frees its place.
    held.pop_back();
    // The relay notices the closed connection in its own time, hence the polling. Each attempt
    // closes its own connection on return and so does not hold the place it is testing.
    EXPECT_TRUE(eventually([&] {
        Wire next(relay.address());
        next.send(RelayRequest::Connect{123456789});
        return refusal(next.answer()) == RelayErrorCode::Offline;
    }));
}

TEST(RelayProgram, TooManyRequestsFromOneAddressAreRateLimited) {
    StateDir state;
    // Three requests, then practically none.
    RelayProcess relay(state.path(), {"--address-rate", "0.0001", "--address-burst", "3"});
    for (int i = 0; i < 3; ++i) {
        Wire viewer(relay.address());
        viewer.send(RelayRequest::Connect{123456789});
        // Requests for an unknown ID count as well. Each connection closes at the end of its
        // round, so one is open at a time and the refusal below comes from the number of requests,
        // not of connections.
        EXPECT_EQ(refusal(viewer.answer()), RelayErrorCode::Offline);
    }
    Wire over(relay.address());
    over.send(RelayRequest::Connect{123456789});
    EXPECT_EQ(refusal(over.answer()), RelayErrorCode::RateLimited);
}

// One way to break the first message of a connection. `half_close` ends the client's sending side
// after the bytes, so that the relay sees a frame cut short instead of a client that is merely
// slow.
struct BadInput {
    // This becomes part of the test's name, so it must be unique in the list and consist of
    // letters, digits and underscores.
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool half_close;
    // The refusal the relay answers with before it closes; none: it closes without a word.
    std::optional<RelayErrorCode> answer;
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the namespace of the
// type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* out) {
    *out << input.name;
}

class BadInputs : public testing::TestWithParam<BadInput> {};

// The fast time scale matters for the input that sends nothing and keeps its side open: the relay
// gives up on it after 1 second.
TEST_P(BadInputs, EndCleanly) {
    StateDir state;
    RelayProcess relay(state.path(), kFast);
    Wire wire(relay.address());
    wire.send_bytes(GetParam().bytes);
    if (GetParam().half_close) wire.shut_down_sending();
    const auto answer = wire.answer();
    if (GetParam().answer) {
        EXPECT_EQ(refusal(answer), GetParam().answer);
        EXPECT_TRUE(wire.closed_by_relay());
    } else {
        // No value here means that the connection ended without a message.
        EXPECT_FALSE(answer.has_value());
    }
    // The relay goes on serving.
    Wire viewer(relay.address());
    viewer.send(RelayRequest::Connect{123456789});
    EXPECT_EQ(refusal(viewer.answer()), RelayErrorCode::Offline);
}

// The first four bytes announce the length, highest byte first: 01 00 00 01 is 16,777,217, one
// above 16 MiB. The next input announces exactly 16 MiB but sends one byte of it, and is still
// refused without the rest. The last announces 40 bytes and sends two before closing its side.
INSTANTIATE_TEST_SUITE_P(
    RelayProgram, BadInputs,
    testing::Values(
        BadInput{"OverTheFrameLimit", {0x01, 0x00, 0x00, 0x01}, false, RelayErrorCode::Protocol},
        BadInput{
            "AtTheFrameLimit", {0x01, 0x00, 0x00, 0x00, 0x01}, false, RelayErrorCode::Protocol},
        BadInput{"Undecodable", {0, 0, 0, 3, 0x01, 0x63, 0x00}, false, RelayErrorCode::Protocol},
        BadInput{"OtherVersion", {0, 0, 0, 2, 0x02, 0x04}, false, RelayErrorCode::Protocol},
        BadInput{"EmptyFrame", {0, 0, 0, 0}, false, RelayErrorCode::Protocol},
        BadInput{"PingFirst", {0, 0, 0, 2, 0x01, 0x04}, false, RelayErrorCode::Protocol},
        BadInput{"Silent", {}, false, std::nullopt},
        BadInput{"HalfOpenInTheHeader", {0, 0}, true, std::nullopt},
        BadInput{"HalfOpenInTheBody", {0, 0, 0, 40, 0x01, 0x00}, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Hundreds of clients announcing the largest frames and sending megabytes of them cost the relay
// a few buffers each, not the frames.
TEST(RelayProgram, HugeFramesCostBoundedMemory) {
    StateDir state;
    RelayProcess relay(state.path());
    // Growth is measured against the idle relay, so the size of the program itself does not count.
    const auto before = relay.resident_bytes();
    constexpr int kClients = 200;
    std::vector<std::unique_ptr<Wire>> clients;
    // Each client really sends 1 MiB, 200 MiB in all. Keeping just the bytes that arrived would
    // already break the 64 MiB bound below, which leaves about 328 KiB a client.
    std::vector<std::uint8_t> flood(1024 * 1024, 0x5A);
    flood[0] = 0x01;  // 16 MiB announced
    flood[1] = flood[2] = flood[3] = 0x00;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Wire>(relay.address()));
    }
    // A send can block once the relay stops reading, so each has its own thread while this one
    // collects the answers. The threads borrow `clients` and `flood`, neither of which may change
    // until they are joined.
    std::vector<std::thread> senders;
    for (auto& client : clients) {
        senders.emplace_back([&client, &flood] { client->send_bytes(flood); });
    }
    for (auto& client : clients) {
        // This must not become an ASSERT: returning early would destroy threads that are still
        // joinable, and that terminates the test program.
        EXPECT_EQ(refusal(client->answer()), RelayErrorCode::Protocol);
    }
    for (auto& sender : senders) sender.join();
    // The clients still hold their ends open here, so memory kept for a connection is part of the
    // figure.
    const auto after = relay.resident_bytes();
    // Had the relay taken the frames, that would be 3.2 GiB.
    EXPECT_LT(after, before + 64 * 1024 * 1024) << "before " << before << ", after " << after;
    for (auto& client : clients) EXPECT_TRUE(client->closed_by_relay());
}

TEST(RelayProgram, ATakenPortEndsTheProgramWithAMessage) {
    StateDir state;
    RelayProcess first(state.path());
    ASSERT_FALSE(first.address().empty());
    // The second relay gets a directory of its own, which leaves the port as the one thing the two
    // compete for.
    StateDir other;
    velto_test::ChildProcess second(
        VELTO_RELAY_PROGRAM, {"--listen", first.address(), "--state", other.path().string()});
    // The exit is awaited first, so that the error output is complete when it is searched.
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.errors().find("already in use"), std::string::npos) << second.errors();
}

}  // namespace
