// Sharing driven from a page in the real window: the program's start-up, set-up step and route
// table run in a child process that shares the test desktop's X screen through the test relay
// of this process; a viewer here connects with the real viewer session. The "host-event" events
// are read as the page received them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/connect.hpp"
#include "peer/viewer.hpp"
#include "proto/id.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "session/code.hpp"
#include "session/secret.hpp"
#include "tests/app/page_harness.hpp"
#include "tests/app/viewer_session.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/x_clients.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peer::viewer::ViewerCommand;
using peer::viewer::ViewerEnd;
using peer::viewer::ViewerEvent;

const json OK = {{"ok", nullptr}};

// The page, the relay and the host events the page has received so far.
class SharingPage : public ::testing::Test {
  protected:
    void SetUp() override {
        page.emplace(std::vector<std::string>{"host-event"}, environment());
        ASSERT_TRUE(page->ready()) << page->process().errors();
    }

    // The program's environment: a computer name of its own, and the test desktop's secret
    // store, which only the password test writes to (with a store of its own).
    virtual std::vector<std::string> environment() const { return {"HOSTNAME=Page host"}; }

    json call(const std::string& command, const json& args = json::object()) {
        return page->invoke(command, args);
    }

    json start() {
        return call("start_sharing", {{"relay", relay.address()}, {"viewOnly", false}});
    }

    // The next host event's kind, keeping the code and ID it carries.
    std::string next() {
        const auto event = page->wait_event("host-event", seen++);
        if (!event) return "<none>";
        if (event->contains("code")) code = (*event)["code"].get<std::string>();
        if (event->contains("id")) id = (*event)["id"].get<std::string>();
        if (event->contains("reason")) return "ended " + (*event)["reason"].get<std::string>();
        if (event->contains("state")) return "account " + (*event)["state"].get<std::string>();
        if (event->contains("permission")) {
            return "askPermission " + (*event)["permission"].get<std::string>();
        }
        if (event->contains("password")) {
            return (*event)["password"].get<bool>() ? "started password" : "started";
        }
        return (*event)["kind"].get<std::string>();
    }
    std::vector<std::string> next(int count) {
        std::vector<std::string> kinds;
        while (count-- > 0) kinds.push_back(next());
        return kinds;
    }

    using Viewer = app_test::ViewerSession;
    // A viewer session over `halves`, once it has seen the host's first picture (unless the host
    // is not to show one).
    static Viewer run(session::Halves halves, bool picture = true) {
        Viewer viewer(std::move(halves));
        if (picture && !viewer.next_of<ViewerEvent::Frame>()) ADD_FAILURE() << "no picture";
        return viewer;
    }

    // Signs in at this computer with `secret`.
    std::expected<session::Halves, peer::PeerError> sign_in(const session::secret::Secret& secret) {
        const auto device = proto::id::parse_id(id);
        EXPECT_TRUE(device.has_value()) << id;
        return velto_test::run_blocking(
            peer::service::connect_viewer(relay.address(), device.value_or(0), secret));
    }

    session::code::Code current_code() const { return *session::code::Code::parse(code); }

    // A viewer signed in with the current code and approved from the page.
    std::optional<Viewer> approved_viewer() {
        auto halves = sign_in(current_code());
        EXPECT_TRUE(halves.has_value()) << halves.error().message();
        if (!halves) return std::nullopt;
        EXPECT_EQ(next(), "ask");
        EXPECT_EQ(call("answer_approval", {{"allow", true}}), OK);
        EXPECT_EQ(next(), "started");
        return run(std::move(*halves));
    }

    velto_test::TestRelay relay{runtime::executor()};
    std::optional<velto_test::PageHarness> page;
    int seen = 0;
    std::string code;
    std::string id;
};

