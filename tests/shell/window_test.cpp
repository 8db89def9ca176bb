// Runs the window-layer test program (one window per scenario) under the test
// desktop and checks what its page reported and what the X server shows: the
// window's title, size limits and icon, a screenshot, a drag by the marked
// strip, and that closing the window ends the process with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/scripts.hpp"
#include "tests/shell/desktop.hpp"

namespace {

using nlohmann::json;
using velto_test::X;
using namespace std::chrono_literals;

// The window test program running one scenario; its page's reports are
// "REPORT {json}" lines on its standard output.
class TestApp : public velto_test::ChildProcess {
  public:
    explicit TestApp(const std::string& scenario, std::vector<std::string> extra_env = {})
        : ChildProcess(VELTO_TEST_APP, {scenario}, std::move(extra_env)) {}

    // The detail of the first report called `name`, waiting for it.
    std::optional<json> report(const std::string& name) {
        const auto line = wait_line([&](const std::string& l) { return is_report(l, name); });
        if (!line) {
            ADD_FAILURE() << "no report " << name << "; stderr:\n" << errors();
            return std::nullopt;
        }
        return json::parse(line->substr(7))["detail"];
    }

    std::vector<json> reports(const std::string& name) {
        std::vector<json> found;
        for (const std::string& line : lines()) {
            if (is_report(line, name)) found.push_back(json::parse(line.substr(7))["detail"]);
        }
        return found;
    }

  private:
    static bool is_report(const std::string& line, const std::string& name) {
        return line.starts_with("REPORT ") && json::parse(line.substr(7))["name"] == name;
    }
};

void close_and_expect_status_zero(TestApp& app) {
    X x;
    ASSERT_TRUE(x.ok());
    const xcb_window_t w = x.window_of(app.pid());
    ASSERT_NE(w, XCB_NONE);
    x.close_window(w);
    EXPECT_EQ(app.wait_exit(), 0) << app.errors();
}

TEST(ShellWindow, CommandsEventsAndStateRoundTripThroughThePage) {
    TestApp app("bridge");
    const auto echo = app.report("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, (json{{"ok",
                            {{"text", "Grüße \"x\" \\ \n\u0001 ş"},
                             {"n", 42},
                             {"big", 4294967295u},
                             {"list", {1.5, nullptr, true}},
                             {"nested", json::object()}}}}));
    // The rejection is the plain string the back end made, not an Error object.
    EXPECT_EQ(app.report("fail"), (json{{"err", "bağlantı kurulamadı: \"x\""}}));

    const auto main = app.report("main");
    ASSERT_TRUE(main);
    EXPECT_EQ((*main)["ok"]["main"], true);
    EXPECT_EQ((*main)["ok"]["after_setup"], true);
    EXPECT_EQ((*main)["ok"]["local"], true);
    EXPECT_EQ((*main)["ok"]["url"], "velto://localhost/index.html#bridge");
    EXPECT_EQ((*main)["ok"]["window"], "main");
    EXPECT_EQ((*main)["ok"]["webview"], "main");

    EXPECT_EQ(app.report("later"),
              (json{{"ok", {{"value", "geç yanıt"}, {"answered_on_main", false}}}}));

    const auto unknown = app.report("unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["unknown"], (json{{"err", "command no_such_command not found"}}));
    EXPECT_EQ((*unknown)["refused"], (json{{"err", "Command forbidden not allowed by ACL"}}));
    EXPECT_EQ((*unknown)["before"], (*unknown)["after"])
        << "a refused or unknown call ran a handler";

    // The builder's registration comes first and wins over the set-up step's.
    const auto state = app.report("state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["ok"]["marker"], 1);
    EXPECT_EQ((*state)["ok"]["missing"], "command state_value: state int is not registered");
    EXPECT_EQ(app.report("throws"), (json{{"err", "command throws failed: boom"}}));
    EXPECT_EQ(app.report("missing_arg"),
              (json{{"err", "command echo: missing argument \"value\""}}));

    const auto events = app.report("events");
    ASSERT_TRUE(events);
    EXPECT_EQ((*events)["total"], 1000) << "events arrived after unlisten, or were lost";
    std::vector<int> expected(250);
    for (int i = 0; i < 250; ++i) expected[i] = i;
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ((*events)["seen"][t].get<std::vector<int>>(), expected) << "thread " << t;
    }

    ASSERT_TRUE(app.report("done"));
    close_and_expect_status_zero(app);
}

