// The host service against the loopback relay: registration, back-off, keep-alive, sign-in,
// approval, attempt limits and the end request, with fake devices and scaled time.
#include "peer/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "peer/session.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "relay/account.hpp"
#include "session/spake2.hpp"
#include "tests/peer/host_harness.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/tcp_tap.hpp"

namespace {

using namespace std::chrono_literals;
using peer::service::AccountLink;
using peer::service::HostEvent;
using peer_test::HostOptions;
using peer_test::TestHost;
using proto::messages::RelayErrorCode;
using proto::messages::SessionMsg;
using session::SessionError;
using velto_test::RelayFaults;
using velto_test::TestRelay;
using Words = std::vector<std::string>;

const std::string REFUSED_PROTOCOL = "Offline(the relay refused: Protocol)";

std::string text_of(const SessionError& error) {
    return peer::PeerError(error).message();
}

// A code other than `code`.
session::code::Code other_code(const std::string& code) {
    for (;;) {
        auto candidate = session::code::Code::generate();
        if (candidate.text() != code) return candidate;
    }
}

session::secret::Password password(const std::string& text) {
    return *session::secret::Password::create(text);
}

// Log lines of the host service that contain `needle`.
std::size_t lines_with(const logging::Capture& log, const std::string& needle) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find("peer::service") != std::string::npos && l.find(needle) != std::string::npos;
    }));
}

