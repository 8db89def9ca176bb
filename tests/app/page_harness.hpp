// PageHarness: drives the application's commands over the real window, the
// real page bridge and the real dispatcher, from a GoogleTest test on the test
// desktop (run the test under scripts/with-desktop, label SERIAL not needed:
// nothing is screenshotted).
//
// It starts `page-harness-app` (tests/app/page_harness_app.cpp): the
// program's own start-up sequence, AppState, set-up step and route table, with
// a harness page instead of the application's page. The test sends steps; the
// page runs each through `velto.invoke` (without waiting for earlier ones, so
// calls may overlap) and reports the outcome:
//
//   velto_test::PageHarness page({"computers-changed"});      // events to subscribe to
//   ASSERT_TRUE(page.ready()) << page.process().errors();
//   EXPECT_EQ(page.invoke("set_favorite", {{"id", 123456789}, {"favorite", true}}),
//             json({{"ok", nullptr}}));                    // or {{"err", "text"}}
//   const int id = page.send("connect", {...}, "frames");  // a new velto.Channel under "frames"
//   auto frame = page.wait_message(id);                     // bytes the command sent on it
//   auto event = page.wait_event("computers-changed");       // the event's payload
//   page.invoke_raw("select_monitor", {1, 2, 3});          // raw bytes instead of an object
//
// `env` adds environment entries (e.g. "XDG_DATA_HOME=/tmp/x" to give a data
// home prepared beforehand; by default the program gets an empty one of its
// own). Every wait gives up after velto_test::kPatience, at once when the program has ended,
// and after kSilence without a line once the page is up (it reports every second that it is
// alive, so silence means the program hangs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/shell/desktop.hpp"

namespace velto_test {

class PageHarness {
  public:
    // `events`: page events to subscribe to before the first step; `env`: extra
    // environment entries ("NAME=value"); `args`: arguments of the harness program.
    explicit PageHarness(std::vector<std::string> events = {}, std::vector<std::string> env = {},
                         std::vector<std::string> args = {});

    // Waits until the page has subscribed to its events and asks for steps.
    bool ready();

    // Starts a call and returns its step id at once. With `channel`, a new
    // page channel is added to the arguments under that key.
    int send(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
             const std::string& channel = {});
    // Starts a call whose payload is raw bytes instead of a JSON object.
    int send_raw(const std::string& command, const std::vector<std::uint8_t>& bytes);

    // The outcome of step `id`: {"ok": result} or {"err": error}; "timeout" when none came.
    nlohmann::json result(int id);
    // The outcome if it has come already.
    std::optional<nlohmann::json> result_now(int id);
    // Ids of the steps in the order their outcomes arrived.
    std::vector<int> finished();

    nlohmann::json invoke(const std::string& command,
                          const nlohmann::json& args = nlohmann::json::object()) {
        return result(send(command, args));
    }
    nlohmann::json invoke_raw(const std::string& command, const std::vector<std::uint8_t>& bytes) {
        return result(send_raw(command, bytes));
    }

    // The `index`-th message (from 0) on the channel of step `id`.
    std::optional<std::vector<std::uint8_t>> wait_message(int id, int index = 0);
    // The payload of the `index`-th event named `event` (from 0).
    std::optional<nlohmann::json> wait_event(const std::string& event, int index = 0);

    // Names of the commands that reached the dispatcher so far, harness ones included.
    std::vector<std::string> served();

    ChildProcess& process() { return process_; }

    // How long a program whose page is up may stay silent before a wait counts it as hung.
    static constexpr std::chrono::seconds kSilence{15};

  private:
    // One report line of the page, parsed once.
    struct Report {
        std::string kind;
        nlohmann::json detail;
    };

    // Parses the lines that came since the last call, waiting for some until `until`.
    void take_lines(std::chrono::steady_clock::time_point until);
    std::vector<nlohmann::json> reports(const std::string& kind);
    std::optional<nlohmann::json> wait_report(
        const std::string& kind, const std::function<bool(const nlohmann::json&)>& match);

    ChildProcess process_;
    int next_id_ = 0;
    std::size_t lines_seen_ = 0;
    std::vector<Report> reports_;
    std::vector<std::string> served_;
    bool page_up_ = false;
    std::chrono::steady_clock::time_point last_line_ = std::chrono::steady_clock::now();
};

}  // namespace velto_test
