// Two instances of the program on one machine, the way two users meet it: each on an X screen
// of its own with its own home and data directories, both on one keyring, and the loopback relay
// between them. Screenshots of both windows at each step stay in the build directory
// (acceptance-<step>-<instance>.png).
//
// The whole session runs through the pages with real pointer moves, clicks and key presses on
// each instance's own screen; what the sharing computer does is checked on its X server (its
// screen's pixels, its pointer, a window of the test's own that receives the keys and clicks).
//
// Every wait is on a condition with velto_test::kPatience; the screens are this test's own, so
// it runs next to other tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/acceptance/stage.hpp"
#include "tests/support/keyring.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velto_test::ChildProcess;
using velto_test::PageDriver;
using velto_test::quoted;
using velto_test::X;
using namespace velto_test::stage;

const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

// ---- the shipped program, started and closed as a user does ----

// The real `velto-remote` on `screen`, with a home and data directories of its own.
class ProgramInstance {
  public:
    ProgramInstance(std::string name, const Screen& screen)
        : name_(std::move(name)),
          program_(VELTO_PROGRAM, {},
                   {"DISPLAY=" + screen.display(), "GDK_BACKEND=x11", "HOME=" + home().string(),
                    "XDG_DATA_HOME=" + (home() / ".local/share").string(),
                    "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                    "XDG_CACHE_HOME=" + (home() / ".cache").string()}),
          x_(screen.display()) {}

    const std::string& name() const { return name_; }
    const fs::path& home() const { return home_.path(); }
    ChildProcess& program() { return program_; }
    X& x() { return x_; }

    // The program's window, once it is shown.
    xcb_window_t window() {
        if (window_ == XCB_NONE && x_.ok()) window_ = x_.window_of(program_.pid());
        return window_;
    }

    // The window's pixels once the page has painted something beyond a plain background.
    std::vector<std::uint8_t> painted() {
        const auto g = x_.geometry(window());
        return x_.rgb_when(window(), g.width, g.height, [](const std::vector<std::uint8_t>& rgb) {
            return distinct_colours(rgb) >= 16;
        });
    }

    // Keeps a screenshot of the window for this step.
    void screenshot(const std::string& step) {
        const auto g = x_.geometry(window());
        const auto rgb = x_.rgb(window(), g.width, g.height);
        EXPECT_TRUE(
            velto_test::save_png(rgb, g.width, g.height,
                                 fs::path(kOutput) / ("acceptance-" + step + "-" + name_ + ".png")))
            << name_ << " " << step;
    }

    static std::size_t distinct_colours(const std::vector<std::uint8_t>& rgb) {
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i + 2 < rgb.size() && seen.size() < 64; i += 3) {
            seen.insert(std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2]);
        }
        return seen.size();
    }

  private:
    std::string name_;
    TempDir home_;
    ChildProcess program_;
    X x_;
    xcb_window_t window_ = XCB_NONE;
};