// Waits (real time) until a log line with `needle` has been written.
bool wait_for_line(const logging::Capture& log, const std::string& needle) {
    const auto give_up = std::chrono::steady_clock::now() + peer_test::GUARD;
    while (lines_with(log, needle) == 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

RelayFaults refusing(RelayErrorCode code) {
    RelayFaults faults;
    faults.refuse = code;
    return faults;
}

RelayFaults faults_old_relay() {
    RelayFaults faults;
    faults.old_relay = true;
    return faults;
}

logging::Filter info_filter() {
    return *logging::Filter::parse("peer::service=info");
}

// Scaled time: 30 s of sign-in limit are 300 ms, 60 s of approval 600 ms. Tests with password
// sign-ins slow the clock further, since the viewer's key derivation takes real time.
constexpr double TIME_SCALE = 100;
constexpr double PASSWORD_TIME_SCALE = 10;

struct Service : testing::Test {
    void SetUp() override { runtime::set_time_scale(TIME_SCALE); }

    HostOptions options(AccountLink link = AccountLink::Unlinked{}) {
        HostOptions o;
        o.relay = relay.address();
        o.link = std::move(link);
        return o;
    }

    TestRelay relay{runtime::executor()};
};

// ---------------------------------------------------------------------------------------------
// Sign-in and approval

enum class Answer { Yes, No, DropReply, Silence };

struct ApprovalCase {
    const char* name;
    Answer answer;
};

void PrintTo(const ApprovalCase& c, std::ostream* out) {
    *out << c.name;
}

struct CodeSignIn : Service, testing::WithParamInterface<ApprovalCase> {};

TEST_P(CodeSignIn, AsksTheLocalUserAndEndsWithANewCode) {
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    const std::string first_code = host.code();

    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(viewer) << viewer.error().message();
    auto ask = host.next();
    ASSERT_TRUE(ask);
    ASSERT_EQ(peer_test::describe(*ask), "Ask");
    auto& reply = std::get<HostEvent::Ask>(*ask).reply;
    switch (GetParam().answer) {
        case Answer::Yes:
            reply.send(true);
            break;
        case Answer::No:
            reply.send(false);
            break;
        case Answer::DropReply:
            ask.reset();
            break;
        case Answer::Silence:
            break;  // the 60 s pass on the scaled clock
    }

    if (GetParam().answer == Answer::Yes) {
        EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
        auto info = peer_test::next_message(*viewer);
        ASSERT_TRUE(info && std::holds_alternative<SessionMsg::HostInfo>(*info));
        EXPECT_EQ(std::get<SessionMsg::HostInfo>(*info).name, "Test host");
        host.end->notify_one();
        EXPECT_EQ(peer_test::bye_of(*viewer), "stopped by host");
        EXPECT_EQ(host.take_words(2), (Words{"Ended(Stopped)", "Code"}));
    } else {
        EXPECT_EQ(peer_test::bye_of(*viewer), "declined by host");
        EXPECT_EQ(host.take_words(2), (Words{"Ended(declined)", "Code"}));
    }
    EXPECT_NE(host.code(), first_code);
}

INSTANTIATE_TEST_SUITE_P(Answers, CodeSignIn,
                         testing::Values(ApprovalCase{"Approved", Answer::Yes},
                                         ApprovalCase{"Declined", Answer::No},
                                         ApprovalCase{"ReplyDropped", Answer::DropReply},
                                         ApprovalCase{"Unanswered", Answer::Silence}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Service, PasswordSignInStartsWithoutAsking) {
    runtime::set_time_scale(PASSWORD_TIME_SCALE);
    auto o = options();
    o.password = session::secret::PasswordKey::create(password("correct horse battery"));
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    auto viewer =
        peer_test::connect_viewer(relay.address(), host.id(), password("correct horse battery"));
    ASSERT_TRUE(viewer) << viewer.error().message();
    EXPECT_EQ(host.take_words(1), (Words{"Started(password)"}));
    ASSERT_TRUE(peer_test::send_message(*viewer, SessionMsg::Bye{"closed by viewer"}));
    EXPECT_EQ(host.take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
}

TEST_F(Service, DevicesWithoutInputGiveAViewOnlySessionTheViewerIsToldAbout) {
    auto o = options();
    o.ask_approval = false;
    o.no_input = true;
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(viewer) << viewer.error().message();
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
    auto info = peer_test::next_message(*viewer);
    ASSERT_TRUE(info && std::holds_alternative<SessionMsg::HostInfo>(*info));
    auto granted = peer_test::next_message(*viewer);
    ASSERT_TRUE(granted && std::holds_alternative<SessionMsg::Permissions>(*granted));
    EXPECT_FALSE(std::get<SessionMsg::Permissions>(*granted).control);

    // Control is refused at once as something this host cannot give; the local user is not asked.
    ASSERT_TRUE(peer_test::send_message(
        *viewer, SessionMsg::PermissionRequest{proto::messages::PermissionKind::Control}));
    std::optional<SessionMsg::PermissionAnswer> answer;
    while (auto message = peer_test::next_message(*viewer)) {
        if (auto* answered = std::get_if<SessionMsg::PermissionAnswer>(&*message)) {
            answer = *answered;
            break;
        }
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->permission, proto::messages::PermissionKind::Control);
    EXPECT_FALSE(answer->granted);
    EXPECT_EQ(answer->reason, proto::messages::DenyReason::Unsupported);

    ASSERT_TRUE(peer_test::send_message(*viewer, SessionMsg::Bye{"closed by viewer"}));
    EXPECT_EQ(host.take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
}

TEST_F(Service, DeviceFailureTellsTheViewerAndEndsWithTheErrorText) {
    auto o = options();
    o.ask_approval = false;
    o.device_failure = capture::CaptureError::no_monitor(0);
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(viewer) << viewer.error().message();
    EXPECT_EQ(peer_test::bye_of(*viewer), "host cannot share its screen");
    const std::string text = peer::PeerError(capture::CaptureError::no_monitor(0)).message();
    EXPECT_EQ(host.take_words(2), (Words{"Ended(" + text + ")", "Code"}));
}

TEST_F(Service, WrongCodesRotateTheCodeEveryThirdAndLockAtTheTenth) {
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string before = host.code();
        auto viewer = peer_test::connect_viewer(relay.address(), host.id(), other_code(before));
        ASSERT_FALSE(viewer);
        EXPECT_EQ(viewer.error().message(), text_of(SessionError::WrongSecret{}));
        if (attempt == 10) {
            EXPECT_EQ(host.take_words(2), (Words{"WrongCode", "LockedOut"}));
        } else if (attempt % 3 == 0) {
            EXPECT_EQ(host.take_words(2), (Words{"WrongCode", "Code"}));
            EXPECT_NE(host.code(), before);
        } else {
            EXPECT_EQ(host.take_words(1), (Words{"WrongCode"}));
        }
    }
    // Locked out: the service ends on its own and the event channel closes.
    EXPECT_TRUE(host.closed());
    EXPECT_TRUE(host.join());
}

TEST_F(Service, WrongPasswordsLockPasswordSignInsOnlyUntilThePasswordChanges) {
    runtime::set_time_scale(PASSWORD_TIME_SCALE);
    logging::Capture log(info_filter());
    auto o = options();
    o.password = session::secret::PasswordKey::create(password("correct horse battery"));
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        auto viewer = peer_test::connect_viewer(
            relay.address(), host.id(), password("wrong password " + std::to_string(attempt)));
        ASSERT_FALSE(viewer);
        EXPECT_EQ(viewer.error().message(), text_of(SessionError::WrongSecret{}));
        if (attempt == 10) {
            EXPECT_EQ(host.take_words(2), (Words{"WrongPassword", "PasswordLockedOut"}));
        } else {
            EXPECT_EQ(host.take_words(1), (Words{"WrongPassword"}));
        }
    }

    // The right password is refused now, silently apart from a log line.
    auto refused =
        peer_test::connect_viewer(relay.address(), host.id(), password("correct horse battery"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), text_of(SessionError::Refused{}));
    EXPECT_TRUE(wait_for_line(log, "Password sign-in refused"));

    // Code sign-ins still work: the next event is the question for this viewer.
    auto code_viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(code_viewer);
    auto ask = host.take(1);
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));
    std::get<HostEvent::Ask>(ask[0]).reply.send(false);
    EXPECT_EQ(host.take_words(2), (Words{"Ended(declined)", "Code"}));

    // Any change of the password watch, even one that keeps the key, lets passwords in again.
    // The service may take the change after the viewer's arrival, so a refusal is tried again.
    host.password->mark_changed();
    std::expected<session::Halves, peer::PeerError> viewer =
        std::unexpected(peer::PeerError::Worker{});
    for (int attempt = 0; attempt < 20 && !viewer; ++attempt) {
        viewer = peer_test::connect_viewer(relay.address(), host.id(),
                                           password("correct horse battery"));
    }
    ASSERT_TRUE(viewer) << viewer.error().message();
    EXPECT_EQ(host.take_words(1), (Words{"Started(password)"}));
    host.end->notify_one();
    EXPECT_EQ(host.take_words(2), (Words{"Ended(Stopped)", "Code"}));
}

TEST_F(Service, PasswordSignInWithoutAPasswordIsRefusedWithALogLine) {
    runtime::set_time_scale(PASSWORD_TIME_SCALE);
    logging::Capture log(info_filter());
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), password("any password"));
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error().message(), text_of(SessionError::Refused{}));
    EXPECT_TRUE(wait_for_line(log, "Password sign-in refused"));
}

