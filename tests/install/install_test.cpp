// The build installed into a staging directory (DESTDIR) the way a package build installs it, and
// the installed files used from there, from a working directory of their own, with the build tree
// left as it is: exactly the product's files are installed (nothing test-only), the desktop entry,
// AppStream data and manual pages pass their validators, the relay's unit names the installed
// program and defaults for whatever prefix the install had and passes systemd-analyze verify, both
// programs answer --help and --version, the installed program opens its window with the theme
// icon's pixels and loads the installed extension, a binary-channel message reaches a page through
// that extension, and a staged extension that other users could change, or none, is refused: the
// program says why and ends before its window opens.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/page_driver.hpp"
#include "tests/shell/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velto_test::ChildProcess;
using velto_test::X;

const fs::path kPrefix = VELTO_PREFIX;
const std::string kId = "com.dorvik.velto.remote";

// Where an install under `prefix` puts the relay's defaults: /etc for /usr, else inside the prefix.
fs::path relay_defaults(const fs::path& prefix) {
    return (prefix == "/usr" ? fs::path("/etc") : prefix / "etc") / "default/velto-relay";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of the test's own, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const char* what) {
        std::string pattern = std::string("/tmp/velto-install-") + what + ".XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The build installed under a staging directory, and a working directory apart from both the
// staging directory and the build tree that the test's programs start in.
class Staged : public testing::Test {
  protected:
    void SetUp() override {
        ChildProcess install(VELTO_CMAKE,
                             {"--install", VELTO_BUILD_TREE, "--prefix", kPrefix.string()},
                             {"DESTDIR=" + stage_.path().string()});
        ASSERT_EQ(install.wait_exit(), 0) << install.errors();
        ASSERT_EQ(chdir(elsewhere_.path().c_str()), 0);
    }

    // A path of the installation inside the staging directory.
    fs::path staged(const fs::path& path) const {
        return stage_.path() / (path.is_absolute() ? path.relative_path() : path);
    }
    fs::path program() const { return staged(kPrefix / VELTO_BINDIR / "velto-remote"); }
    fs::path extension_dir() const { return staged(kPrefix / VELTO_PRIVATE_LIBDIR); }

    // Every file installed, as its absolute path on the target system.
    std::set<std::string> installed() const {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(stage_.path())) {
            if (!entry.is_directory()) {
                files.insert("/" + entry.path().lexically_relative(stage_.path()).string());
            }
        }
        return files;
    }

    TempDir stage_{"stage"};
    TempDir elsewhere_{"cwd"};
};

// A program on an X server of the test's own, with a home of its own.
class Started {
  public:
    Started(const fs::path& program, std::vector<std::string> args, const std::string& display,
            const fs::path& home, std::vector<std::string> env = {})
        : process_(program.string(), std::move(args), with(std::move(env), display, home)),
          x_(display) {}

    ChildProcess& process() { return process_; }
    X& x() { return x_; }

    // The first log line containing `text`.
    std::optional<std::string> log_line(const std::string& text) {
        return process_.wait_line(
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

  private:
    static std::vector<std::string> with(std::vector<std::string> env, const std::string& display,
                                         const fs::path& home) {
        env.push_back("DISPLAY=" + display);
        env.push_back("GDK_BACKEND=x11");
        env.push_back("HOME=" + home.string());
        return env;
    }

    ChildProcess process_;
    X x_;
};

// The installed 32 x 32 theme icon as _NET_WM_ICON cardinals (width, height, then ARGB).
std::vector<std::uint32_t> theme_icon(const fs::path& png) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (pixbuf == nullptr) {
        ADD_FAILURE() << png << ": " << (error != nullptr ? error->message : "unreadable");
        g_clear_error(&error);
        return {};
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint32_t> cardinals{static_cast<std::uint32_t>(width),
                                         static_cast<std::uint32_t>(height)};
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guint8* p = pixels + y * stride + x * 4;
            cardinals.push_back(static_cast<std::uint32_t>(p[3]) << 24 |
                                static_cast<std::uint32_t>(p[0]) << 16 |
                                static_cast<std::uint32_t>(p[1]) << 8 | p[2]);
        }
    }
    g_object_unref(pixbuf);
    return cardinals;
}

int run(const std::string& program, std::vector<std::string> args, std::string* output = nullptr) {
    ChildProcess process(program, std::move(args));
    const int status = process.wait_exit();
    if (output != nullptr) {
        process.wait_line([](const std::string&) { return false; });
        for (const std::string& line : process.lines()) *output += line + "\n";
        *output += process.errors();
    }
    return status;
}

