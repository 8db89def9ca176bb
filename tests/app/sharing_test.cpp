// Sharing this computer as the page does it: the five host commands go through the dispatcher,
// the host service shares the real X screen of the test desktop through the loopback relay, and
// viewers connect with the real viewer session. The "host-event" events are checked in the order
// and form in which the page receives them; what a viewer types and clicks is checked at the X
// server.
#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatch.hpp"
#include "app/forwarder.hpp"
#include "app/state.hpp"
#include "app/unattended.hpp"
#include "peer/connect.hpp"
#include "peer/viewer.hpp"
#include "proto/id.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "session/secret.hpp"
#include "shell/core.hpp"
#include "tests/app/command_call.hpp"
#include "tests/app/viewer_session.hpp"
#include "tests/input/x11_probe.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/x_clients.hpp"

namespace velto_remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peer::viewer::ViewerCommand;
using peer::viewer::ViewerEnd;
using peer::viewer::ViewerEvent;
using proto::messages::InputEvent;
using proto::messages::PermissionKind;
using Events = std::vector<std::string>;

// How long, in real time, a step may take before the test gives up on it.
constexpr auto GUARD = 20s;

// Page events with the values that change from run to run replaced by placeholders, so that
// whole sequences compare at once: the code must look like "ABCD-EFGH", the ID like "123 456 789".
std::string shape(const std::string& payload) {
    json value = json::parse(payload);
    if (value.contains("code")) {
        const auto code = value["code"].get<std::string>();
        if (std::regex_match(code, std::regex("[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}"))) {
            value["code"] = "CODE";
        }
    }
    if (value.contains("id")) {
        const auto id = value["id"].get<std::string>();
        if (std::regex_match(id, std::regex("[1-9][0-9]{2} [0-9]{3} [0-9]{3}"))) value["id"] = "ID";
    }
    return value.dump();
}

const std::string CODE = R"({"code":"CODE","kind":"code"})";
const std::string ONLINE = R"({"id":"ID","kind":"online"})";
const std::string UNBOUND = R"({"kind":"account","state":"unbound"})";
const std::string ASK = R"({"kind":"ask"})";
const std::string STARTED = R"({"kind":"started","password":false})";
const std::string STOPPED = R"({"kind":"stopped"})";
const std::string ENDED_BY_HOST = R"({"kind":"ended","reason":"Stopped"})";
const std::string VIEWER_LEFT =
    R"json({"kind":"ended","reason":"ViewerLeft(\"closed by viewer\")"})json";

// One viewer of this computer, connected the way the connect command connects.
class Viewer : public app_test::ViewerSession {
  public:
    using ViewerSession::ViewerSession;

    void input(InputEvent event) { send(ViewerCommand::Input{std::move(event)}); }

    // The host's description, once it has come.
    std::optional<proto::messages::HostInfo> info() {
        const auto info = next_of<ViewerEvent::Info>();
        if (!info) return std::nullopt;
        return info->info;
    }

    // Waits for `count` frames; false when the session ended first.
    bool frames(int count) {
        while (count > 0) {
            if (!next_of<ViewerEvent::Frame>()) return false;
            --count;
        }
        return true;
    }

    // Waits until the host has handled everything sent before: it answers a request for elevated
    // rights at once, after the input that came first.
    bool settle() {
        send(ViewerCommand::RequestPermission{PermissionKind::Elevated});
        while (auto answer = next_of<ViewerEvent::PermissionAnswer>()) {
            if (answer->permission == PermissionKind::Elevated) return true;
        }
        return false;
    }
};

using app_test::left;