TEST(Acceptance, TwoInstancesOnTheirOwnScreensWithTheRelayStartAndCloseCleanly) {
    Relay relay;
    ASSERT_FALSE(relay.address().empty()) << "the relay did not start";
    Screen screen_a;
    Screen screen_b;
    ASSERT_FALSE(screen_a.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(screen_b.display().empty()) << "Xvfb did not start";

    ProgramInstance a("a", screen_a);
    ProgramInstance b("b", screen_b);
    for (ProgramInstance* instance : {&a, &b}) {
        ASSERT_TRUE(instance->x().ok()) << instance->name();
        ASSERT_NE(instance->window(), XCB_NONE) << instance->name() << "\n"
                                                << instance->program().errors();
        EXPECT_GE(ProgramInstance::distinct_colours(instance->painted()), 16u)
            << instance->name() << ": the page is not shown";
        instance->screenshot("0-program");
        // The program and its web processes, which the check after closing must find gone.
        EXPECT_GE(processes_with("HOME=" + instance->home().string()).size(), 2u)
            << instance->name();
    }

    // Close both windows as a window manager does: each program ends with status 0, and
    // nothing it started outlives it.
    for (ProgramInstance* instance : {&a, &b}) {
        instance->x().close_window(instance->window());
    }
    for (ProgramInstance* instance : {&a, &b}) {
        EXPECT_EQ(instance->program().wait_exit(), 0) << instance->name() << "\n"
                                                      << instance->program().errors();
        const std::string home = "HOME=" + instance->home().string();
        EXPECT_TRUE(
            eventually([&] { return processes_with(home).empty(); }, std::chrono::milliseconds(50)))
            << instance->name() << " left processes running";
    }
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(screen_a.stop());
    EXPECT_TRUE(screen_b.stop());
}

// ---- one computer shares, the other views, both through their pages ----

void screenshots(Instance& a, Instance& b, const std::string& step) {
    a.screenshot(kOutput, step);
    b.screenshot(kOutput, step);
}

// How many of the samples differ, for a readable failure.
std::size_t differences(const std::vector<std::uint32_t>& one,
                        const std::vector<std::uint32_t>& other) {
    if (one.size() != other.size()) return std::max(one.size(), other.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < one.size(); ++i) n += one[i] != other[i] ? 1 : 0;
    return n;
}

bool near(std::pair<int, int> at, int x, int y, int slack) {
    return std::abs(at.first - x) <= slack && std::abs(at.second - y) <= slack;
}

TEST(Acceptance, OneInstanceSharesAndTheOtherViewsAndControlsItThroughTheirPages) {
    Relay relay;
    ASSERT_FALSE(relay.address().empty()) << "the relay did not start";
    velto_test::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    Screen screen_a;
    Screen screen_b;
    ASSERT_FALSE(screen_a.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(screen_b.display().empty()) << "Xvfb did not start";
    X x_a(screen_a.display());
    ASSERT_TRUE(x_a.ok());

    Instance a("a", screen_a, keyring.address());
    Instance b("b", screen_b, keyring.address());
    ASSERT_TRUE(a.page().ready()) << a.page().program().errors();
    ASSERT_TRUE(b.page().ready()) << b.page().program().errors();
    PageDriver& host = a.page();
    PageDriver& viewer = b.page();
    // The program and its web processes, which the check after closing must find gone.
    EXPECT_GE(processes_with(a.home_entry()).size(), 2u);
    EXPECT_GE(processes_with(b.home_entry()).size(), 2u);

    // 1. A: the relay in its settings, then "Bu bilgisayar", start sharing; its ID and code.
    use_relay(host, relay.address());
    ASSERT_TRUE(host.click(".nav-item[data-page=share]"));
    ASSERT_TRUE(host.click("#share-start"));
    const auto [id, code] = credentials(host);
    EXPECT_TRUE(wait_text(host, "share-status",
                          "Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin."));
    ASSERT_EQ(id.size(), 11u) << id;
    ASSERT_EQ(code.size(), 9u) << code;
    screenshots(a, b, "1-sharing");

    // 2. B: the same relay; A's ID and code in the connect form; A allows the approval.
    use_relay(viewer, relay.address());
    ASSERT_TRUE(viewer.type_into("#remote-id", id));
    ASSERT_TRUE(viewer.type_into("#remote-secret", code));
    ASSERT_TRUE(viewer.click("#connect-button"));
    ASSERT_TRUE(dialog_open(host, "approve"));
    EXPECT_TRUE(wait_text(host, "share-status", "Biri bağlanmak istiyor."));
    screenshots(a, b, "2-approval");
    ASSERT_TRUE(host.click("#allow"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", false)) << text(viewer, "connect-error");
    EXPECT_TRUE(wait_text(host, "share-status", "Oturum açık: ekranınız paylaşılıyor."));
    EXPECT_TRUE(wait_text(viewer, "remote-name", "computer-a · linux"))
        << text(viewer, "remote-name");

    // 3. B's canvas holds A's screen, pixel for pixel (samples on a grid that is not a multiple
    // of the 64-pixel tiles, so every tile column and row is looked at).
    ASSERT_TRUE(
        viewer.wait_until("const c = document.getElementById('screen');"
                          "return c.width === 1920 && c.height === 1080;"));
    constexpr int kGrid = 7;
    std::vector<std::uint32_t> on_a;
    std::vector<std::uint32_t> in_b;
    EXPECT_TRUE(eventually(
        [&] {
            on_a = root_samples(x_a, kGrid);
            in_b = canvas_samples(viewer, kGrid);
            return !on_a.empty() && in_b == on_a;
        },
        std::chrono::milliseconds(100)))
        << differences(on_a, in_b) << " of " << on_a.size() << " samples differ";
    screenshots(a, b, "3-viewing");

    // A window opens on A's screen: B's canvas follows, and B's window shows it.
    constexpr std::uint32_t kProbe = 0xe76f51;
    // Clear of A's own window, whose pixels the screenshots keep.
    const X::Geometry probe_at{1100, 700, 700, 320};
    ProbeWindow probe(screen_a.display(), probe_at, kProbe);
    ASSERT_TRUE(probe.ok());
    const int probe_x = probe_at.x + probe_at.width / 2;
    const int probe_y = probe_at.y + probe_at.height / 2;
    EXPECT_TRUE(eventually([&] { return canvas_pixel(viewer, probe_x, probe_y) == kProbe; }));
    const auto view = canvas_view(viewer);
    ASSERT_TRUE(view.has_value());
    const auto [shown_x, shown_y] = view->window_point(probe_x, probe_y);
    EXPECT_TRUE(eventually([&] {
        return pixel(viewer.x(), viewer.window(), shown_x, shown_y) == kProbe;
    })) << "B's window does not show the new window at "
        << shown_x << "," << shown_y;
    screenshots(a, b, "3-window");

    // The pointer moved over B's canvas moves A's pointer to the same place of A's screen; a
    // click and typed text reach the window there.
    probe.focus();
    constexpr int kSlack = 3;  // one pixel of B's scaled canvas covers about 2.4 of A's
    for (const auto& [x, y] : {std::pair{1200, 760}, std::pair{1600, 950}}) {
        const auto [px, py] = view->window_point(x, y);
        viewer.pointer(px, py);
        EXPECT_TRUE(eventually([&] { return near(x_a.pointer_position(), x, y, kSlack); }))
            << "A's pointer is at " << x_a.pointer_position().first << ","
            << x_a.pointer_position().second << ", not near " << x << "," << y;
    }
    viewer.button(true);
    viewer.button(false);
    EXPECT_TRUE(eventually([&] {
        const auto clicks = probe.clicks();
        return clicks.size() == 1 && near(clicks[0], 1600, 950, kSlack);
    })) << probe.clicks().size()
        << " clicks on A's window";
    const std::string typed = "Velto 29!";
    ASSERT_TRUE(viewer.type(typed));
    EXPECT_TRUE(eventually([&] { return probe.typed() == typed; }))
        << "A's window received \"" << probe.typed() << "\"";
    screenshots(a, b, "3-input");
    // The keyboard focus back to A's own window, for the person at A.
    host.focus_back();

    // 4. A ends the session: B's viewer closes with the reason.
    ASSERT_TRUE(host.click("#session-end"));
    EXPECT_TRUE(wait_text(host, "share-status", "Oturum bitti. Kod yenilendi."));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", true));
    EXPECT_TRUE(wait_text(viewer, "connect-error", "stopped by host"));
    // B's list of recent connections has A.
    EXPECT_TRUE(
        viewer.wait_until("const pick = document.querySelector('#recents .pick');"
                          "return pick !== null && pick.textContent.includes(" +
                          quoted(id) + ");"));
    screenshots(a, b, "4-ended");

    // A sets a permanent password, and shares again watch-only, so that control must be asked
    // for (a sharing that is not view-only grants it without asking).
    const std::string password = "kalici-parola-29";
    ASSERT_TRUE(host.click(".nav-item[data-page=settings]"));
    ASSERT_TRUE(host.type_into("#password-new", password));
    ASSERT_TRUE(host.type_into("#password-repeat", password));
    ASSERT_TRUE(host.click("#password-save"));
    EXPECT_TRUE(wait_text(host, "password-status", "Parola kaydedildi."));
    ASSERT_TRUE(host.click(".nav-item[data-page=share]"));
    ASSERT_TRUE(host.click("#share-stop"));
    EXPECT_TRUE(wait_text(host, "share-status", "Paylaşım kapalı."));
    ASSERT_TRUE(host.click(".switch .track"));
    ASSERT_TRUE(host.wait_until("return document.getElementById('view-only').checked;"));
    ASSERT_TRUE(host.click("#share-start"));
    const auto again = credentials(host);
    EXPECT_EQ(again.first, id) << "the ID belongs to the computer's key";
    screenshots(a, b, "4-password-set");

    // B signs in with the password, "remember" checked: no approval on A this time.
    ASSERT_TRUE(viewer.click("input[name=auth-mode][value=password] + span"));
    ASSERT_TRUE(wait_text(viewer, "secret-label", "Parola"));
    EXPECT_EQ(viewer.eval("return document.getElementById('remote-id').value;"), id);
    ASSERT_TRUE(viewer.type_into("#remote-secret", password));
    ASSERT_TRUE(viewer.click("#remember"));
    ASSERT_TRUE(viewer.wait_until("return document.getElementById('remember').checked;"));
    ASSERT_TRUE(viewer.click("#connect-button"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", false)) << text(viewer, "connect-error");
    EXPECT_TRUE(wait_text(host, "share-status",
                          "Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor."));
    EXPECT_EQ(host.eval("return document.getElementById('approve').open;"), false);
    EXPECT_TRUE(wait_text(viewer, "permission-control-state", "Yok"));
    EXPECT_TRUE(wait_hidden(viewer, "view-only-badge", false));

    // B asks for control; A allows it; B's pointer then drives A's again.
    ASSERT_TRUE(reveal_bar(viewer));
    ASSERT_TRUE(viewer.click("#permission-menu summary"));
    ASSERT_TRUE(viewer.click("#permission-control"));
    ASSERT_TRUE(dialog_open(host, "permission-ask"));
    EXPECT_TRUE(wait_text(host, "permission-ask-kind", "Klavye ve fare kontrolü"));
    screenshots(a, b, "4-permission");
    ASSERT_TRUE(host.click("#permission-allow"));
    EXPECT_TRUE(wait_text(viewer, "permission-control-state", "Var"));
    EXPECT_TRUE(wait_text(viewer, "permission-note", "Klavye ve fare kontrolü: izin verildi."));
    EXPECT_TRUE(wait_hidden(viewer, "view-only-badge", true));
    {
        const auto [px, py] = view->window_point(600, 900);
        viewer.pointer(px, py);
        EXPECT_TRUE(eventually([&] { return near(x_a.pointer_position(), 600, 900, kSlack); }))
            << "control was granted, but A's pointer did not follow";
    }
    screenshots(a, b, "4-control");

    // B disconnects; A is now a favourite with its password saved.
    ASSERT_TRUE(reveal_bar(viewer));
    ASSERT_TRUE(viewer.click("#disconnect"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", true));
    EXPECT_TRUE(wait_text(viewer, "connect-error", "Bağlantı kapatıldı."));
    EXPECT_TRUE(wait_text(host, "share-status", "Oturum bitti. Kod yenilendi."));
    ASSERT_TRUE(
        viewer.wait_until("const pick = document.querySelector('#favorites .pick');"
                          "return pick !== null && pick.textContent.includes('parola kayıtlı') && "
                          "pick.textContent.includes(" +
                          quoted(id) + ");"));
    screenshots(a, b, "4-remembered");

    // B reconnects from its list with the saved password and sees A's screen again.
    ASSERT_TRUE(viewer.click("#favorites .pick"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", false)) << text(viewer, "connect-error");
    EXPECT_TRUE(wait_text(host, "share-status",
                          "Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor."));
    EXPECT_TRUE(eventually([&] { return canvas_pixel(viewer, probe_x, probe_y) == kProbe; }));
    screenshots(a, b, "4-from-list");
    ASSERT_TRUE(reveal_bar(viewer));
    ASSERT_TRUE(viewer.click("#disconnect"));
    ASSERT_TRUE(wait_hidden(viewer, "viewer", true));
    EXPECT_TRUE(wait_text(viewer, "connect-error", "Bağlantı kapatıldı."));
    EXPECT_TRUE(wait_text(host, "share-status", "Oturum bitti. Kod yenilendi."));
    screenshots(a, b, "4-disconnected");

    // 5. Both windows closed as a window manager does (A still sharing): each program ends with
    // status 0, nothing it started outlives it, and the relay and screens end.
    host.x().close_window(host.window());
    viewer.x().close_window(viewer.window());
    for (Instance* instance : {&a, &b}) {
        EXPECT_EQ(instance->page().program().wait_exit(), 0) << instance->name() << "\n"
                                                             << instance->page().program().errors();
        EXPECT_TRUE(eventually([&] { return processes_with(instance->home_entry()).empty(); },
                               std::chrono::milliseconds(50)))
            << instance->name() << " left processes running";
    }
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(screen_a.stop());
    EXPECT_TRUE(screen_b.stop());
}

}  // namespace
