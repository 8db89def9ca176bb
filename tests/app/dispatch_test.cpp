// Routing and argument reading of the dispatcher, on calls built in the test.
// The same over the real window and page bridge is in dispatch_page_test.cpp.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "shell/core.hpp"

namespace {

using nlohmann::json;
using velto_remote::Args;
using velto_remote::CommandResult;
using velto_remote::Route;

// The reply the page would have received ({"ok": v} or {"err": e}), if any yet.
struct Reply {
    // Shared because the answer callback keeps its own reference: a reply that comes after wait()
    // has given up still finds a live promise. A promise takes one value, so answering a call
    // twice would throw. It must be declared before the future, whose initializer uses it.
    std::shared_ptr<std::promise<json>> promise = std::make_shared<std::promise<json>>();
    std::future<json> future = promise->get_future();

    // Polls without blocking, which is enough for main-thread routes because they answer before
    // dispatch_with returns. Reading the value uses up the future, so a Reply can be read once, by
    // either now() or wait().
    std::optional<json> now() {
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
        return future.get();
    }
    // For answers that come from a task. After ten seconds it returns a plain string, which equals
    // no expected {"ok"} or {"err"} object, so the comparison fails instead of the test hanging.
    json wait() {
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return "timeout";
        return future.get();
    }
};

// A shell core with no window or page, enough to build calls and register states. Each test makes
// its own, so a state registered in one is not there in the next.
struct Fixture {
    shell::ShellHandle shell{std::make_shared<shell::detail::Core>()};

    shell::Call call(std::string name, json args, Reply& reply) const {
        // The callback captures this copy of the pointer and not the Reply itself, so it does not
        // depend on the Reply's lifetime.
        auto promise = reply.promise;
        // The answer is built while name still holds its text. The return statement then moves
        // name away, so the two cannot be swapped.
        shell::Answer answer(
            name, [promise](std::string text) { promise->set_value(json::parse(text)); });
        return shell::Call{std::move(name), std::move(args), std::move(answer), shell};
    }
};

// Routes shaped like the application's, whose bodies record what they read.
struct Recorder {
    // Atomic because the "disconnect" body increments it from a task while the other bodies run on
    // the calling thread. It goes up only after the arguments were accepted, so it counts bodies
    // that really ran.
    std::atomic<int> bodies{0};
    // Written only by main-thread bodies, so it needs no lock. The task route reports what it read
    // through its reply instead.
    json seen;

