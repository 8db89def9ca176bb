// The dispatcher over the real window and page bridge: the page calls
// commands through velto.invoke and sees what the dispatcher answered. The
// harness commands read their arguments through the same route machinery as
// the application's commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/app/page_harness.hpp"

namespace {

using nlohmann::json;
using velto_test::PageHarness;

// The smallest object harness_args accepts. deviceName is optional and so left out, which lets the
// tables below change one key at a time and know which one caused the answer.
const json kGood = {{"relay", "127.0.0.1:9"}, {"allow", true}, {"id", 123456789}};

// Takes the object by value, so kGood stays as it is and calls can be nested to change two keys.
// An existing key is overwritten, a new one added.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}
json without(json base, const std::string& key) {
    base.erase(key);
    return base;
}
json error(const std::string& text) {
    return {{"err", text}};
}

class DispatchPage : public testing::Test {
  protected:
    // A failed assertion here makes gtest skip the test body, so no test calls into a page that
    // did not come up. The process's error output is printed as the reason.
    void SetUp() override { ASSERT_TRUE(page.ready()) << page.process().errors(); }
    PageHarness page{{"harness-event"}};
};

TEST_F(DispatchPage, OnlyTheExactNameIsHandled) {
    // Shows first that the exact spelling works, so the refusals below can only come from the
    // changed spelling.
    EXPECT_EQ(page.invoke("harness_on_main"), json({{"ok", {{"main", true}}}}));
    // Letter case, surrounding whitespace and a missing last letter each make a different name.
    // The error repeats the name as sent, blanks included, which is why the failure message puts
    // it in quotes.
    for (const std::string name : {"Harness_on_main", "HARNESS_ON_MAIN", "harness_on_main ",
                                   "harness_on_main\t", " harness_on_main", "harness_on_mai"}) {
        EXPECT_EQ(page.invoke(name), error("command " + name + " not found")) << '"' << name << '"';
    }
}

TEST_F(DispatchPage, ArgumentErrorsAreRejectedWithoutRunningTheBody) {
    const std::string number = "expected a non-negative integer";
    struct Case {
        json args;
        std::string error;
    };
    // Each row but the last spoils one key of kGood. 4294967296 is 2^32, one more than the largest
    // id accepted further down. A null counts as a wrong type for "allow", not as a missing key.
    const Case cases[] = {
        {without(kGood, "relay"), "command harness_args: missing argument \"relay\""},
        {without(kGood, "allow"), "command harness_args: missing argument \"allow\""},
        {without(kGood, "id"), "command harness_args: missing argument \"id\""},
        {with(kGood, "relay", 5),
         "command harness_args: invalid argument \"relay\": expected a string"},
        {with(kGood, "allow", "true"),
         "command harness_args: invalid argument \"allow\": expected a boolean"},
        {with(kGood, "allow", nullptr),
         "command harness_args: invalid argument \"allow\": expected a boolean"},
        {with(kGood, "id", -1), "command harness_args: invalid argument \"id\": " + number},
        {with(kGood, "id", 1.5), "command harness_args: invalid argument \"id\": " + number},
        {with(kGood, "id", 4294967296), "command harness_args: invalid argument \"id\": " + number},
        {with(kGood, "id", "123456789"),
         "command harness_args: invalid argument \"id\": " + number},
        {with(kGood, "deviceName", false),
         "command harness_args: invalid argument \"deviceName\": expected a string"},
        // The first failing key in reading order is the one named.
        {{{"relay", 1}, {"id", -1}},
         "command harness_args: invalid argument \"relay\": expected a string"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page.invoke("harness_args", c.args), error(c.error)) << c.args.dump();
    }
    // Raw bytes have no keys to look up, so the answer is about the arguments as a whole and names
    // no key.
    EXPECT_EQ(page.invoke_raw("harness_args", {1, 2, 3}),
              error("command harness_args: the arguments are binary data, not a JSON object"));
    // Asked after the refused calls: a count of 0 is the proof that none of them got as far as the
    // body.
    EXPECT_EQ(page.invoke("harness_bodies"), json({{"ok", 0}}));
}

TEST_F(DispatchPage, ValuesArriveAndExtraKeysAreIgnored) {
    struct Case {
        json args;
        // JSON null stands for both an absent and a null deviceName, while an empty string must
        // arrive as an empty string.
        json device_name;
    };
    // The last row also sends "Relay" with a number. Keys are matched by exact case, so it is one
    // more ignored key and does not disturb "relay".
    const Case cases[] = {
        {kGood, nullptr},
        {with(kGood, "deviceName", nullptr), nullptr},
        {with(kGood, "deviceName", ""), ""},
        {with(kGood, "deviceName", "Ofis bilgisayarı"), "Ofis bilgisayarı"},
        {with(with(kGood, "extra", {{"x", 1}}), "Relay", 5), nullptr},
    };
    for (const Case& c : cases) {
        const json expected = {{"ok",
                                {{"relay", "127.0.0.1:9"},
                                 {"allow", true},
                                 {"id", 123456789},
                                 {"deviceName", c.device_name}}}};
        EXPECT_EQ(page.invoke("harness_args", c.args), expected) << c.args.dump();
    }
    // The upper end of the id range, 2^32 - 1. The next number up is refused in the table of
    // argument errors.
    EXPECT_EQ(page.invoke("harness_args", with(kGood, "id", 4294967295u))["ok"]["id"], 4294967295u);
    // A command without arguments takes any object, and raw bytes too.
    EXPECT_EQ(page.invoke("harness_on_main", {{"x", 1}}), json({{"ok", {{"main", true}}}}));
    EXPECT_EQ(page.invoke_raw("harness_on_main", {9}), json({{"ok", {{"main", true}}}}));
}

TEST_F(DispatchPage, ASlowTaskCommandDoesNotDelayACommandOnTheMainThread) {
    // Sent without waiting, since its answer comes only after harness_release. Waiting for it here
    // would block the test before it could send the release.
    const int slow = page.send("harness_slow_task");
    EXPECT_EQ(page.invoke("harness_on_main"), json({{"ok", {{"main", true}}}}));
    // Has to be checked before the release, because only then does a missing answer show that the
    // two commands overlapped.
    EXPECT_FALSE(page.result_now(slow).has_value()) << "the task answered before it was released";
    EXPECT_EQ(page.invoke("harness_release"), json({{"ok", nullptr}}));
    // "main" is false here and true for harness_on_main, so the task's body ran on another thread.
    EXPECT_EQ(page.result(slow), json({{"ok", {{"main", false}}}}));
}

TEST_F(DispatchPage, EventsAndChannelMessagesReachTheTest) {
    EXPECT_EQ(page.invoke("harness_emit", {{"event", "harness-event"}, {"payload", {{"n", 1}}}}),
              json({{"ok", nullptr}}));
    EXPECT_EQ(page.wait_event("harness-event"), json({{"n", 1}}));
    // The id of the call identifies both its reply and the messages sent on its channel, which are
    // then read by position. The second message is empty and must still arrive as a message of its
    // own at position 1.
    const int id =
        page.send("harness_send",
                  {{"messages", json::array({json::array({1, 2, 255}), json::array()})}}, "frames");
    EXPECT_EQ(page.result(id), json({{"ok", nullptr}}));
    EXPECT_EQ(page.wait_message(id, 0), (std::vector<std::uint8_t>{1, 2, 255}));
    EXPECT_EQ(page.wait_message(id, 1), std::vector<std::uint8_t>{});
}

}  // namespace