TEST_F(SharingPage, ASessionFromShareToStopReachesThePageInOrder) {
    ASSERT_EQ(start(), OK);
    ASSERT_EQ(next(3), (std::vector<std::string>{"code", "account unbound", "online"}));
    const std::string first_id = id;

    auto viewer = approved_viewer();
    ASSERT_TRUE(viewer);
    ASSERT_EQ(call("end_session"), OK);
    EXPECT_EQ(next(2), (std::vector<std::string>{"ended Stopped", "code"}));
    EXPECT_EQ(app_test::left(viewer->end()), "stopped by host");

    auto second = approved_viewer();
    ASSERT_TRUE(second);
    ASSERT_EQ(call("stop_sharing"), OK);
    EXPECT_EQ(next(3), (std::vector<std::string>{"ended Stopped", "code", "stopped"}));
    EXPECT_EQ(app_test::left(second->end()), "stopped by host");

    // Sharing starts again at once, under the same ID.
    ASSERT_EQ(start(), OK);
    EXPECT_EQ(next(3), (std::vector<std::string>{"code", "account unbound", "online"}));
    EXPECT_EQ(id, first_id);
}

TEST_F(SharingPage, DeclinedApprovalPermissionQuestionAndLockOutReachThePage) {
    ASSERT_EQ(call("start_sharing", {{"relay", relay.address()}, {"viewOnly", true}}), OK);
    ASSERT_EQ(next(3), (std::vector<std::string>{"code", "account unbound", "online"}));

    auto declined = sign_in(current_code());
    ASSERT_TRUE(declined.has_value());
    ASSERT_EQ(next(), "ask");
    ASSERT_EQ(call("answer_approval", {{"allow", false}}), OK);
    EXPECT_EQ(next(2), (std::vector<std::string>{"ended declined", "code"}));
    auto declined_viewer = run(std::move(*declined), /*picture=*/false);
    EXPECT_EQ(app_test::left(declined_viewer.end()), "declined by host");

    // View-only: control has to be asked for, and the page's answer decides.
    auto viewer = approved_viewer();
    ASSERT_TRUE(viewer);
    ASSERT_NO_FATAL_FAILURE(
        viewer->send(ViewerCommand::RequestPermission{proto::messages::PermissionKind::Control}));
    ASSERT_EQ(next(), "askPermission control");
    ASSERT_EQ(call("answer_permission", {{"allow", true}}), OK);
    const auto answer = viewer->next_of<ViewerEvent::PermissionAnswer>();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->granted);
    ASSERT_NO_FATAL_FAILURE(viewer->send(ViewerCommand::Disconnect{}));
    EXPECT_EQ(app_test::left(viewer->end()), "<disconnected>");
    EXPECT_EQ(next(2),
              (std::vector<std::string>{"ended ViewerLeft(\"closed by viewer\")", "code"}));

    // Ten wrong codes: a new code after every third, then the lock-out ends sharing.
    std::vector<std::string> expected;
    std::vector<std::string> got;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        std::string wrong(current_code().text());
        wrong[0] = wrong[0] == '2' ? '3' : '2';
        ASSERT_FALSE(sign_in(*session::code::Code::parse(wrong)).has_value());
        expected.push_back("wrongCode");
        if (attempt == 10) {
            expected.push_back("lockedOut");
        } else if (attempt % 3 == 0) {
            expected.push_back("code");
        }
        for (const auto& kind : next(static_cast<int>(expected.size() - got.size()))) {
            got.push_back(kind);
        }
        ASSERT_EQ(got, expected);
    }
    EXPECT_EQ(next(), "stopped");
    EXPECT_EQ(start(), OK);
    EXPECT_EQ(next(3), (std::vector<std::string>{"code", "account unbound", "online"}));
}

// With a secret store of its own, since the permanent password's entry has one fixed name.
class SharingPagePassword : public SharingPage {
  protected:
    std::vector<std::string> environment() const override {
        return keyring.environment({"HOSTNAME=Page host"});
    }
    const velto_test::PrivateKeyring keyring;
};