// ---------------------------------------------------------------------------------------------
// A viewer that stops partway through the sign-in

enum class Stop {
    // Sends nothing at all after joining.
    BeforeHello,
    // Sends its hello and leaves before its key-exchange message.
    BeforeKeyExchange,
    // Sends its hello, then nothing until long after the sign-in limit.
    SilentAfterHello,
    // Reads the host's confirmation (and so learns whether its code was right), then leaves.
    HangUpAfterConfirmation,
    // Reads the host's confirmation, then goes silent until the sign-in limit.
    SilentAfterConfirmation,
    // Reads the host's confirmation, then sends bytes that do not decrypt.
    GarbageAfterConfirmation,
    // Reads the host's confirmation, then sends a valid record that is not its confirmation.
    WrongRecordAfterConfirmation,
};

struct PartialCase {
    const char* name;
    Stop stop;
    // The log line that names an abandoned sign-in (none: counted as a wrong code outright).
    std::optional<std::string> log;
};

void PrintTo(const PartialCase& c, std::ostream* out) {
    *out << c.name;
}

// Plays a viewer with the right code that stops at `stop`.
// True once it has played its part.
runtime::awaitable<bool> partial_viewer(std::string relay_address, std::uint32_t id,
                                        session::code::Code code, Stop stop) {
    auto connected = co_await relay::client::connect(relay_address, id);
    if (!connected) co_return false;
    auto connection = std::make_shared<session::Stream>(std::move(connected->connection));
    if (stop == Stop::BeforeHello) {
        co_await runtime::sleep(peer::service::SIGN_IN_LIMIT * 2);
        co_return true;
    }
    const auto hello =
        proto::encode(proto::messages::AuthHello{1, proto::messages::AuthMode::Code});
    (void)co_await proto::frame::write_frame(*connection, *hello);
    if (stop == Stop::BeforeKeyExchange) co_return true;
    if (stop == Stop::SilentAfterHello) {
        co_await runtime::sleep(peer::service::SIGN_IN_LIMIT * 2);
        co_return true;
    }

    const auto identity = session::identity(proto::messages::AuthMode::Code, id, connected->token);
    const std::string_view text = code.text();
    const auto spake = session::spake2::Symmetric::start(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), identity);
    (void)co_await proto::frame::write_frame(*connection, spake.message());
    const auto host_message = co_await proto::frame::read_frame(*connection);
    const auto host_confirmation = co_await proto::frame::read_frame(*connection);
    if (!host_message || !*host_message || !host_confirmation || !*host_confirmation) {
        co_return false;
    }

    switch (stop) {
        case Stop::HangUpAfterConfirmation:
            co_return true;
        case Stop::SilentAfterConfirmation:
            (void)co_await proto::frame::read_frame(*connection);  // until the host gives up
            co_return true;
        case Stop::GarbageAfterConfirmation: {
            const std::vector<std::uint8_t> garbage(40, 0x5A);
            (void)co_await proto::frame::write_frame(*connection, garbage);
            (void)co_await proto::frame::read_frame(*connection);
            co_return true;
        }
        case Stop::WrongRecordAfterConfirmation: {
            const auto shared = spake.finish(**host_message);
            const auto keys = session::direction_keys(*shared, identity);
            session::channel::Sender sender(connection, keys->viewer_to_host);
            const SessionMsg not_a_confirmation = SessionMsg::Bye{"bye"};
            (void)co_await sender.send(not_a_confirmation);
            (void)co_await proto::frame::read_frame(*connection);
            co_return true;
        }
        default:
            co_return true;
    }
}