std::size_t entries(const char* dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

// The application's host side in this process: its shell core, whose page events are collected
// on the test thread, the registered states, a data directory of its own and the test relay.
class HostSharing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
        char pattern[] = "/tmp/velto-sharing.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        data_home = pattern;
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        setenv("HOSTNAME", "Test host", 1);
        core->identifier = "com.dorvik.velto.remote";
        core->set_event_sink([this](std::vector<shell::detail::PageEvent>& batch) {
            for (auto& event : batch) {
                if (event.name == HOST_EVENT) seen.push_back(std::move(event.payload));
            }
        });
        shell.manage(app);
        shell.manage(unattended);
        auto opened = input::testing::Probe::open(0, 0, 64, 64);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        probe.emplace(std::move(*opened));
    }

    void TearDown() override {
        (void)call("stop_sharing");
        std::filesystem::remove_all(data_home);
        runtime::set_time_scale(1);
    }

    // A page command through the dispatcher: its result, or its error text.
    std::expected<json, std::string> call(const std::string& name, json args = json::object()) {
        return app_test::call_now(shell, name, std::move(args));
    }

    std::expected<json, std::string> start(bool view_only = false) {
        return call("start_sharing", {{"relay", relay.address()}, {"viewOnly", view_only}});
    }

    // The next `count` host events in their shape (fewer when the guard runs out).
    Events take(std::size_t count) {
        Events out;
        const auto give_up = std::chrono::steady_clock::now() + GUARD;
        while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            while (taken < seen.size() && out.size() < count) {
                const json value = json::parse(seen[taken]);
                if (value.contains("code")) code = value["code"].get<std::string>();
                if (value.contains("id")) id = value["id"].get<std::string>();
                out.push_back(shape(seen[taken++]));
            }
            if (out.size() < count) std::this_thread::sleep_for(2ms);
        }
        return out;
    }

    // Starts sharing and reads the events of a fresh registration.
    void share(bool view_only = false) {
        ASSERT_EQ(start(view_only), json(nullptr));
        ASSERT_EQ(take(3), (Events{CODE, UNBOUND, ONLINE}));
    }

    // Signs in with `secret`; the sign-in's error when the host did not let the viewer in.
    std::expected<session::Halves, peer::PeerError> sign_in(session::secret::Secret secret) {
        const auto device = proto::id::parse_id(id);
        EXPECT_TRUE(device.has_value()) << id;
        return velto_test::run_blocking(
            peer::service::connect_viewer(relay.address(), device.value_or(0), secret));
    }

    std::unique_ptr<Viewer> viewer_with(session::secret::Secret secret) {
        auto halves = sign_in(std::move(secret));
        EXPECT_TRUE(halves.has_value()) << halves.error().message();
        if (!halves) return nullptr;
        return std::make_unique<Viewer>(std::move(*halves));
    }

    session::code::Code current_code() const { return *session::code::Code::parse(code); }

    // A viewer signed in with the current code and approved on the page.
    std::unique_ptr<Viewer> approved_viewer() {
        auto viewer = viewer_with(current_code());
        EXPECT_EQ(take(1), Events{ASK});
        EXPECT_EQ(call("answer_approval", {{"allow", true}}), json(nullptr));
        EXPECT_EQ(take(1), Events{STARTED});
        return viewer;
    }

    // Whether the viewer's pointer moves reach the X server: after a move to the shared
    // monitor's top-left corner and one to its middle, the pointer is half the monitor further.
    bool moves_pointer(Viewer& viewer, const proto::messages::MonitorInfo& monitor) {
        viewer.input(InputEvent::Move{.x = 0, .y = 0});
        EXPECT_TRUE(viewer.settle());
        const auto corner = probe->pointer();
        viewer.input(InputEvent::Move{.x = 32768, .y = 32768});
        EXPECT_TRUE(viewer.settle());
        return at_x_server(
            [&] {
                const auto p = probe->pointer();
                return std::abs(p.x - corner.x - static_cast<int>(monitor.width / 2)) <= 1 &&
                       std::abs(p.y - corner.y - static_cast<int>(monitor.height / 2)) <= 1;
            },
            1s);
    }

    // Polls the X server until `done` holds, for up to `patience`.
    template <class Done>
    bool at_x_server(Done done, std::chrono::seconds patience = GUARD) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < give_up) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    std::string data_home;
    std::shared_ptr<shell::detail::Core> core = std::make_shared<shell::detail::Core>();
    shell::ShellHandle shell{core};
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    std::shared_ptr<Unattended> unattended = std::make_shared<Unattended>(std::nullopt);
    velto_test::TestRelay relay{runtime::executor()};
    std::optional<input::testing::Probe> probe;
    std::vector<std::string> seen;
    std::size_t taken = 0;
    std::string code;
    std::string id;
};

