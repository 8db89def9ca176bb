// The relay program's limits met the way an attacker or an unlucky neighbour meets them: many
// addresses of one IPv6 network sharing one budget, an address refused again and again beside
// honest clients, a flood behind a registered host's address, sessions per network and their
// byte rate, and device names as a client may send them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/messages.hpp"
#include "relay/account.hpp"
#include "relay/challenge.hpp"
#include "relay/client.hpp"
#include "relayd/network.hpp"
#include "tests/relayd/relay_process.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/run_blocking.hpp"

namespace {

using namespace std::chrono_literals;
using proto::messages::AccountClaim;
using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using relayd_test::refusal;
using relayd_test::registered_id;
using relayd_test::RelayProcess;
using relayd_test::StateDir;
using relayd_test::Wire;

constexpr std::uint32_t kNobody = 123456789;

std::string with_port(const std::string& address, std::uint16_t port) {
    return address.find(':') != std::string::npos ? "[" + address + "]:" + std::to_string(port)
                                                  : address + ":" + std::to_string(port);
}

// A Connect for an ID nobody holds: what the relay answers it with.
std::optional<RelayErrorCode> connect_nobody(const std::string& relay, const std::string& from) {
    Wire viewer(relay, from);
    viewer.send(RelayRequest::Connect{kNobody});
    return refusal(viewer.answer());
}

struct NetworkCase {
    const char* name;
    const char* address;
    unsigned prefix;
    const char* network;
};

void PrintTo(const NetworkCase& network, std::ostream* out) {
    *out << network.name;
}

class Networks : public testing::TestWithParam<NetworkCase> {};

TEST_P(Networks, AnAddressCountsUnderItsNetwork) {
    const auto network =
        relayd::network_of(boost::asio::ip::make_address(GetParam().address), GetParam().prefix);
    EXPECT_EQ(network.to_string(), GetParam().network);
}

INSTANTIATE_TEST_SUITE_P(
    RelayLimits, Networks,
    testing::Values(
        NetworkCase{"Ipv4", "192.0.2.7", 64, "192.0.2.7"},
        NetworkCase{"Ipv4Mapped", "::ffff:192.0.2.7", 64, "192.0.2.7"},
        NetworkCase{"Ipv6", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
        NetworkCase{"Ipv6Prefix48", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 48, "2001:db8:1::/48"},
        NetworkCase{"Ipv6Whole", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 128,
                    "2001:db8:1:2:aaaa:bbbb:cccc:dddd"}),
    [](const auto& info) { return std::string(info.param.name); });

// Addresses of one routed /64 on loopback, in a network namespace of the test's own.
class OneIpv6Network : public testing::Test {
  protected:
    void SetUp() override {
        const auto why = relayd_test::enter_private_network({"2001:db8:1::/64", "2001:db8:2::/64"});
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static std::string in_first(int n) { return "2001:db8:1::" + std::to_string(n); }
    static std::string in_second(int n) { return "2001:db8:2::" + std::to_string(n); }
};

TEST_F(OneIpv6Network, SharesOneBudgetOfConnections) {
    StateDir state;
    RelayProcess relay(state.path(), {"--listen", "[::]:0", "--max-per-address", "3"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    const auto address = with_port("2001:db8:1::ffff", relay.port());
    std::vector<std::unique_ptr<Wire>> held;
    for (int i = 1; i <= 3; ++i) {
        held.push_back(std::make_unique<Wire>(address, in_first(i)));
        ASSERT_NE(registered_id(held.back()->register_host(relay::DeviceKey::generate())), 0u);
    }
    // A fourth address of the same /64 is over the network's share; another /64 is not.
    EXPECT_EQ(connect_nobody(address, in_first(4)), RelayErrorCode::RateLimited);
    EXPECT_EQ(connect_nobody(address, in_second(1)), RelayErrorCode::Offline);
}

TEST_F(OneIpv6Network, SharesOneBudgetOfRequests) {
    StateDir state;
    RelayProcess relay(state.path(),
                       {"--listen", "[::]:0", "--address-rate", "0.0001", "--address-burst", "4"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    const auto address = with_port("2001:db8:1::ffff", relay.port());
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(connect_nobody(address, in_first(100 + i)), RelayErrorCode::Offline);
    }
    EXPECT_EQ(connect_nobody(address, in_first(200)), RelayErrorCode::RateLimited);
    EXPECT_EQ(connect_nobody(address, in_second(7)), RelayErrorCode::Offline);
}

TEST(RelayLimits, AnAddressRefusedAgainAndAgainLeavesOthersServed) {
    StateDir state;
    RelayProcess relay(state.path(), {"--max-per-address", "2", "--max-connections", "8"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    // The flooder takes its share and keeps a hundred refused connections open besides.
    std::vector<std::unique_ptr<Wire>> flood;
    for (int i = 0; i < 102; ++i) {
        flood.push_back(std::make_unique<Wire>(relay.address(), "127.0.0.2"));
    }
    // Refused connections count against nobody's cap: six honest hosts elsewhere register.
    std::vector<std::unique_ptr<Wire>> honest;
    for (int i = 0; i < 6; ++i) {
        honest.push_back(
            std::make_unique<Wire>(relay.address(), "127.0.1." + std::to_string(i + 1)));
        EXPECT_NE(registered_id(honest.back()->register_host(relay::DeviceKey::generate())), 0u)
            << "honest host " << i;
    }
    // Every refused connection was answered or closed by the relay, not left waiting.
    int answered = 0;
    for (std::size_t i = 2; i < flood.size(); ++i) {
        const auto answer = flood[i]->answer();
        if (answer) {
            EXPECT_EQ(refusal(answer), RelayErrorCode::RateLimited);
            ++answered;
        }
        EXPECT_TRUE(flood[i]->closed_by_relay());
    }
    EXPECT_GT(answered, 0);
    // The relay's own cap still holds: the last two places go, then it is full.
    for (int i = 0; i < 2; ++i) {
        honest.push_back(
            std::make_unique<Wire>(relay.address(), "127.0.2." + std::to_string(i + 1)));
    }
    EXPECT_EQ(connect_nobody(relay.address(), "127.0.3.1"), RelayErrorCode::Unavailable);
}

TEST(RelayLimits, AHostKeepsItsRegistrationWhileANeighbourFloods) {
    StateDir state;
    // Four requests per address, then practically none: the host's registration takes two.
    RelayProcess relay(state.path(), {"--address-rate", "0.0001", "--address-burst", "4"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    Wire host(relay.address(), "127.0.0.4");
    const auto id = registered_id(host.register_host(relay::DeviceKey::generate()));
    ASSERT_NE(id, 0u);
    // The neighbour behind the same address spends the rest and more on bad Joins.
    for (int i = 0; i < 20; ++i) {
        Wire neighbour(relay.address(), "127.0.0.4");
        neighbour.send(RelayRequest::Join{{}});
        const auto answer = refusal(neighbour.answer());
        EXPECT_TRUE(answer == RelayErrorCode::BadToken || answer == RelayErrorCode::RateLimited);
    }
    EXPECT_EQ(connect_nobody(relay.address(), "127.0.0.4"), RelayErrorCode::RateLimited);
    for (int i = 0; i < 5; ++i) {
        host.send(RelayRequest::Ping{});
        ASSERT_EQ(host.answer(), RelayResponse(RelayResponse::Pong{})) << "ping " << i;
    }
    Wire viewer(relay.address(), "127.0.0.5");
    viewer.send(RelayRequest::Connect{id});
    const auto incoming = host.answer();
    EXPECT_TRUE(incoming && std::holds_alternative<RelayResponse::Incoming>(*incoming));
}

// A host that joins its viewer: the session's two ends, or the refusals.
struct Joined {
    std::unique_ptr<Wire> viewer;
    std::unique_ptr<Wire> host;
    std::optional<RelayResponse> viewer_answer;
    std::optional<RelayResponse> host_answer;
};

Joined join(const std::string& relay, Wire& control, std::uint32_t id,
            const std::string& viewer_from, const std::string& host_from) {
    Joined joined;
    joined.viewer = std::make_unique<Wire>(relay, viewer_from);
    joined.viewer->send(RelayRequest::Connect{id});
    const auto incoming = control.answer();
    if (!incoming || !std::holds_alternative<RelayResponse::Incoming>(*incoming)) return joined;
    joined.host = std::make_unique<Wire>(relay, host_from);
    joined.host->send(RelayRequest::Join{std::get<RelayResponse::Incoming>(*incoming).token});
    joined.host_answer = joined.host->answer();
    joined.viewer_answer = joined.viewer->answer();
    return joined;
}

TEST(RelayLimits, ANetworkTakesPartInAsManySessionsAsItMay) {
    StateDir state;
    RelayProcess relay(state.path(), {"--sessions-per-network", "1"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    Wire control(relay.address(), "127.0.0.6");
    const auto id = registered_id(control.register_host(relay::DeviceKey::generate()));
    ASSERT_NE(id, 0u);
    auto first = join(relay.address(), control, id, "127.0.0.7", "127.0.0.6");
    ASSERT_TRUE(first.host_answer &&
                std::holds_alternative<RelayResponse::Connected>(*first.host_answer));
    // The host's network is in a session already.
    auto second = join(relay.address(), control, id, "127.0.0.8", "127.0.0.6");
    EXPECT_EQ(refusal(second.host_answer), RelayErrorCode::RateLimited);
    EXPECT_EQ(refusal(second.viewer_answer), RelayErrorCode::RateLimited);
    // Once the first ends, its place is free again.
    first.viewer.reset();
    first.host.reset();
    std::optional<RelayResponse> answer;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto third = join(relay.address(), control, id, "127.0.0.9", "127.0.0.6");
        answer = third.host_answer;
        if (answer && std::holds_alternative<RelayResponse::Connected>(*answer)) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answer && std::holds_alternative<RelayResponse::Connected>(*answer));
}

TEST(RelayLimits, ASessionKeepsToItsByteRate) {
    StateDir state;
    constexpr std::size_t kRate = 128 * 1024;
    RelayProcess relay(state.path(), {"--session-rate", std::to_string(kRate)});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    Wire control(relay.address(), "127.0.0.10");
    const auto id = registered_id(control.register_host(relay::DeviceKey::generate()));
    auto session = join(relay.address(), control, id, "127.0.0.11", "127.0.0.10");
    ASSERT_TRUE(session.host_answer &&
                std::holds_alternative<RelayResponse::Connected>(*session.host_answer));
    // A burst of one pipe's worth, then the rate: a second and a half at the least.
    const std::vector<std::uint8_t> bytes(256 * 1024 + 2 * kRate, 0x42);
    const auto started = std::chrono::steady_clock::now();
    std::thread sender([&] { session.viewer->send_bytes(bytes); });
    EXPECT_EQ(session.host->read_bytes(bytes.size()).size(), bytes.size());
    const auto took = std::chrono::steady_clock::now() - started;
    sender.join();
    EXPECT_GE(took, 1500ms);
}

// Started with few descriptors, the relay holds its cap to them: past it clients are told
// Unavailable instead of finding no answer.
TEST(RelayLimits, TheConnectionCapFitsTheDescriptorLimit) {
    StateDir state;
    RelayProcess relay(state.path(), {}, {"/usr/bin/prlimit", "--nofile=200:200"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    // 200 descriptors, less the reserve, hold 72 connections; they wait, silent, for their
    // first request.
    std::vector<std::unique_ptr<Wire>> held;
    for (int i = 0; i < 80; ++i) {
        held.push_back(std::make_unique<Wire>(relay.address(), "127.0.6." + std::to_string(i + 1)));
    }
    EXPECT_EQ(refusal(held.back()->answer()), RelayErrorCode::Unavailable);
}

TEST(RelayLimits, DeviceNamesAreCleanedAndBounded) {
    const auto account_server = relay::DeviceKey::generate();
    const auto key = relay::DeviceKey::generate();
    const auto assertion = relayd_test::account_assertion(account_server, key);
    StateDir state;
    RelayProcess relay(state.path(), {"--account-server-key",
                                      relay::account::encode_key(account_server.public_key())});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    const std::string sent = "  Ofis\u202e\x1b[31m  PC\t" + std::string(7000, 'x');
    Wire host(relay.address());
    const auto id = registered_id(host.register_host(key, AccountClaim{assertion, sent}));
    ASSERT_NE(id, 0u);
    // Read as raw frames, so that the client's own cleaning cannot hide what the relay stored.
    Wire lister(relay.address());
    lister.send(RelayRequest::ListDevices{assertion});
    const auto challenge = lister.answer();
    ASSERT_TRUE(challenge && std::holds_alternative<RelayResponse::Challenge>(*challenge));
    const auto signature =
        key.sign(relay::list_message(std::get<RelayResponse::Challenge>(*challenge).nonce));
    lister.send(RelayRequest::Proof{std::vector<std::uint8_t>(signature.begin(), signature.end())});
    const auto listed = lister.answer();
    ASSERT_TRUE(listed && std::holds_alternative<RelayResponse::Devices>(*listed));
    const auto& devices = std::get<RelayResponse::Devices>(*listed).devices;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, proto::messages::clean_device_name(sent));
    EXPECT_EQ(devices[0].name.find('\x1b'), std::string::npos);
    EXPECT_EQ(devices[0].name.find("\u202e"), std::string::npos);
    EXPECT_LE(devices[0].name.size(), 64u);
}

}  // namespace