struct PartialSignIn : Service, testing::WithParamInterface<PartialCase> {};

// A viewer that stops anywhere in the sign-in has held the one sign-in slot without signing in:
// the host counts it like a wrong code, and tells its user the same way.
TEST_P(PartialSignIn, CountsAsAWrongCode) {
    logging::Capture log(info_filter());
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    EXPECT_TRUE(velto_test::run_blocking(
        partial_viewer(relay.address(), host.id(), host.code_value(), GetParam().stop)));
    EXPECT_EQ(host.take_words(1), (Words{"WrongCode"}));
    if (GetParam().log) {
        EXPECT_EQ(lines_with(log, *GetParam().log), 1u);
    }
    // The next wrong code is the next event: nothing else was told in between, and the third
    // failure in a row draws a new code.
    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), other_code(host.code()));
    ASSERT_FALSE(viewer);
    EXPECT_EQ(host.take_words(1), (Words{"WrongCode"}));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, PartialSignIn,
    testing::Values(
        PartialCase{"BeforeHello", Stop::BeforeHello,
                    "sign-in abandoned before the viewer's hello"},
        PartialCase{"BeforeKeyExchange", Stop::BeforeKeyExchange,
                    "sign-in abandoned before the end of the key exchange"},
        // The slot is let go after the key-exchange limit, not the whole sign-in limit.
        PartialCase{"SilentAfterHello", Stop::SilentAfterHello,
                    "sign-in abandoned before the end of the key exchange"},
        PartialCase{"HangUpAfterConfirmation", Stop::HangUpAfterConfirmation, std::nullopt},
        PartialCase{"SilentAfterConfirmation", Stop::SilentAfterConfirmation, std::nullopt},
        PartialCase{"GarbageAfterConfirmation", Stop::GarbageAfterConfirmation, std::nullopt},
        PartialCase{"WrongRecordAfterConfirmation", Stop::WrongRecordAfterConfirmation,
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A relay that takes the host's join and never answers it would otherwise keep the session,
// and with it the one-session rule, busy for good: no viewer could sign in again.
TEST_F(Service, AJoinTheRelayNeverAnswersEndsWithinTheSignInLimit) {
    logging::Capture log(info_filter());
    RelayFaults silent;
    silent.silent = true;
    relay.set_faults(silent);

    auto [stop_tx, stop_rx] = runtime::watch(false);
    auto [password_tx, password_rx] = runtime::watch(peer::service::PasswordSlot{});
    auto [link_tx, link_rx] = runtime::watch(AccountLink(AccountLink::Unlinked{}));
    auto [event_tx, event_rx] = runtime::channel<HostEvent>(peer::service::EVENT_CAPACITY);
    const peer::service::HostServiceConfig config{.relay = relay.address(),
                                                  .device_key = relay::DeviceKey::generate(),
                                                  .device_name = "Test host",
                                                  .fps = 1,
                                                  .view_only = false,
                                                  .ask_approval = true};
    const auto no_devices = std::make_shared<const peer::service::OpenDevices>(
        []() -> std::expected<peer::service::Devices, peer::PeerError> {
            return std::unexpected(peer::PeerError(peer::PeerError::Worker{}));
        });
    const peer::service::HostControl control{std::move(stop_rx), runtime::Notify::create(),
                                             std::move(password_rx), std::move(link_rx)};
    peer::service::SharedState shared(session::code::Code::generate());
    std::vector<HostEvent> collected;

    // Far beyond the sign-in limit, so that only a session that never ends reaches it.
    const auto ended = velto_test::run_blocking(
        runtime::timeout(std::chrono::minutes(30),
                         peer::service::run_session(config, no_devices, event_tx, control, shared,
                                                    collected, 1, relay::client::Token{})));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(collected.empty());
    EXPECT_EQ(lines_with(log, "join failed"), 1u);
}

// Anyone who knows the ID can take the one session slot and say nothing. The host lets go of it
// after the short hello limit and counts it like a wrong code, and a viewer who asks meanwhile
// hears a refusal at once instead of waiting for good.
TEST_F(Service, ASilentConnectionHoldsTheSlotOnlyBrieflyAndOthersAreTurnedAway) {
    // Slow enough that the second viewer surely asks while the silent one holds the slot.
    runtime::set_time_scale(10);
    logging::Capture log(info_filter());
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    auto silent = velto_test::run_blocking(relay::client::connect(relay.address(), host.id()));
    ASSERT_TRUE(silent) << silent.error().message();
    const auto turned_away = velto_test::run_blocking(runtime::timeout(
        peer_test::scaled(peer_test::GUARD),
        peer::service::connect_viewer(relay.address(), host.id(), host.code_value())));
    ASSERT_TRUE(turned_away) << "the busy host left the second viewer waiting";
    ASSERT_FALSE(*turned_away);
    EXPECT_EQ(turned_away->error().message(), text_of(SessionError::Refused{}));
    EXPECT_TRUE(wait_for_line(log, "turned away"));

    EXPECT_EQ(host.take_words(1), (Words{"WrongCode"}));
    EXPECT_EQ(lines_with(log, "before the viewer's hello"), 1u);
    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(viewer) << viewer.error().message();
    auto ask = host.take(1);
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));
    std::get<HostEvent::Ask>(ask[0]).reply.send(false);
    EXPECT_EQ(host.take_words(2), (Words{"Ended(declined)", "Code"}));
}

