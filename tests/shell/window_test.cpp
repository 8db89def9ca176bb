// Runs the window-layer test program (one window per scenario) under the test
// desktop and checks what its page reported and what the X server shows: the
// window's title, size limits and icon, a screenshot, a drag by the marked
// strip, and that closing the window ends the process with status 0.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/scripts.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Generous: WebKit's first start under a loaded machine is slow. Only failures wait this long.
constexpr auto kPatience = 60s;

// The test program in a child process, with its standard output and error read by threads.
class TestApp {
  public:
    explicit TestApp(const std::string& scenario, std::vector<std::string> extra_env = {}) {
        char pattern[] = "/tmp/velto-shell-test.XXXXXX";
        dir_ = mkdtemp(pattern);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CACHE_HOME=")) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        int err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string program = VELTO_TEST_APP;
        std::string arg = scenario;
        char* argv[] = {program.data(), arg.data(), nullptr};
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        EXPECT_EQ(spawned, 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, false); });
        err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, true); });
    }

    ~TestApp() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }

    // The detail of the first report called `name`, waiting for it.
    std::optional<json> report(const std::string& name) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        changed_.wait_for(lock, kPatience, [&] {
            for (const json& r : reports_) {
                if (r["name"] == name) {
                    found = r["detail"];
                    return true;
                }
            }
            return done_reading_ == 2;
        });
        if (!found) {
            ADD_FAILURE() << "no report " << name << "; stderr:\n" << errors_;
        }
        return found;
    }

    std::vector<json> reports(const std::string& name) {
        const std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const json& r : reports_) {
            if (r["name"] == name) found.push_back(r["detail"]);
        }
        return found;
    }

    std::string errors() {
        const std::lock_guard lock(mutex_);
        return errors_;
    }

    // Waits for the process to end; its exit status, or -1 when a signal ended it.
    int wait_exit() {
        if (!status_) {
            int raw = 0;
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            pid_t done = 0;
            while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            if (done == 0) {
                ADD_FAILURE() << "the window program did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, &raw, 0);
            }
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return *status_;
    }

  private:
    void read_lines(int fd, bool is_error) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                const std::lock_guard lock(mutex_);
                if (is_error) {
                    errors_ += line + "\n";
                } else if (line.starts_with("REPORT ")) {
                    reports_.push_back(json::parse(line.substr(7)));
                }
                changed_.notify_all();
            }
        }
        close(fd);
        const std::lock_guard lock(mutex_);
        ++done_reading_;
        changed_.notify_all();
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> reports_;
    std::string errors_;
    int done_reading_ = 0;
};