TEST_F(HostSharing, AViewerSignsInWithTheCodeIsApprovedAndLeaves) {
    share();
    const std::string first_code = code;
    const std::string first_id = id;

    // Starting again while sharing changes nothing: the next event is the viewer's question.
    ASSERT_EQ(call("start_sharing", {{"relay", "127.0.0.1:1"}, {"viewOnly", true}}), json(nullptr));

    auto viewer = approved_viewer();
    ASSERT_TRUE(viewer);
    const auto info = viewer->info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Test host");
    EXPECT_TRUE(viewer->frames(1));

    // Control was granted from the start (not view-only): a move reaches the X server.
    ASSERT_FALSE(info->monitors.empty());
    const auto& monitor = info->monitors.at(info->shared);
    EXPECT_TRUE(moves_pointer(*viewer, monitor));

    viewer->disconnect();
    EXPECT_EQ(left(viewer->end()), "<disconnected>");
    EXPECT_EQ(take(2), (Events{VIEWER_LEFT, CODE}));
    EXPECT_NE(code, first_code);
    EXPECT_EQ(id, first_id);

    ASSERT_EQ(call("stop_sharing"), json(nullptr));
    EXPECT_EQ(take(1), Events{STOPPED});
    EXPECT_FALSE(app->is_sharing());
}

TEST_F(HostSharing, ACodeSignInThatIsNotApprovedEndsDeclined) {
    enum class Answer { No, Never };
    for (const auto answer : {Answer::No, Answer::Never}) {
        SCOPED_TRACE(answer == Answer::No ? "declined" : "not answered");
        // 60 s of approval pass in 2 s; the 30 s sign-in limit still leaves a second.
        runtime::set_time_scale(answer == Answer::Never ? 30 : 1);
        share();
        auto viewer = viewer_with(current_code());
        ASSERT_TRUE(viewer);
        ASSERT_EQ(take(1), Events{ASK});
        if (answer == Answer::No) {
            ASSERT_EQ(call("answer_approval", {{"allow", false}}), json(nullptr));
        }
        EXPECT_EQ(take(2), (Events{R"({"kind":"ended","reason":"declined"})", CODE}));
        EXPECT_EQ(left(viewer->end()), "declined by host");
        // A late answer finds nothing pending.
        EXPECT_EQ(call("answer_approval", {{"allow", true}}), json(nullptr));
        ASSERT_EQ(call("stop_sharing"), json(nullptr));
        ASSERT_EQ(take(1), Events{STOPPED});
    }
}

TEST_F(HostSharing, AViewOnlyViewerAsksForControlAndTheAnswerDecides) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allowed" : "declined");
        share(/*view_only=*/true);
        auto viewer = approved_viewer();
        ASSERT_TRUE(viewer);
        const auto info = viewer->info();
        ASSERT_TRUE(info.has_value());
        auto permissions = viewer->next();
        ASSERT_TRUE(permissions.has_value());
        EXPECT_EQ(std::get<ViewerEvent::Permissions>(*permissions),
                  (ViewerEvent::Permissions{.control = false, .elevated = false}));

        viewer->send(ViewerCommand::RequestPermission{PermissionKind::Control});
        ASSERT_EQ(take(1), Events{R"({"kind":"askPermission","permission":"control"})"});
        ASSERT_EQ(call("answer_permission", {{"allow", allow}}), json(nullptr));
        auto answered = viewer->next();
        ASSERT_TRUE(answered.has_value());
        const auto* answer = std::get_if<ViewerEvent::PermissionAnswer>(&*answered);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->granted, allow);

        // Input counts only with control.
        EXPECT_EQ(moves_pointer(*viewer, info->monitors.at(info->shared)), allow);
        viewer->disconnect();
        (void)viewer->end();
        EXPECT_EQ(take(2), (Events{VIEWER_LEFT, CODE}));
        ASSERT_EQ(call("stop_sharing"), json(nullptr));
        ASSERT_EQ(take(1), Events{STOPPED});
    }
}

TEST_F(HostSharing, EndSessionEndsTheViewerAndSharingGoesOn) {
    share();
    auto viewer = approved_viewer();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->frames(1));
    ASSERT_EQ(call("end_session"), json(nullptr));
    EXPECT_EQ(take(2), (Events{ENDED_BY_HOST, CODE}));
    EXPECT_EQ(left(viewer->end()), "stopped by host");

    // Still registered: the next viewer gets in with the new code.
    auto next = approved_viewer();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->frames(1));
}

