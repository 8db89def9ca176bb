// The host commands where nothing needs to run: what they answer when their mutex is poisoned,
// when there is nothing to act on, and when start_sharing cannot read the device key.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "app/unattended.hpp"
#include "shell/core.hpp"
#include "tests/app/command_call.hpp"
#include "tests/app/poison.hpp"

namespace velto_remote {
namespace {

using app_test::poison;

using nlohmann::json;

// Commands are called by name through a shell handle that manages a real AppState and Unattended,
// with no window or relay started by the fixture. A test prepares the state or the data directory,
// compares the command's JSON or error answer, then checks that sharing is still off. The event
// sink on the core only counts what would go to the page, and page_events() has to run the main
// context before that count is read.
class SharingCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velto-sharing-commands.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        data_home = pattern;
        // Set before any command runs, so that the device key is looked for under this test's
        // directory, in a subdirectory named by the identifier below.
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        core->identifier = "com.dorvik.velto.remote";
        core->set_event_sink(
            [this](std::vector<shell::detail::PageEvent>& batch) { events += batch.size(); });
        shell.manage(app);
        shell.manage(unattended);
    }
    void TearDown() override { std::filesystem::remove_all(data_home); }

    std::expected<json, std::string> call(const std::string& name, json args = json::object()) {
        return app_test::call_now(shell, name, std::move(args));
    }

    std::size_t page_events() {
        // FALSE keeps the iteration from blocking: the loop runs whatever is ready and stops once
        // nothing is, so a test expecting zero events does not hang.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return events;
    }

    std::filesystem::path data_home;
    std::shared_ptr<shell::detail::Core> core = std::make_shared<shell::detail::Core>();
    // Built from core, so it must stay declared after it; members are initialised in declaration
    // order.
    shell::ShellHandle shell{core};
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    std::shared_ptr<Unattended> unattended = std::make_shared<Unattended>(std::nullopt);
    std::size_t events = 0;
};

TEST_F(SharingCommands, APoisonedSlotAnswersInternalError) {
    struct Case {
        const char* command;
        json args;
        // Takes the state as an argument because each round of the loop makes a new one.
        std::function<void(AppState&)> poison_slot;
    };
    const auto sharing = [](AppState& state) { poison(state.sharing); };
    const Case cases[] = {
        {"start_sharing", {{"relay", "127.0.0.1:1"}, {"viewOnly", false}}, sharing},
        {"stop_sharing", json::object(), sharing},
        {"end_session", json::object(), sharing},
        {"answer_approval", {{"allow", true}}, [](AppState& state) { poison(*state.approval); }},
        {"answer_permission",
         {{"allow", true}},
         [](AppState& state) { poison(*state.permission); }},
    };
    // A fresh state each round keeps one case's poisoned slot from answering for the next. The new
    // core needs a new handle, and both objects have to be managed again.
    for (const auto& c : cases) {
        app = std::make_shared<AppState>();
        core = std::make_shared<shell::detail::Core>();
        shell = shell::ShellHandle(core);
        shell.manage(app);
        shell.manage(unattended);
        c.poison_slot(*app);
        EXPECT_EQ(call(c.command, c.args), std::unexpected(std::string("iç hata"))) << c.command;
    }
    // This is the last round's state, where only the permission slot was poisoned, so sharing can
    // still be read.
    EXPECT_FALSE(app->is_sharing());
}

TEST_F(SharingCommands, WithNothingToActOnTheCommandsAnswerNull) {
    // stop_sharing comes twice to show that a stop with nothing running leaves the next one the
    // same answer.
    for (const char* command : {"stop_sharing", "stop_sharing", "end_session"}) {
        EXPECT_EQ(call(command), json(nullptr)) << command;
    }
    for (const char* command : {"answer_approval", "answer_permission"}) {
        EXPECT_EQ(call(command, {{"allow", false}}), json(nullptr)) << command;
    }
    EXPECT_FALSE(app->is_sharing());
    EXPECT_EQ(page_events(), 0u);
}

TEST_F(SharingCommands, ACorruptDeviceKeyStartsNothing) {
    const auto dir = data_home / "com.dorvik.velto.remote";
    std::filesystem::create_directories(dir);
    // A 31-byte file stands for the corrupt key. The stream closes with the statement, so the
    // command sees all the bytes.
    std::ofstream(dir / "device.key") << std::string(31, 'k');
    EXPECT_EQ(call("start_sharing", {{"relay", "127.0.0.1:1"}, {"viewOnly", false}}),
              std::unexpected(std::string("Cihaz anahtarı bozuk.")));
    EXPECT_FALSE(app->is_sharing());
    EXPECT_EQ(page_events(), 0u);
    // The refused key must stay on disk byte for byte, not be replaced by a new one.
    std::ifstream kept(dir / "device.key");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), std::string(31, 'k'));
}

}  // namespace
}  // namespace velto_remote