TEST(ShellWindow, BinaryMessagesArriveExactlyInOrderAndFailAfterReload) {
    TestApp app("binary");
    const auto binary = app.report("binary");
    ASSERT_TRUE(binary);
    EXPECT_EQ((*binary)["sizes"], (json{0, 48, 8294416}));
    EXPECT_EQ((*binary)["exact"], (json{true, true, true}));
    EXPECT_EQ((*binary)["id"].get<std::string>().size(), 43u) << "32 random bytes, base64url";
    const auto lent = app.report("lent");
    ASSERT_TRUE(lent);
    EXPECT_EQ((*lent)["exact"], (json{true, true, true, true, true, true, true, true, true}));
    // Sizes 48, 48, 8294416, 48, 8294416, 96, 48, 0, 96.
    EXPECT_EQ((*lent)["reused"], (json{-1, 0, -1, 1, 2, -1, -1, -1, 5}))
        << "a lending channel made new buffers for one of its last two sizes, or kept more";
    EXPECT_EQ((*lent)["plainReused"], false) << "a plain channel's message was overwritten";

    const auto after = app.report("after_reload");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (json{{"ok", {{"sent", false}, {"error", "the page channel is closed"}}}}));
    // A channel's shared memory lives while its page does and goes with it.
    EXPECT_EQ(app.report("memory_before_reload"), json(1));
    EXPECT_EQ(app.report("memory_after_reload"), json(0)) << "the old page's channel memory leaked";

    const auto benches = app.reports("bench");
    ASSERT_EQ(benches.size(), 2u);
    const double small = benches[0]["median_us"];
    const double large = benches[1]["median_us"];
    std::printf("page channel delivery, median of %d: 48 B %.0f us, 8294416 B %.0f us (%.1fx)\n",
                benches[1]["samples"].get<int>(), small, large, large / small);
    RecordProperty("median_us_48", std::to_string(small));
    RecordProperty("median_us_8294416", std::to_string(large));
    ASSERT_TRUE(app.report("done"));
    close_and_expect_status_zero(app);
}

TEST(ShellWindow, ServesOnlyPageFilesUnderTheExactPolicy) {
    TestApp app("security");
    const auto files = app.report("files");
    ASSERT_TRUE(files);
    const std::string policy =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' " +
        shell::bridge_script_hash() + " " + shell::page_api_script_hash() +
        "; connect-src ipc: velto://localhost";
    struct Expect {
        const char* path;
        const char* type;
    };
    for (const Expect& e : {Expect{"/index.html", "text/html; charset=utf-8"},
                            Expect{"/app.js", "text/javascript; charset=utf-8"},
                            Expect{"/account.js", "text/javascript; charset=utf-8"},
                            Expect{"/style.css", "text/css; charset=utf-8"}}) {
        const json& file = (*files)[e.path];
        EXPECT_EQ(file["status"], 200) << e.path;
        EXPECT_EQ(file["type"], e.type) << e.path;
        EXPECT_EQ(file["csp"], policy) << e.path;
        EXPECT_GT(file["length"], 0) << e.path;
    }
    for (const char* path : {"/missing.js", "/", "/index.htm"}) {
        EXPECT_EQ((*files)[path]["status"], 404) << path;
        EXPECT_EQ((*files)[path]["length"], 0) << path;
    }

    const auto blocked = app.report("blocked");
    ASSERT_TRUE(blocked);
    EXPECT_EQ((*blocked)["inline"], false) << "the inline script ran";
    EXPECT_EQ((*blocked)["account"], true) << "the page's own script was blocked";
    EXPECT_EQ((*blocked)["remote"], "rejected");
    EXPECT_EQ((*blocked)["popup"], true);
    std::vector<std::string> directives;
    for (const json& v : (*blocked)["violations"]) directives.push_back(v["directive"]);
    EXPECT_NE(std::find(directives.begin(), directives.end(), "script-src-elem"), directives.end())
        << (*blocked)["violations"].dump();
    EXPECT_NE(std::find(directives.begin(), directives.end(), "connect-src"), directives.end())
        << (*blocked)["violations"].dump();

    const auto navigation = app.report("navigation");
    ASSERT_TRUE(navigation);
    EXPECT_EQ((*navigation)["href"], "velto://localhost/index.html#security");
    EXPECT_EQ((*navigation)["hits"], 0) << "the page reached another origin";
    ASSERT_TRUE(app.report("done"));
    close_and_expect_status_zero(app);
}

// A blank frame, a srcdoc frame and a frame of the page's own origin find no
// way to call a command (the page's scripts reach the first two as the frame
// itself would); the main frame's calls still work.
TEST(ShellWindow, OnlyTheMainFrameReachesTheApplication) {
    TestApp app("frames");
    const auto frames = app.report("frames");
    ASSERT_TRUE(frames);
    const json none = {{"handler", "none"}, {"port", "none"}, {"ipc", "none"}, {"velto", "none"}};
    for (const char* frame : {"blank", "srcdoc", "own"}) {
        EXPECT_EQ((*frames)["frames"][frame], none) << frame;
    }
    EXPECT_EQ((*frames)["ran"], 0) << "a frame's call ran a command";
    EXPECT_EQ((*frames)["main"], (json{{"ok", "main frame"}}));
    EXPECT_EQ((*frames)["mainWays"], (json{{"handler", true}, {"port", "function"}}));
    ASSERT_TRUE(app.report("done"));
    close_and_expect_status_zero(app);
}