// A connection to the test desktop's X server.
class X {
  public:
    X() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        }
    }
    ~X() { xcb_disconnect(c_); }
    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    xcb_connection_t* c() const { return c_; }

    xcb_atom_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, strlen(name), name), nullptr);
        const xcb_atom_t a = reply != nullptr ? reply->atom : XCB_NONE;
        free(reply);
        return a;
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t w, const char* name, xcb_atom_t type) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atom(name), type, 0, 1 << 20), nullptr);
        std::vector<std::uint32_t> values;
        if (reply != nullptr && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        free(reply);
        return values;
    }

    std::string text(xcb_window_t w, const char* name, const char* type) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atom(name), atom(type), 0, 4096), nullptr);
        std::string value;
        if (reply != nullptr) {
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        free(reply);
        return value;
    }

    // The viewable top-level window of process `pid`, waiting for it to appear.
    xcb_window_t window_of(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
            const xcb_window_t* children = xcb_query_tree_children(tree);
            const int count = xcb_query_tree_children_length(tree);
            xcb_window_t found = XCB_NONE;
            for (int i = 0; i < count && found == XCB_NONE; ++i) {
                const auto owner = cardinals(children[i], "_NET_WM_PID", XCB_ATOM_CARDINAL);
                if (owner.size() != 1 || owner[0] != static_cast<std::uint32_t>(pid)) continue;
                auto* attributes = xcb_get_window_attributes_reply(
                    c_, xcb_get_window_attributes(c_, children[i]), nullptr);
                if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                    found = children[i];
                }
                free(attributes);
            }
            free(tree);
            if (found != XCB_NONE) return found;
            std::this_thread::sleep_for(50ms);
        }
        return XCB_NONE;
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0),
                                                  nullptr);
        Geometry result{t != nullptr ? t->dst_x : 0, t != nullptr ? t->dst_y : 0,
                        g != nullptr ? g->width : 0, g != nullptr ? g->height : 0};
        free(g);
        free(t);
        return result;
    }

    // The window's pixels as RGB bytes.
    std::vector<std::uint8_t> rgb(xcb_window_t w, int width, int height) {
        auto* image = xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr);
        std::vector<std::uint8_t> pixels;
        if (image != nullptr) {
            const auto* bgrx = xcb_get_image_data(image);
            pixels.resize(static_cast<std::size_t>(width) * height * 3);
            for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
                pixels[i * 3 + 0] = bgrx[i * 4 + 2];
                pixels[i * 3 + 1] = bgrx[i * 4 + 1];
                pixels[i * 3 + 2] = bgrx[i * 4 + 0];
            }
        }
        free(image);
        return pixels;
    }

    // What a window manager sends when the user clicks the close button.
    void close_window(xcb_window_t w) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

    void pointer(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        xcb_flush(c_);
    }
    void button(bool down) {
        xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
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

    const auto after = app.report("after_reload");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (json{{"ok", {{"sent", false}, {"error", "the page channel is closed"}}}}));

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

TEST(ShellWindow, WindowShowsThePageWithItsSettingsAndClosesWithStatusZero) {
    TestApp app("window");
    ASSERT_TRUE(app.report("ready"));
    X x;
    ASSERT_TRUE(x.ok());
    const xcb_window_t w = x.window_of(app.pid());
    ASSERT_NE(w, XCB_NONE);

    EXPECT_EQ(x.text(w, "_NET_WM_NAME", "UTF8_STRING"), "velto shell test");
    // WM_NORMAL_HINTS: flags, 4 obsolete fields, then min width and height.
    const auto hints = x.cardinals(w, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS);
    ASSERT_GE(hints.size(), 7u);
    EXPECT_NE(hints[0] & 16u, 0u) << "no minimum size set";
    EXPECT_EQ(hints[5], 820u);
    EXPECT_EQ(hints[6], 540u);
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
    std::vector<std::uint8_t> pixels;
    const auto count = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
            n += pixels[i] == r && pixels[i + 1] == g && pixels[i + 2] == b ? 1 : 0;
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
        std::this_thread::sleep_for(100ms);
        pixels = x.rgb(w, geometry.width, geometry.height);
    } while (count(0x2e, 0xa0, 0x43) != 200u * 120u && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(geometry.width) * geometry.height * 3);
    EXPECT_EQ(count(0x2e, 0xa0, 0x43), 200u * 120u) << "block";
    EXPECT_GT(count(0x1f, 0x6f, 0xeb), 100000u) << "background";
    EXPECT_GT(count(0xd7, 0x3a, 0x49), 20000u) << "drag strip";
    GdkPixbuf* shot =
        gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, geometry.width,
                                 geometry.height, geometry.width * 3, nullptr, nullptr);
    const std::string png = std::string(VELTO_TEST_OUTPUT_DIR) + "/shell-window.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);

    // Pressing on the drag strip and moving moves the window.
    x.pointer(geometry.x + 500, geometry.y + 20);
    std::this_thread::sleep_for(100ms);
    x.button(true);
    for (int step = 1; step <= 10; ++step) {
        std::this_thread::sleep_for(30ms);
        x.pointer(geometry.x + 500 + step * 12, geometry.y + 20 + step * 7);
    }
    std::this_thread::sleep_for(200ms);
    x.button(false);
    std::this_thread::sleep_for(200ms);
    const auto moved = x.geometry(w);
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