TEST_F(Staged, InstallsTheProductsFilesAndTheyPassTheirValidators) {
    const fs::path data = kPrefix / VELTO_DATADIR;
    const fs::path doc = kPrefix / VELTO_DOCDIR;
    std::set<std::string> expected = {
        (kPrefix / VELTO_BINDIR / "velto-remote").string(),
        (kPrefix / VELTO_PRIVATE_LIBDIR / VELTO_EXTENSION_MODULE).string(),
        (data / "applications" / (kId + ".desktop")).string(),
        (data / "metainfo" / (kId + ".metainfo.xml")).string(),
        (doc / "velto-remote/copyright").string(),
        (doc / "velto-remote/changelog.gz").string(),
        (doc / "velto-relay/copyright").string(),
        (doc / "velto-relay/changelog.gz").string(),
        (data / "man/man1/velto-remote.1.gz").string(),
    };
    for (const char* size : {"32x32", "48x48", "64x64", "128x128", "256x256"}) {
        expected.insert((data / "icons/hicolor" / size / "apps" / (kId + ".png")).string());
    }
    if (VELTO_RELAY_INSTALLED) {
        expected.insert((kPrefix / VELTO_BINDIR / "velto-relay").string());
        expected.insert((kPrefix / "lib/systemd/system/velto-relay.service").string());
        expected.insert(relay_defaults(kPrefix).string());
        expected.insert((data / "man/man8/velto-relay.8.gz").string());
    }
    EXPECT_EQ(installed(), expected);

    // Only the user running the program and root can change what the web process loads.
    for (const fs::path& path : {extension_dir(), extension_dir() / VELTO_EXTENSION_MODULE}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 022, 0u) << path;
    }

    std::string output;
    EXPECT_EQ(run("/usr/bin/desktop-file-validate",
                  {staged(data / "applications" / (kId + ".desktop")).string()}, &output),
              0)
        << output;
    output.clear();
    EXPECT_EQ(run("/usr/bin/appstreamcli",
                  {"validate", "--no-net", "--explain",
                   staged(data / "metainfo" / (kId + ".metainfo.xml")).string()},
                  &output),
              0)
        << output;

    // The manual pages as lintian reads them: no warnings from man or groff.
    for (const char* page : {"man1/velto-remote.1.gz", "man8/velto-relay.8.gz"}) {
        if (!VELTO_RELAY_INSTALLED && std::string_view(page).starts_with("man8")) continue;
        ChildProcess man("/usr/bin/man",
                         {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                          staged(data / "man" / page).string()},
                         {"MANWIDTH=80"});
        EXPECT_EQ(man.wait_exit(), 0) << page << ": " << man.errors();
        EXPECT_EQ(man.errors(), "") << page;
    }
}

// The unit, wherever the install went: `cmake --install --prefix` at install time decides where
// the unit looks for the program and the defaults, and systemd-analyze (with systemd's own units
// copied beside the staged ones) finds nothing wrong with it.
TEST_F(Staged, TheRelayUnitNamesTheInstalledProgramAndDefaultsForAnyPrefix) {
    if (!VELTO_RELAY_INSTALLED) GTEST_SKIP() << "this build has no relay";
    for (const fs::path& prefix :
         {fs::path("/usr/local"), fs::path("/opt/velto"), fs::path("/usr")}) {
        SCOPED_TRACE(prefix.string());
        TempDir root("root");
        ChildProcess install(
            VELTO_CMAKE,
            {"--install", VELTO_BUILD_TREE, "--prefix", prefix.string(), "--component", "relay"},
            {"DESTDIR=" + root.path().string()});
        ASSERT_EQ(install.wait_exit(), 0) << install.errors();
        const auto in_root = [&](const fs::path& path) {
            return root.path() / path.relative_path();
        };
        const fs::path unit_path = in_root(prefix / "lib/systemd/system/velto-relay.service");
        const std::string unit = read_file(unit_path);
        const fs::path program = prefix / VELTO_BINDIR / "velto-relay";
        EXPECT_NE(unit.find("\nExecStart=" + program.string() + " $VELTO_RELAY_OPTIONS\n"),
                  std::string::npos)
            << unit;
        EXPECT_NE(unit.find("\nEnvironmentFile=-" + relay_defaults(prefix).string() + "\n"),
                  std::string::npos)
            << unit;
        EXPECT_TRUE(fs::is_regular_file(in_root(program)));
        EXPECT_TRUE(fs::is_regular_file(in_root(relay_defaults(prefix))));
        // Nothing outside the prefix, but for a /usr install's /etc.
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            if (entry.is_directory()) continue;
            const fs::path file = "/" / entry.path().lexically_relative(root.path());
            const bool inside = !file.lexically_relative(prefix).string().starts_with("..");
            EXPECT_TRUE(inside || (prefix == "/usr" && file.string().starts_with("/etc/"))) << file;
        }

        fs::create_directories(in_root("/usr/lib/systemd/system"));
        ASSERT_EQ(run("/bin/cp", {"-a", "/usr/lib/systemd/system/.",
                                  in_root("/usr/lib/systemd/system").string()}),
                  0);
        // systemd looks for units under /usr and /usr/local, not /opt: there the administrator
        // copies or links the unit into /etc/systemd/system.
        fs::path verified = prefix / "lib/systemd/system/velto-relay.service";
        if (prefix == "/opt/velto") {
            verified = "/etc/systemd/system/velto-relay.service";
            fs::create_directories(in_root(verified.parent_path()));
            fs::copy_file(unit_path, in_root(verified));
        }
        ChildProcess verify("/usr/bin/systemd-analyze",
                            {"verify", "--root=" + root.path().string(), verified.string()},
                            {"MANPATH=" + in_root(prefix / VELTO_DATADIR / "man").string()});
        EXPECT_EQ(verify.wait_exit(), 0) << verify.errors();
        verify.wait_line([](const std::string&) { return false; });
        EXPECT_TRUE(verify.lines().empty() && verify.errors().empty())
            << "systemd-analyze: " << verify.errors();
    }
}