TEST_F(HostSharing, StopSharingDuringASessionEndsItThenStopsAndSharingCanStartAgain) {
    share();
    auto viewer = approved_viewer();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->frames(1));
    ASSERT_EQ(call("stop_sharing"), json(nullptr));
    EXPECT_FALSE(app->is_sharing());
    // The session's end draws a code as every session end does; the service is gone after it.
    EXPECT_EQ(take(3), (Events{ENDED_BY_HOST, CODE, STOPPED}));
    EXPECT_EQ(left(viewer->end()), "stopped by host");
    ASSERT_EQ(call("stop_sharing"), json(nullptr));  // a second stop does nothing

    const std::string old_id = id;
    share();
    EXPECT_EQ(id, old_id);  // the same device key, so the same ID
}

TEST_F(HostSharing, WrongCodesLeadToTheLockOutAndSharingEnds) {
    share();
    Events expected;
    Events got;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // A code that differs from the current one in its first character.
        std::string wrong(current_code().text());
        wrong[0] = wrong[0] == '2' ? '3' : '2';
        const auto signed_in = sign_in(*session::code::Code::parse(wrong));
        ASSERT_FALSE(signed_in.has_value());
        expected.push_back(R"({"kind":"wrongCode"})");
        if (attempt == 10) {
            expected.push_back(R"({"kind":"lockedOut"})");
        } else if (attempt % 3 == 0) {
            expected.push_back(CODE);  // every third wrong code draws a new one
        }
        const auto events = take(expected.size() - got.size());
        got.insert(got.end(), events.begin(), events.end());
        ASSERT_EQ(got, expected);
    }
    EXPECT_EQ(take(1), Events{STOPPED});
    EXPECT_FALSE(app->is_sharing());

    share();  // a new service with a new code
}

TEST_F(HostSharing, PasswordSignInNeedsAPasswordAndNoApproval) {
    const auto password = session::secret::Password::create("correct horse battery");
    ASSERT_TRUE(password.has_value());
    const auto wrong = session::secret::Password::create("wrong horse battery");
    ASSERT_TRUE(wrong.has_value());
    share();

    // No password set: refused before any secret is exchanged, and nothing is counted.
    auto refused = sign_in(*password);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the other side did not accept this sign-in");

    unattended->replace(session::secret::PasswordKey::create(*password));
    auto wrong_sign_in = sign_in(*wrong);
    ASSERT_FALSE(wrong_sign_in.has_value());
    EXPECT_EQ(take(1), Events{R"({"kind":"wrongPassword"})"});

    auto viewer = viewer_with(*password);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(take(1), Events{R"({"kind":"started","password":true})"});
    EXPECT_TRUE(viewer->frames(1));
    viewer->disconnect();
    (void)viewer->end();
    EXPECT_EQ(take(2), (Events{VIEWER_LEFT, CODE}));
}

TEST_F(HostSharing, KeysAndButtonsTheViewerHoldsAreReleasedWhenTheSessionEnds) {
    enum class Ending { EndSession, StopSharing, ViewerLeaves };
    const std::pair<Ending, const char*> endings[] = {
        {Ending::EndSession, "end_session"},
        {Ending::StopSharing, "stop_sharing"},
        {Ending::ViewerLeaves, "the viewer leaves"},
    };
    const xcb_keycode_t shift = probe->code_of(XKB_KEY_Shift_L);
    const xcb_keycode_t a = probe->code_of(XKB_KEY_a);
    for (const auto& [ending, name] : endings) {
        SCOPED_TRACE(name);
        share();
        auto viewer = approved_viewer();
        ASSERT_TRUE(viewer);
        ASSERT_TRUE(viewer->info().has_value());
        viewer->input(InputEvent::Move{.x = 1000, .y = 1000});
        viewer->input(InputEvent::Key{
            .key = proto::messages::Key::Named{{proto::messages::NamedKey::Kind::Shift, 0}},
            .down = true});
        viewer->input(InputEvent::Key{.key = proto::messages::Key::Char{U'a'}, .down = true});
        viewer->input(
            InputEvent::Button{.button = proto::messages::MouseButton::Left, .down = true});
        ASSERT_TRUE(at_x_server([&] {
            const auto keys = probe->keys_down();
            return keys.contains(shift) && keys.contains(a) &&
                   (probe->pointer().mask & XCB_BUTTON_MASK_1) != 0;
        }));

        switch (ending) {
            case Ending::EndSession:
                ASSERT_EQ(call("end_session"), json(nullptr));
                EXPECT_EQ(take(2), (Events{ENDED_BY_HOST, CODE}));
                break;
            case Ending::StopSharing:
                ASSERT_EQ(call("stop_sharing"), json(nullptr));
                // The session's end draws a code as every session end does; the service is gone
                // after it.
                EXPECT_EQ(take(3), (Events{ENDED_BY_HOST, CODE, STOPPED}));
                break;
            case Ending::ViewerLeaves:
                viewer->disconnect();
                EXPECT_EQ(take(2), (Events{VIEWER_LEFT, CODE}));
                break;
        }
        (void)viewer->end();
        const auto keys = probe->keys_down();
        EXPECT_FALSE(keys.contains(shift));
        EXPECT_FALSE(keys.contains(a));
        EXPECT_EQ(probe->pointer().mask & XCB_BUTTON_MASK_1, 0);
        ASSERT_EQ(call("stop_sharing"), json(nullptr));
        if (ending != Ending::StopSharing) {
            ASSERT_EQ(take(1), Events{STOPPED});
        }
    }
}