// A crowd asks at once while one viewer signs in: more than the host turns away at a time. Every
// one of them hears a refusal; none is left to wait for an answer that never comes.
TEST_F(Service, EveryViewerOfACrowdHearsAnAnswer) {
    // Real time: the viewers' own answer limit must not be what answers them.
    runtime::set_time_scale(1);
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    auto first = velto_test::run_blocking(
        peer::service::connect_viewer(relay.address(), host.id(), host.code_value()));
    ASSERT_TRUE(first) << first.error().message();
    auto ask = host.take(1);  // the session holds the slot while its user is asked
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));

    constexpr std::size_t CROWD = 200;
    const auto answers = velto_test::run_blocking(
        [](std::string relay, std::uint32_t id,
           session::code::Code code) -> runtime::awaitable<std::vector<std::string>> {
            const session::secret::Secret secret = std::move(code);
            std::vector<runtime::Task<std::expected<session::Halves, peer::PeerError>>> viewers;
            for (std::size_t i = 0; i < CROWD; ++i) {
                viewers.push_back(
                    runtime::spawn_task(peer::service::connect_viewer(relay, id, secret)));
            }
            std::vector<std::string> texts;
            for (auto& viewer : viewers) {
                auto result = co_await viewer.join();
                texts.push_back(!result   ? "task lost"
                                : *result ? "signed in"
                                          : (*result).error().message());
            }
            co_return texts;
        }(relay.address(), host.id(), host.code_value()));
    ASSERT_EQ(answers.size(), CROWD);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), text_of(SessionError::Refused{})),
              static_cast<std::ptrdiff_t>(CROWD));
    std::get<HostEvent::Ask>(ask[0]).reply.send(false);
    EXPECT_EQ(host.take_words(2), (Words{"Ended(declined)", "Code"}));
}

