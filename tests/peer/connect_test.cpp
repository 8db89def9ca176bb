// The viewer's connect step against a relay and hosts that never answer: each wait ends at the
// answer limit (on the runtime's scaled clock) with an error that says which side was silent, and
// the next attempt against an honest host signs in.
#include "peer/connect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "relay/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "session/code.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using peer::PeerError;
using relay::client::ClientError;
using session::SessionError;
using velto_test::ScriptedHost;

// 30 s of answer limit are 3 s: long enough for a join on a busy machine, short for a test.
constexpr double TIME_SCALE = 10;

enum class Silence {
    // The relay reads the viewer's request and never answers it.
    Relay,
    // The host is registered but never joins the viewer the relay announces.
    HostIgnoresTheAnnouncement,
    // The host joins and then says nothing.
    HostJoinsAndSaysNothing,
};

struct SilenceCase {
    const char* name;
    Silence silence;
    PeerError error;
};

void PrintTo(const SilenceCase& c, std::ostream* out) {
    *out << c.name;
}

struct SilentPeer : testing::TestWithParam<SilenceCase> {
    void SetUp() override { runtime::set_time_scale(TIME_SCALE); }
    void TearDown() override { runtime::set_time_scale(1); }

    velto_test::TestRelay relay{runtime::executor()};
};

TEST_P(SilentPeer, ConnectEndsAtTheAnswerLimitAndTheNextOneWorks) {
    const auto code = session::code::Code::generate();
    auto host = velto_test::run_blocking(ScriptedHost::register_at(relay.address(), code));
    ASSERT_TRUE(host) << host.error();
    if (GetParam().silence == Silence::Relay) {
        velto_test::RelayFaults silent;
        silent.silent = true;
        relay.set_faults(silent);
    }
    // The silent host's side runs beside the viewer and keeps what it joined until the end.
    std::optional<runtime::Task<std::expected<relay::client::Connection, std::string>>> joined;
    if (GetParam().silence == Silence::HostJoinsAndSaysNothing) {
        joined.emplace(runtime::spawn_task(host->join_silently()));
    }

    const session::secret::Secret secret = code;
    auto unanswered = velto_test::run_blocking(
        peer::service::connect_viewer(relay.address(), host->id(), secret));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), GetParam().error) << unanswered.error().message();
    if (joined) {
        auto link = velto_test::run_blocking(joined->join());
        ASSERT_TRUE(link && *link) << "the host never joined";
    }

    // The same viewer asks again, and this time the host answers.
    relay.set_faults({});
    auto fresh = velto_test::run_blocking(ScriptedHost::register_at(relay.address(), code));
    ASSERT_TRUE(fresh) << fresh.error();
    auto accepting = runtime::spawn_task(fresh->accept());
    auto answered = velto_test::run_blocking(
        peer::service::connect_viewer(relay.address(), fresh->id(), secret));
    EXPECT_TRUE(answered) << answered.error().message();
    auto accepted = velto_test::run_blocking(accepting.join());
    EXPECT_TRUE(accepted && *accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, SilentPeer,
    testing::Values(SilenceCase{"Relay", Silence::Relay,
                                PeerError(ClientError(ClientError::Timeout{}))},
                    SilenceCase{"HostIgnoresTheAnnouncement", Silence::HostIgnoresTheAnnouncement,
                                PeerError(ClientError(ClientError::Timeout{}))},
                    SilenceCase{"HostJoinsAndSaysNothing", Silence::HostJoinsAndSaysNothing,
                                PeerError(SessionError(SessionError::Unanswered{}))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