TEST_F(HostSharing, AnEndSessionWhileNoSessionRunsDoesNotEndTheNextOne) {
    share();
    ASSERT_EQ(call("end_session"), json(nullptr));
    auto viewer = approved_viewer();
    ASSERT_TRUE(viewer);
    // The stored request did not end this session: it answers, and it ends only when the viewer
    // leaves.
    EXPECT_TRUE(viewer->frames(1));
    EXPECT_TRUE(viewer->settle());
    viewer->disconnect();
    EXPECT_EQ(left(viewer->end()), "<disconnected>");
    EXPECT_EQ(take(2), (Events{VIEWER_LEFT, CODE}));

    // A request while the session runs still ends it.
    auto next = approved_viewer();
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->frames(1));
    ASSERT_EQ(call("end_session"), json(nullptr));
    EXPECT_EQ(take(2), (Events{ENDED_BY_HOST, CODE}));
}

// What this process holds: threads, open descriptors and X connections.
struct Held {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t x_connections = 0;
    bool operator==(const Held&) const = default;
};

Held held() {
    const auto x = velto_test::x_clients_of(getpid());
    EXPECT_TRUE(x.has_value()) << x.error();
    return Held{entries("/proc/self/task"), entries("/proc/self/fd"), x.value_or(0)};
}

// What `held` gives once it has not changed for 300 ms (at most 10 s).
Held settled() {
    Held last = held();
    auto still_since = std::chrono::steady_clock::now();
    const auto give_up = still_since + 10s;
    while (std::chrono::steady_clock::now() < give_up &&
           std::chrono::steady_clock::now() - still_since < 300ms) {
        std::this_thread::sleep_for(20ms);
        const Held now = held();
        if (now != last) {
            last = now;
            still_since = std::chrono::steady_clock::now();
        }
    }
    return last;
}

void PrintTo(const Held& h, std::ostream* out) {
    *out << h.threads << " threads, " << h.descriptors << " descriptors, " << h.x_connections
         << " X connections";
}

TEST_F(HostSharing, FiftyShareConnectDisconnectStopCyclesLeaveNothingBehind) {
    const auto cycle = [&] {
        share();
        auto viewer = approved_viewer();
        ASSERT_TRUE(viewer);
        ASSERT_TRUE(viewer->frames(1));
        viewer->disconnect();
        (void)viewer->end();
        ASSERT_EQ(take(2), (Events{VIEWER_LEFT, CODE}));
        ASSERT_EQ(call("stop_sharing"), json(nullptr));
        ASSERT_EQ(take(1), Events{STOPPED});
    };
    // The first cycle brings up what lives for the whole process (the runtime's threads). A
    // session's helpers (its encoder's threads, its last screen job) finish shortly after the
    // page has heard "stopped", so each count is read once it has held still for a while.
    cycle();
    const Held before = settled();
    for (int i = 0; i < 50 && !HasFatalFailure(); ++i) cycle();
    const Held after = settled();
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velto_remote