// ---------------------------------------------------------------------------------------------
// The end request

TEST_F(Service, EndRequestStoredBetweenSessionsDoesNotEndTheNextOne) {
    auto o = options();
    o.ask_approval = false;
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    host.end->notify_one();  // nobody waits: the wake-up is stored
    auto viewer = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
    // The session runs: the host describes itself and sends its first frame, no goodbye.
    bool framed = false;
    while (auto message = peer_test::next_message(*viewer)) {
        ASSERT_FALSE(std::holds_alternative<SessionMsg::Bye>(*message));
        if (std::holds_alternative<SessionMsg::Frame>(*message)) {
            framed = true;
            break;
        }
    }
    EXPECT_TRUE(framed);
    ASSERT_TRUE(peer_test::send_message(*viewer, SessionMsg::Bye{"closed by viewer"}));
    EXPECT_EQ(host.take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
}

TEST_F(Service, EndRequestDuringApprovalOrSessionEndsIt) {
    // The goodbye goes out behind the first frame, within the send limit: a hundred times faster
    // that is 0.2 s, which a loaded machine or a sanitizer build can miss.
    runtime::set_time_scale(PASSWORD_TIME_SCALE);
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));

    // Asked while the question is open: the session ends right after it starts.
    auto first = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(first);
    auto ask = host.take(1);
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));
    host.end->notify_one();
    std::get<HostEvent::Ask>(ask[0]).reply.send(true);
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
    EXPECT_EQ(peer_test::bye_of(*first), "stopped by host");
    EXPECT_EQ(host.take_words(2), (Words{"Ended(Stopped)", "Code"}));

    // Asked while the session runs.
    auto second = peer_test::connect_viewer(relay.address(), host.id(), host.code_value());
    ASSERT_TRUE(second);
    ask = host.take(1);
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));
    std::get<HostEvent::Ask>(ask[0]).reply.send(true);
    EXPECT_EQ(host.take_words(1), (Words{"Started(code)"}));
    auto info = peer_test::next_message(*second);
    ASSERT_TRUE(info && std::holds_alternative<SessionMsg::HostInfo>(*info));
    host.end->notify_one();
    EXPECT_EQ(peer_test::bye_of(*second), "stopped by host");
    EXPECT_EQ(host.take_words(2), (Words{"Ended(Stopped)", "Code"}));
}

// ---------------------------------------------------------------------------------------------
// Registration

struct AccountRelay : testing::Test {
    void SetUp() override { runtime::set_time_scale(TIME_SCALE); }

    // A link whose assertion the relay accepts for `key`.
    AccountLink linked(const relay::DeviceKey& key, std::string name) const {
        velto_test::PayloadFields fields;
        fields.dk = relay::account::encode_key(key.public_key());
        fields.exp = "4102444800";
        const auto assertion =
            velto_test::sign_assertion(account_server, velto_test::payload_json(fields));
        return AccountLink::Linked{assertion, std::move(name)};
    }

    HostOptions options(AccountLink link, std::optional<relay::DeviceKey> key = std::nullopt) {
        HostOptions o;
        o.relay = relay.address();
        o.link = std::move(link);
        o.key = std::move(key);
        return o;
    }