// --help and --version of both programs: printed and exit 0, without a display for the
// program; the shipped relay has no option of the tests.
TEST_F(Staged, BothProgramsAnswerHelpAndVersionAndRefuseWhatTheyDoNotKnow) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string output_start;  // of standard output, or of standard error when it fails
    };
    std::vector<Case> cases = {
        {"velto-remote", {"--help"}, 0, "usage: velto-remote [--help | --version]\n"},
        {"velto-remote", {"--version"}, 0, "velto Remote " VELTO_VERSION "\n"},
        {"velto-remote", {"--bogus"}, 2, "usage: velto-remote"},
        {"velto-remote", {"--help", "--version"}, 2, "usage: velto-remote"},
    };
    if (VELTO_RELAY_INSTALLED) {
        cases.push_back({"velto-relay", {"--help"}, 0, "usage: velto-relay [--listen ADDR:PORT]"});
        cases.push_back({"velto-relay", {"--version"}, 0, "velto-relay " VELTO_VERSION "\n"});
        cases.push_back({"velto-relay", {"--time-scale", "1000"}, 2, "usage: velto-relay"});
        cases.push_back({"velto-relay", {"--bogus"}, 2, "usage: velto-relay"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
        ChildProcess run(staged(kPrefix / VELTO_BINDIR / c.program).string(), c.args,
                         {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(run.wait_exit(), c.status) << run.errors();
        run.wait_line([](const std::string&) { return false; });
        std::string out;
        for (const std::string& line : run.lines()) out += line + "\n";
        const std::string& said = c.status == 0 ? out : run.errors();
        EXPECT_TRUE(said.starts_with(c.output_start)) << said;
        if (c.status != 0) {
            EXPECT_EQ(out, "");
        }
    }
}

// Also: the user's data lives under the application's identifier only. Page data an earlier version
// let WebKit keep under the program's name is moved there on the first start, and WebKit's own
// files are made there (its cache under the same name).
TEST_F(Staged, TheInstalledProgramOpensWithTheThemeIconAndLoadsTheInstalledExtension) {
    velto_test::OwnDisplay display;
    ASSERT_FALSE(display.display().empty());
    TempDir home("home");
    const fs::path data = home.path() / "data";
    const fs::path cache = home.path() / "cache";
    fs::create_directories(data / "velto-remote/localstorage");
    std::ofstream(data / "velto-remote/localstorage/earlier.txt") << "kept";
    Started app(program(), {}, display.display(), home.path(),
                {"VELTO_LOG=shell=debug", "XDG_DATA_HOME=" + data.string(),
                 "XDG_CACHE_HOME=" + cache.string()});
    ASSERT_TRUE(app.x().ok());
    const auto loaded = app.log_line("web-process extension from");
    ASSERT_TRUE(loaded) << app.process().errors();
    EXPECT_NE(loaded->find(extension_dir().string()), std::string::npos) << *loaded;

    const xcb_window_t w = app.x().window_of(app.process().pid());
    ASSERT_NE(w, XCB_NONE) << app.process().errors();
    EXPECT_EQ(app.x().title(w), "velto Remote");
    const auto icon = app.x().cardinals(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL);
    const auto expected_icon =
        theme_icon(staged(kPrefix / VELTO_DATADIR / "icons/hicolor/32x32/apps" / (kId + ".png")));
    EXPECT_EQ(icon, expected_icon) << "the theme's icon differs from the window's";
    const auto g = app.x().geometry(w);
    const auto pixels = app.x().rgb_when(w, g.width, g.height, [](const auto& rgb) {
        return velto_test::count_colour(rgb, 0xec, 0xec, 0xf2) > 10000u;
    });
    EXPECT_GT(velto_test::count_colour(pixels, 0xec, 0xec, 0xf2), 10000u) << "no page shown";
    EXPECT_TRUE(velto_test::save_png(pixels, g.width, g.height,
                                     std::string(VELTO_TEST_OUTPUT_DIR) + "/installed.png"));
    app.x().close_window(w);
    EXPECT_EQ(app.process().wait_exit(), 0) << app.process().errors();
    for (const std::string& line : app.process().lines()) {
        EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    }

    EXPECT_EQ(read_file(data / kId / "localstorage/earlier.txt"), "kept");
    EXPECT_FALSE(fs::exists(data / "velto-remote"));
    EXPECT_FALSE(fs::exists(cache / "velto-remote"));
    EXPECT_TRUE(fs::exists(cache / kId)) << "WebKit's cache is elsewhere";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{kId});
}

// The window test program copied beside the installed program (the installation itself has no
// test programs) finds the installed extension the same way, and its page gets binary messages.
TEST_F(Staged, ABinaryChannelMessageReachesThePageThroughTheInstalledExtension) {
    const fs::path copy = program().parent_path() / "shell_test_app";
    fs::copy_file(VELTO_SHELL_TEST_APP, copy);
    velto_test::OwnDisplay display;
    ASSERT_FALSE(display.display().empty());
    TempDir home("home");
    Started app(copy, {"binary"}, display.display(), home.path());
    const auto line = app.process().wait_line([](const std::string& l) {
        return l.starts_with("REPORT ") && l.find("\"binary\"") != l.npos;
    });
    ASSERT_TRUE(line) << app.process().errors();
    const json report = json::parse(line->substr(7))["detail"];
    EXPECT_EQ(report["sizes"], (json{0, 48, 8294416}));
    EXPECT_EQ(report["exact"], (json{true, true, true}));
}

// What the program says for each staged extension it must not use: without the extension the page
// could call nothing, so the program ends with the reason in its log and on standard error before
// its window opens, and so does the window test program beside it (no page is served).
TEST_F(Staged, AnExtensionOthersCouldChangeOrNoneStopsTheProgramWithTheReason) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string why;  // the reason, as the log line's message and a line of standard error
    };
    const fs::path dir = extension_dir();
    const fs::path module = dir / VELTO_EXTENSION_MODULE;
    const std::string without = "; the page cannot call the application without it";
    const std::string writable = "not loading the web-process extension from " + dir.string() +
                                 ": {} is writable by other users" + without +
                                 " (make it writable by its owner only, or reinstall velto Remote)";
    const auto writable_because = [&](const fs::path& path) {
        std::string why = writable;
        return why.replace(why.find("{}"), 2, path.string());
    };
    const Case cases[] = {
        {"the directory writable by others",
         [&] { fs::permissions(dir, fs::perms::others_write, fs::perm_options::add); },
         writable_because(dir)},
        {"the module writable by its group",
         [&] { fs::permissions(module, fs::perms::group_write, fs::perm_options::add); },
         writable_because(module)},
        {"the module removed", [&] { fs::remove(module); },
         "the web-process extension " + module.string() + " is missing" + without +
             " (reinstall velto Remote)"},
    };
    const fs::path copy = program().parent_path() / "shell_test_app";
    fs::copy_file(VELTO_SHELL_TEST_APP, copy);
    velto_test::OwnDisplay display;
    ASSERT_FALSE(display.display().empty());
    const fs::path pristine = staged("pristine");
    fs::copy(dir, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::copy(pristine, dir);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        c.spoil();
        TempDir home("home");
        struct Run {
            fs::path program;
            std::vector<std::string> args;
            std::string failed;  // the program's own start of its last line of standard error
            bool logs;           // whether it writes a log (the test program has none)
        };
        for (const Run& run :
             {Run{program(), {}, "velto Remote failed to start: ", true},
              Run{copy, {"binary"}, "velto shell test failed to start: ", false}}) {
            SCOPED_TRACE(run.program.filename().string());
            Started app(run.program, run.args, display.display(), home.path());
            EXPECT_EQ(app.process().wait_exit(), 101);
            app.process().wait_line([](const std::string&) { return false; });  // all output read
            int reasons = 0;
            for (const std::string& line : app.process().lines()) {
                EXPECT_FALSE(line.starts_with("REPORT ")) << "a page was served: " << line;
                if (line.find(c.why) != std::string::npos) {
                    ++reasons;
                    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
                }
            }
            EXPECT_EQ(reasons, run.logs ? 1 : 0);
            EXPECT_NE(app.process().errors().find(c.why + "\n" + run.failed +
                                                  "the window's web-process extension cannot be "
                                                  "used\n"),
                      std::string::npos)
                << app.process().errors();
        }
    }
}

}  // namespace