TEST(ShellWindow, WindowShowsThePageWithItsSettingsAndClosesWithStatusZero) {
    TestApp app("window");
    ASSERT_TRUE(app.report("ready"));
    X x;
    ASSERT_TRUE(x.ok());
    const xcb_window_t w = x.window_of(app.pid());
    ASSERT_NE(w, XCB_NONE);

    EXPECT_EQ(x.title(w), "velto shell test");
    EXPECT_EQ(x.min_size(w), std::pair(820u, 540u));
    const auto geometry = x.geometry(w);
    EXPECT_EQ(geometry.width, 1040);
    EXPECT_EQ(geometry.height, 680);
    // _NET_WM_ICON: width, height, then ARGB pixels.
    const auto icon = x.cardinals(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL);
    ASSERT_GE(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);
    EXPECT_EQ(icon[2 + 5], 0xff108005u) << "RGBA pixel 5 as ARGB";

    // The page paints its background blue, a red drag strip at the top and a
    // green block; the web view shows it a little after the page has laid it out.
    const auto pixels = x.rgb_when(w, geometry.width, geometry.height, [](const auto& rgb) {
        return velto_test::count_colour(rgb, 0x2e, 0xa0, 0x43) == 200u * 120u;
    });
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(geometry.width) * geometry.height * 3);
    EXPECT_EQ(velto_test::count_colour(pixels, 0x2e, 0xa0, 0x43), 200u * 120u) << "block";
    EXPECT_GT(velto_test::count_colour(pixels, 0x1f, 0x6f, 0xeb), 100000u) << "background";
    EXPECT_GT(velto_test::count_colour(pixels, 0xd7, 0x3a, 0x49), 20000u) << "drag strip";
    EXPECT_TRUE(velto_test::save_png(pixels, geometry.width, geometry.height,
                                     std::string(VELTO_TEST_OUTPUT_DIR) + "/shell-window.png"));

    // Pressing on an element without the mark does not move the window.
    x.pointer(geometry.x + 120, geometry.y + 220);
    std::this_thread::sleep_for(50ms);
    x.button(true);
    for (int step = 1; step <= 5; ++step) {
        std::this_thread::sleep_for(20ms);
        x.pointer(geometry.x + 120 + step * 10, geometry.y + 220 + step * 10);
    }
    std::this_thread::sleep_for(300ms);
    x.button(false);
    const auto unmoved = x.geometry(w);
    EXPECT_EQ(unmoved.x, geometry.x);
    EXPECT_EQ(unmoved.y, geometry.y);

    // Pressing on the drag strip and moving moves the window. The move starts
    // once the page's press has reached the back end, so the pointer keeps
    // nudging at the target until the window has followed it.
    const int start_x = geometry.x + 500;
    const int start_y = geometry.y + 20;
    x.pointer(start_x, start_y);
    std::this_thread::sleep_for(100ms);
    x.button(true);
    for (int step = 1; step <= 10; ++step) {
        std::this_thread::sleep_for(20ms);
        x.pointer(start_x + step * 12, start_y + step * 7);
    }
    X::Geometry moved = x.geometry(w);
    const auto deadline = std::chrono::steady_clock::now() + velto_test::kPatience;
    while ((moved.x - geometry.x != 120 || moved.y - geometry.y != 70) &&
           std::chrono::steady_clock::now() < deadline) {
        x.pointer(start_x + 121, start_y + 70);
        std::this_thread::sleep_for(20ms);
        x.pointer(start_x + 120, start_y + 70);
        std::this_thread::sleep_for(50ms);
        moved = x.geometry(w);
    }
    x.button(false);
    EXPECT_EQ(moved.x - geometry.x, 120);
    EXPECT_EQ(moved.y - geometry.y, 70);

    x.close_window(w);
    EXPECT_EQ(app.wait_exit(), 0) << app.errors();
}

// Full screen needs a compositor that grants it; the test desktop's headless
// sway does, so this window runs on Wayland.
TEST(ShellWindow, FullScreenSwitchesOnAndOffAndReportsItsState) {
    const char* wayland = std::getenv("VELTO_TEST_WAYLAND_DISPLAY");
    ASSERT_NE(wayland, nullptr) << "run under scripts/with-desktop";
    TestApp app("fullscreen", {"GDK_BACKEND=wayland", std::string("WAYLAND_DISPLAY=") + wayland});
    EXPECT_EQ(app.report("fullscreen"), (json{false, true, false})) << app.errors();
}

TEST(ShellWindow, FailingSetupStopsWithStatus101BeforeAnyCall) {
    TestApp app("setup");
    EXPECT_EQ(app.wait_exit(), 101);
    EXPECT_NE(app.errors().find("set-up failed: no data directory\n"), std::string::npos)
        << app.errors();
    EXPECT_TRUE(app.reports("served").empty());
}

}  // namespace