    relay::DeviceKey account_server = relay::DeviceKey::generate();
    TestRelay relay{runtime::executor(), velto_test::RelayOptions{account_server.public_key()}};
};

TEST_F(AccountRelay, RegistersAsTheLinkSays) {
    {
        TestHost host(options(AccountLink::Unknown{}));
        EXPECT_EQ(host.take_words(2), (Words{"Code", "Online"}));
    }
    {
        TestHost host(options(AccountLink::Unlinked{}));
        EXPECT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    }
    const auto key = relay::DeviceKey::generate();
    const auto link = linked(key, "Masaüstü");
    TestHost host(options(link, key));
    EXPECT_EQ(host.take_words(3), (Words{"Code", "Account(Bound)", "Online"}));

    // The relay lists the device under the link's name, not the computer's.
    runtime::set_time_scale(1);
    const auto devices = velto_test::run_blocking(relay::client::list_devices(
        relay.address(), std::get<AccountLink::Linked>(link).assertion, key));
    ASSERT_TRUE(devices) << devices.error().message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, host.id());
    EXPECT_EQ((*devices)[0].name, "Masaüstü");
}

TEST_F(AccountRelay, LinkChangeRegistersAgainAtOnce) {
    const auto key = relay::DeviceKey::generate();
    TestHost host(options(AccountLink::Unlinked{}, key));
    EXPECT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    host.link->send(linked(key, "Masaüstü"));
    EXPECT_EQ(host.take_words(2), (Words{"Account(Bound)", "Online"}));
    host.link->send(AccountLink::Unknown{});
    EXPECT_EQ(host.take_words(1), (Words{"Online"}));
    host.link->send(AccountLink::Unlinked{});
    EXPECT_EQ(host.take_words(2), (Words{"Account(Unbound)", "Online"}));
}

TEST_F(Service, OldRelayIsAnsweredWithAPlainRegistrationFromThenOn) {
    logging::Capture log(info_filter());
    relay.set_faults(faults_old_relay());
    TestHost host(options());
    EXPECT_EQ(host.take_words(2), (Words{"Code", "Online"}));
    EXPECT_EQ(lines_with(log, "relay predates accounts; registering without one"), 1u);
    // A new link no longer tries the account-aware form: no refusal, no account verdict.
    host.link->send(AccountLink::Linked{"assertion", "name"});
    EXPECT_EQ(host.take_words(1), (Words{"Online"}));
    EXPECT_EQ(lines_with(log, "relay predates accounts"), 1u);
}

TEST_F(Service, SecondProtocolRefusalGoesOffline) {
    logging::Capture log(info_filter());
    relay.set_faults(refusing(RelayErrorCode::Protocol));
    TestHost host(options());
    EXPECT_EQ(host.take_words(2), (Words{"Code", REFUSED_PROTOCOL}));
    EXPECT_EQ(lines_with(log, "relay predates accounts; registering without one"), 1u);
}

TEST(BackOff, DoublesFromOneSecondUpToThirty) {
    std::vector<runtime::Duration> series{peer::service::FIRST_BACK_OFF};
    while (series.size() < 8) series.push_back(peer::service::next_back_off(series.back()));
    const std::vector<runtime::Duration> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    EXPECT_EQ(series, expected);
}

TEST_F(Service, FailedRegistrationsWaitOutTheBackOffBetweenAttempts) {
    runtime::set_time_scale(10);
    relay.set_faults(refusing(RelayErrorCode::Unavailable));
    TestHost host(options());
    ASSERT_EQ(host.take_words(1), (Words{"Code"}));
    const auto offline = host.take_timed(8);
    ASSERT_EQ(offline.size(), 8u);
    for (const auto& [at, word] : offline)
        EXPECT_EQ(word, "Offline(the relay refused: Unavailable)");
    // One attempt per wait: never before the back-off has passed, and long before the doubled
    // one would have. The bounds leave room for a loaded machine.
    runtime::Duration back_off = peer::service::FIRST_BACK_OFF;
    for (std::size_t i = 0; i + 1 < offline.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap = offline[i + 1].first - offline[i].first;
        EXPECT_GE(gap, back_off - 300ms);
        EXPECT_LT(gap, back_off + std::max<runtime::Duration>(1s, back_off / 4));
        back_off = peer::service::next_back_off(back_off);
    }
    // Once the relay answers, the device comes online with the next attempt.
    relay.set_faults({});
    EXPECT_EQ(host.take_words(2), (Words{"Account(Unbound)", "Online"}));
}