TEST_F(SharingPagePassword, ThePermanentPasswordLetsAViewerInWithoutApproval) {
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    const auto password = session::secret::Password::create("kalıcı parola 42");
    const auto wrong = session::secret::Password::create("yanlış parola 42");
    ASSERT_TRUE(password && wrong);
    ASSERT_EQ(start(), OK);
    ASSERT_EQ(next(3), (std::vector<std::string>{"code", "account unbound", "online"}));

    // No password set: refused without an event.
    auto refused = sign_in(*password);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the other side did not accept this sign-in");

    ASSERT_EQ(call("set_password", {{"password", "kalıcı parola 42"}}), OK);
    EXPECT_FALSE(sign_in(*wrong).has_value());
    EXPECT_EQ(next(), "wrongPassword");
    auto signed_in = sign_in(*password);
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
    EXPECT_EQ(next(), "started password");
    auto viewer = run(std::move(*signed_in));
    ASSERT_EQ(call("stop_sharing"), OK);
    EXPECT_EQ(next(3), (std::vector<std::string>{"ended Stopped", "code", "stopped"}));
    EXPECT_EQ(app_test::left(viewer.end()), "stopped by host");
}

// The window's web view keeps threads and files of its own that come and go with its timers (its
// memory-pressure monitor opens files under /proc and /sys now and then, its worker threads are
// named); what this program's own code starts is counted: threads that carry the program's name
// and descriptors of anything else.
std::size_t own_threads(const std::filesystem::path& proc) {
    const auto name_of = [](const std::filesystem::path& dir) {
        std::ifstream in(dir / "comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string program = name_of(proc);
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
        if (name_of(task.path()) == program) ++count;
    }
    return count;
}

std::size_t own_descriptors(const std::filesystem::path& proc) {
    std::size_t count = 0;
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (!target.starts_with("/proc/") && !target.starts_with("/sys/")) ++count;
    }
    return count;
}

// What a process holds: threads, open descriptors and X connections.
struct Held {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t x_connections = 0;
    bool operator==(const Held&) const = default;
};

void PrintTo(const Held& h, std::ostream* out) {
    *out << h.threads << " threads, " << h.descriptors << " descriptors, " << h.x_connections
         << " X connections";
}

bool no_more_than(const Held& now, const Held& limit) {
    return now.threads <= limit.threads && now.descriptors <= limit.descriptors &&
           now.x_connections <= limit.x_connections;
}

Held held(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    const auto x = velto_test::x_clients_of(pid);
    EXPECT_TRUE(x.has_value()) << x.error();
    return Held{own_threads(proc), own_descriptors(proc), x.value_or(0)};
}

// What `held` gives once it has not changed for 500 ms (at most 20 s): a session's helpers finish
// shortly after the page has heard "stopped".
Held settled(pid_t pid) {
    Held last = held(pid);
    auto still_since = std::chrono::steady_clock::now();
    const auto give_up = still_since + 20s;
    while (std::chrono::steady_clock::now() < give_up &&
           std::chrono::steady_clock::now() - still_since < 500ms) {
        std::this_thread::sleep_for(20ms);
        const Held now = held(pid);
        if (now != last) {
            last = now;
            still_since = std::chrono::steady_clock::now();
        }
    }
    return last;
}

TEST_F(SharingPage, FiftyShareConnectDisconnectStopCyclesLeaveNothingBehindInTheProgram) {
    const auto cycle = [&] {
        ASSERT_EQ(start(), OK);
        ASSERT_EQ(next(3), (std::vector<std::string>{"code", "account unbound", "online"}));
        auto viewer = approved_viewer();
        ASSERT_TRUE(viewer);
        ASSERT_NO_FATAL_FAILURE(viewer->send(ViewerCommand::Disconnect{}));
        ASSERT_EQ(app_test::left(viewer->end()), "<disconnected>");
        ASSERT_EQ(next(2),
                  (std::vector<std::string>{"ended ViewerLeft(\"closed by viewer\")", "code"}));
        ASSERT_EQ(call("stop_sharing"), OK);
        ASSERT_EQ(next(), "stopped");
    };
    const pid_t program = page->process().pid();
    cycle();
    const Held before = settled(program);
    for (int i = 0; i < 50 && !HasFatalFailure(); ++i) cycle();
    // Nothing more than before, once the last cycle's helpers have ended. Fewer is no leak: a
    // thread the first cycle left to end on its own may still have been there before.
    Held after = held(program);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!no_more_than(after, before) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
        after = held(program);
    }
    EXPECT_TRUE(no_more_than(after, before)) << testing::PrintToString(after) << " after, "
                                             << testing::PrintToString(before) << " before";
}

}  // namespace