    // The handlers capture this, so the recorder must outlive the returned routes and any task
    // started from them.
    std::vector<Route> routes() {
        return {
            velto_remote::on_main("select_monitor",
                                  [this](shell::Call& call) -> CommandResult {
                                      Args args(call);
                                      // A failed read does not leave the body. The failure is kept
                                      // in args, and ok() is asked once after the last read. Until
                                      // then the value must not be used, as it may come from a
                                      // failed read.
                                      const auto index = args.number("index");
                                      if (!args.ok()) return args.failed();
                                      ++bodies;
                                      seen = index;
                                      return nullptr;
                                  }),
            velto_remote::on_main("start_sharing",
                                  [this](shell::Call& call) -> CommandResult {
                                      Args args(call);
                                      // Read before the arguments, which decides what is reported
                                      // when several things are missing: an unregistered state is
                                      // named even if "relay" is absent too.
                                      const auto state = args.state<velto_remote::AppState>();
                                      const auto relay = args.text("relay");
                                      const auto view_only = args.flag("viewOnly");
                                      const auto name = args.optional_text("deviceName");
                                      if (!args.ok()) return args.failed();
                                      ++bodies;
                                      // A missing deviceName is recorded as JSON null, which keeps
                                      // it apart from an empty string.
                                      seen = {{"relay", relay},
                                              {"viewOnly", view_only},
                                              {"deviceName", name ? json(*name) : json()}};
                                      return nullptr;
                                  }),
            velto_remote::on_main("password_status",
                                  [this](shell::Call&) -> CommandResult {
                                      // Reads no arguments, so whatever the page sends along
                                      // cannot make this command fail.
                                      ++bodies;
                                      return true;
                                  }),
            velto_remote::on_main("fails",
                                  [this](shell::Call&) -> CommandResult {
                                      ++bodies;
                                      // The error side of the expected becomes the {"err": text}
                                      // reply, with the text unchanged.
                                      return velto_remote::done(
                                          std::unexpected(std::string("bağlantı kurulamadı")));
                                  }),
            velto_remote::on_main(
                "send_input",
                [this](shell::Call& call) -> CommandResult {
                    Args args(call);
                    // The converter checks the value itself. Its error text is put after the usual
                    // prefix, so {"event": 3} gives: invalid argument "event": no kind. On success
                    // dump() keeps the JSON quotes, so the kind "key" is recorded with its
                    // quotation marks.
                    const auto kind = args.parsed<std::string>(
                        "event", [](const json& v) -> std::expected<std::string, std::string> {
                            if (v.is_object() && v.contains("kind")) return v["kind"].dump();
                            return std::unexpected(std::string("no kind"));
                        });
                    if (!args.ok()) return args.failed();
                    ++bodies;
                    seen = kind;
                    return nullptr;
                }),
            velto_remote::as_task("disconnect",
                                  [this](shell::Call& call) -> runtime::awaitable<CommandResult> {
                                      // This body runs as a coroutine after dispatch_with has
                                      // taken the call, so even an argument error arrives through
                                      // the task. Tests must use wait() here, and keep the
                                      // recorder alive until the reply is in.
                                      Args args(call);
                                      const auto index = args.number("index");
                                      if (!args.ok()) co_return args.failed();
                                      ++bodies;
                                      co_return json{{"index", index}};
                                  }),
        };
    }
};

TEST(Dispatch, RoutesOnlyTheExactName) {
    Fixture f;
    Recorder recorder;
    const auto routes = recorder.routes();
    struct Case {
        const char* name;
        bool handled;
    };
    // One exact name against near misses in case, whitespace and length, plus the empty name.
    for (const Case& c : {Case{"password_status", true}, Case{"Password_status", false},
                          Case{"PASSWORD_STATUS", false}, Case{"password_status ", false},
                          Case{" password_status", false}, Case{"password_status\n", false},
                          Case{"password_statu", false}, Case{"", false}}) {
        Reply reply;
        shell::Call call = f.call(c.name, json::object(), reply);
        EXPECT_EQ(velto_remote::dispatch_with(routes, call), c.handled) << '"' << c.name << '"';
        // A call that matches no route must stay unanswered, so that whoever called the dispatcher
        // can still reject it. A handled one has been answered by now.
        EXPECT_EQ(call.answer.pending(), !c.handled) << c.name;
    }
    // Only the exact name ran the body; a near miss that ran it would raise the count.
    EXPECT_EQ(recorder.bodies, 1);
}

TEST(Dispatch, UnroutedCommandsAreLeftToTheShell) {
    // A command is routed only once its body exists; until then the shell rejects it.
    Fixture f;
    for (const auto& route : velto_remote::command_routes()) {
        EXPECT_TRUE(route.main || route.task || route.ordered) << route.name;
    }
    Reply reply;
    // Goes through the application's own route table this time, not the recorder's. An unknown
    // name returns false and leaves the answer open.
    shell::Call call = f.call("no_such_command", json::object(), reply);
    EXPECT_FALSE(velto_remote::dispatch(call));
    EXPECT_TRUE(call.answer.pending());
}

TEST(Dispatch, ResultsAndErrorTextsReachThePageAsGiven) {
    Fixture f;
    Recorder recorder;
    const auto routes = recorder.routes();
    Reply ok;
    // The two extra keys are there to show that a command without arguments does not object to
    // them.
    shell::Call status = f.call("password_status", {{"extra", 1}, {"more", "x"}}, ok);
    velto_remote::dispatch_with(routes, status);
    EXPECT_EQ(ok.now(), json({{"ok", true}}));
    Reply err;
    shell::Call fails = f.call("fails", json::object(), err);
    velto_remote::dispatch_with(routes, fails);
    EXPECT_EQ(err.now(), json({{"err", "bağlantı kurulamadı"}}));
}

TEST(Dispatch, ArgumentErrorsRejectWithoutRunningTheBody) {
    Fixture f;
    // Needed for the start_sharing rows: without a registered AppState they would report the
    // missing state and never reach the argument under test.
    f.shell.manage(std::make_shared<velto_remote::AppState>());
    Recorder recorder;
    const auto routes = recorder.routes();
    const json sharing = {{"relay", "127.0.0.1:1"}, {"viewOnly", false}};
    const auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    const std::string number = "expected a non-negative integer";
    // Rows for "index" cover a missing key, a negative number, a fraction, 2^32, a string and
    // null. Null counts as present but wrong, so it is "invalid" and not "missing". Binary data
    // and an array are refused as a whole, each with its own text, before a key is looked up.
    const Case cases[] = {
        {"select_monitor", json::object(), "command select_monitor: missing argument \"index\""},
        {"select_monitor",
         {{"index", -1}},
         "command select_monitor: invalid argument \"index\": " + number},
        {"select_monitor",
         {{"index", 1.5}},
         "command select_monitor: invalid argument \"index\": " + number},
        {"select_monitor",
         {{"index", 4294967296}},
         "command select_monitor: invalid argument \"index\": " + number},
        {"select_monitor",
         {{"index", "1"}},
         "command select_monitor: invalid argument \"index\": " + number},
        {"select_monitor",
         {{"index", nullptr}},
         "command select_monitor: invalid argument \"index\": " + number},
        {"select_monitor", json::binary({0, 1, 2}),
         "command select_monitor: the arguments are binary data, not a JSON object"},
        {"select_monitor", json::array({1}),
         "command select_monitor: the arguments are not an object"},
        // Read in order: the first failing key is the one named.
        {"start_sharing", json::object(), "command start_sharing: missing argument \"relay\""},
        {"start_sharing",
         {{"relay", 1}, {"viewOnly", "no"}},
         "command start_sharing: invalid argument \"relay\": expected a string"},
        {"start_sharing",
         {{"relay", "r"}, {"viewOnly", "false"}},
         "command start_sharing: invalid argument \"viewOnly\": expected a boolean"},
        {"start_sharing", with(sharing, "deviceName", 5),
         "command start_sharing: invalid argument \"deviceName\": expected a string"},
        {"send_input", {{"event", 3}}, "command send_input: invalid argument \"event\": no kind"},
        {"send_input", json::object(), "command send_input: missing argument \"event\""},
    };
    for (const Case& c : cases) {
        Reply reply;
        shell::Call call = f.call(c.command, c.args, reply);
        // A call with bad arguments still counts as handled: the name matched, and the refusal is
        // the route's answer.
        EXPECT_TRUE(velto_remote::dispatch_with(routes, call));
        EXPECT_EQ(reply.now(), json({{"err", c.error}})) << c.command << ' ' << c.args.dump();
    }
    EXPECT_EQ(recorder.bodies, 0);
}

TEST(Dispatch, AStateThatIsNotRegisteredIsNamedBeforeAnyArgument) {
    Fixture f;
    Recorder recorder;
    Reply reply;
    // AppState is deliberately not registered, and "relay" is missing as well. The state error
    // wins because the body asks for the state first.
    shell::Call call = f.call("start_sharing", json::object(), reply);
    // The temporary route list lives until the end of this statement. That is long enough for a
    // main-thread route, but a task route would need a list that outlives its task.
    velto_remote::dispatch_with(recorder.routes(), call);
    EXPECT_EQ(
        reply.now(),
        json({{"err", "command start_sharing: state velto_remote::AppState is not registered"}}));
    EXPECT_EQ(recorder.bodies, 0);
}

TEST(Dispatch, ValuesReachTheBodyAndExtraKeysAreIgnored) {
    Fixture f;
    f.shell.manage(std::make_shared<velto_remote::AppState>());
    Recorder recorder;
    const auto routes = recorder.routes();
    struct Case {
        const char* command;
        json args;
        json seen;
    };
    // 0 and 4294967295 are the two ends of the accepted index range. An absent and a null
    // deviceName are both seen as null, while empty strings pass through as values. The keys
    // "monitor" and "other" are not read, so their values do not matter.
    const Case cases[] = {
        {"select_monitor", {{"index", 0}}, 0},
        {"select_monitor", {{"index", 4294967295}, {"monitor", -1}}, 4294967295u},
        {"start_sharing",
         {{"relay", "r:1"}, {"viewOnly", true}},
         {{"relay", "r:1"}, {"viewOnly", true}, {"deviceName", nullptr}}},
        {"start_sharing",
         {{"relay", "r:1"}, {"viewOnly", false}, {"deviceName", nullptr}},
         {{"relay", "r:1"}, {"viewOnly", false}, {"deviceName", nullptr}}},
        {"start_sharing",
         {{"relay", ""}, {"viewOnly", false}, {"deviceName", ""}},
         {{"relay", ""}, {"viewOnly", false}, {"deviceName", ""}}},
        {"start_sharing",
         {{"relay", "r"},
          {"viewOnly", false},
          {"deviceName", "Ofis"},
          {"other", [] { return json::array({1}); }()}},
         {{"relay", "r"}, {"viewOnly", false}, {"deviceName", "Ofis"}}},
        {"send_input", {{"event", {{"kind", "key"}}}}, "\"key\""},
    };
    for (const Case& c : cases) {
        Reply reply;
        shell::Call call = f.call(c.command, c.args, reply);
        velto_remote::dispatch_with(routes, call);
        // Checked along with seen because the recorder is shared by the rows: if a body did not
        // run, seen would still hold the value of the row before.
        EXPECT_EQ(reply.now(), json({{"ok", nullptr}})) << c.args.dump();
        EXPECT_EQ(recorder.seen, c.seen) << c.args.dump();
    }
}

TEST(Dispatch, ATaskCommandTakesTheCallAndAnswersFromItsTask) {
    Fixture f;
    Recorder recorder;
    const auto routes = recorder.routes();
    Reply good;
    shell::Call call = f.call("disconnect", {{"index", 3}}, good);
    // Says only that the task took the call. The result, good or bad, is known once the reply has
    // been waited for.
    EXPECT_TRUE(velto_remote::dispatch_with(routes, call));
    EXPECT_EQ(good.wait(), json({{"ok", {{"index", 3}}}}));
    Reply bad;
    shell::Call refused = f.call("disconnect", {{"index", -1}}, bad);
    EXPECT_TRUE(velto_remote::dispatch_with(routes, refused));
    EXPECT_EQ(
        bad.wait(),
        json(
            {{"err",
              "command disconnect: invalid argument \"index\": expected a non-negative integer"}}));
    // Two calls were taken but one was refused for its index, so a single body ran to its end.
    EXPECT_EQ(recorder.bodies, 1);
}

}  // namespace