TEST_F(Service, StopDuringBackOffEndsTheServiceAtOnce) {
    runtime::set_time_scale(1);
    relay.set_faults(refusing(RelayErrorCode::Unavailable));
    TestHost host(options());
    ASSERT_EQ(host.take_words(2), (Words{"Code", "Offline(the relay refused: Unavailable)"}));
    const auto stopped_at = runtime::now();
    host.stop->send(true);
    EXPECT_TRUE(host.join());
    // Well inside the 1 s back-off, and with no further attempt.
    EXPECT_LT(runtime::now() - stopped_at, 500ms);
    EXPECT_TRUE(host.closed());
}

enum class StopBy { Raising, DroppingTheSender };

struct StopCase {
    const char* name;
    StopBy how;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

struct StopWhileRegistered : Service, testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileRegistered, EndsTheServiceWithoutGoingOffline) {
    TestHost host(options());
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    if (GetParam().how == StopBy::Raising) {
        host.stop->send(true);
    } else {
        host.stop.reset();
    }
    EXPECT_TRUE(host.join());
    EXPECT_TRUE(host.closed());  // and no Offline before the close
}

INSTANTIATE_TEST_SUITE_P(Ways, StopWhileRegistered,
                         testing::Values(StopCase{"Raising", StopBy::Raising},
                                         StopCase{"DroppingTheSender", StopBy::DroppingTheSender}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Service, RelayClosingTheConnectionGoesOfflineAndRegistersAgain) {
    auto doomed = std::make_unique<TestRelay>(runtime::executor());
    auto o = options();
    o.relay = doomed->address();
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    doomed.reset();
    EXPECT_EQ(host.take_words(1), (Words{"Offline(the relay closed the connection)"}));
    auto next = host.take_words(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next[0].starts_with("Offline(cannot reach the relay: ")) << next[0];
}

TEST_F(Service, KeepAliveIsOnePingFrameEveryThirtySeconds) {
    runtime::set_time_scale(1000);
    velto_test::TcpTap tap(runtime::executor(), relay.port());
    auto o = options();
    o.relay = tap.address();
    const runtime::Instant before = runtime::now();
    TestHost host(std::move(o));
    ASSERT_EQ(host.take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    std::this_thread::sleep_for(150ms);  // 150 s on the scaled clock

    const auto records = tap.records();
    const auto elapsed = runtime::now() - before;
    ASSERT_FALSE(records.empty());
    const auto& sent = records[0].upstream;
    // Registration and proof, then nothing but pings.
    std::size_t at = 0;
    std::vector<std::vector<std::uint8_t>> frames;
    while (at + 4 <= sent.size()) {
        const std::size_t length = (std::size_t{sent[at]} << 24) |
                                   (std::size_t{sent[at + 1]} << 16) |
                                   (std::size_t{sent[at + 2]} << 8) | sent[at + 3];
        if (at + 4 + length > sent.size()) break;  // still on its way
        frames.emplace_back(sent.begin() + at, sent.begin() + at + 4 + length);
        at += 4 + length;
    }
    ASSERT_GE(frames.size(), 4u);
    const std::vector<std::uint8_t> ping{0x00, 0x00, 0x00, 0x02, 0x01, 0x04};
    EXPECT_NE(frames[0], ping);
    EXPECT_NE(frames[1], ping);
    for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_EQ(frames[i], ping) << i;
    // No ping comes early: at most one per 30 s since before the registration.
    EXPECT_LE(frames.size() - 2, static_cast<std::size_t>(elapsed / 30s));
}

// ---------------------------------------------------------------------------------------------
// The shared lock

TEST(SharedState, HolderFailingWhileHoldingItPoisonsTheLock) {
    peer::service::SharedState shared(session::code::Code::generate());
    ASSERT_TRUE(shared.lock());
    try {
        auto guard = shared.lock();
        (*guard)->busy = true;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(shared.lock());
}

}  // namespace
