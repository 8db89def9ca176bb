// The application's page in its real window against the program's own back end (set-up step and
// route table), each program on an X server of the test's own, driven with that server's pointer
// and keyboard: this computer shared through the loopback test relay to a real viewer session.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iostream>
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
#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"
#include "tests/app/viewer_session.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peer::viewer::ViewerEvent;
using velto_test::hidden;
using velto_test::OwnDisplay;
using velto_test::PageDriver;
using velto_test::quoted;
using velto_test::text;
using velto_test::wait_hidden;
using velto_test::wait_text;
using velto_test::wait_text_like;

const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

TEST(RealPage, TheProgramsOwnBackEndAnswersThePageOnADisplayOfItsOwn) {
    const OwnDisplay screen;
    ASSERT_FALSE(screen.display().empty());
    PageDriver page({.real = true, .display = screen.display()});
    ASSERT_TRUE(page.ready()) << page.program().errors();

    // The page's start-up calls reach the real commands; an unknown one is still refused.
    ASSERT_TRUE(page.wait_call("list_computers"));
    ASSERT_TRUE(page.wait_call("password_status"));
    EXPECT_EQ(page.eval("return await invoke('list_computers');"), json::array());
    EXPECT_EQ(page.eval("return await invoke('no_such_command').then(() => 'answered', String);"),
              "command no_such_command not found");

    // The driver's pointer is that display's.
    ASSERT_TRUE(page.click(".nav-item[data-page=share]"));
    EXPECT_TRUE(
        page.wait_until("return !document.querySelector('.page[data-page=share]').hidden;"));
    const auto pixels = page.save(kOutput, "real-page-share");
    EXPECT_GT(velto_test::count_rgb(pixels, 0x6d5dfc), 0u) << "no accent colour on the share page";
    EXPECT_EQ(page.violations(), json::array());
}

// This computer shared from the page: the page program on a display of its own, which is the
// screen it shares, and the relay of this process.
class RealSharing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(screen.display().empty());
        page.emplace(velto_test::PageOptions{
            .env = {"HOSTNAME=Page host"}, .real = true, .display = screen.display()});
        ASSERT_TRUE(page->ready()) << page->program().errors();
        // The relay address is a stored setting of the page.
        page->eval("localStorage.setItem('relay', " + quoted(relay.address()) + "); return null;");
    }

    // Opens "Bu bilgisayar" and starts sharing with a click; the ID and code it shows then.
    void start_sharing() {
        ASSERT_TRUE(page->click(".nav-item[data-page=share]"));
        ASSERT_TRUE(page->click("#share-start"));
        const auto call = page->wait_call("start_sharing");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->args["relay"], relay.address());
        ASSERT_TRUE(wait_text_like(*page, "my-id", "^[1-9][0-9]{2} [0-9]{3} [0-9]{3}$"));
        ASSERT_TRUE(wait_text_like(*page, "my-code", "^[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$"));
    }

    // A viewer signs in with the ID and code the page shows.
    std::expected<session::Halves, peer::PeerError> sign_in() {
        const auto device = proto::id::parse_id(text(*page, "my-id"));
        const auto code = session::code::Code::parse(text(*page, "my-code"));
        EXPECT_TRUE(device && code);
        if (!device || !code) return std::unexpected(peer::PeerError::Worker{});
        return velto_test::run_blocking(
            peer::service::connect_viewer(relay.address(), *device, *code));
    }

    OwnDisplay screen;
    velto_test::TestRelay relay{runtime::executor()};
    std::optional<PageDriver> page;
};

TEST_F(RealSharing, AViewerLetInFromThePageSeesTheScreenUntilTheSessionAndSharingEnd) {
    EXPECT_TRUE(hidden(*page, "share-dot"));
    ASSERT_NO_FATAL_FAILURE(start_sharing());
    wait_text(*page, "share-status",
              "Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.");
    EXPECT_FALSE(hidden(*page, "share-dot"));
    page->save(kOutput, "real-share-online");

    // The viewer signs in; the page asks, and a click on allow lets it in.
    auto halves = sign_in();
    ASSERT_TRUE(halves.has_value()) << halves.error().message();
    ASSERT_TRUE(page->wait_until("return document.getElementById('approve').open;"));
    page->save(kOutput, "real-share-ask");
    ASSERT_TRUE(page->click("#allow"));
    const auto answer = page->wait_call("answer_approval");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->args["allow"], true);
    app_test::ViewerSession viewer(std::move(*halves));
    EXPECT_TRUE(viewer.next_of<ViewerEvent::Frame>())
        << "the viewer saw no picture of the shared screen";
    wait_text(*page, "share-status", "Oturum açık: ekranınız paylaşılıyor.");
    EXPECT_FALSE(hidden(*page, "session-end"));
    page->save(kOutput, "real-share-session");

    // Ending the session parts with the viewer and draws a new code.
    const std::string first_code = text(*page, "my-code");
    ASSERT_TRUE(page->click("#session-end"));
    ASSERT_TRUE(page->wait_call("end_session"));
    EXPECT_EQ(app_test::left(viewer.end()), "stopped by host");
    wait_text(*page, "share-status", "Oturum bitti. Kod yenilendi.");
    EXPECT_TRUE(page->wait_until(
        "return document.getElementById('my-code').textContent !== " + quoted(first_code) + ";"));
    EXPECT_TRUE(wait_hidden(*page, "session-end", true));
    EXPECT_FALSE(hidden(*page, "share-dot"));

    // Stopping sharing takes the ID, the code and the dot away.
    ASSERT_TRUE(page->click("#share-stop"));
    ASSERT_TRUE(page->wait_call("stop_sharing"));
    wait_text(*page, "share-status", "Paylaşım kapalı.");
    EXPECT_TRUE(wait_hidden(*page, "share-dot", true));
    EXPECT_EQ(text(*page, "my-id"), "—");
    EXPECT_EQ(text(*page, "my-code"), "—");
    EXPECT_FALSE(hidden(*page, "share-start"));
    page->save(kOutput, "real-share-stopped");
    EXPECT_EQ(page->violations(), json::array());
}

TEST_F(RealSharing, ADeniedViewerIsTurnedAwayAndSharingGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_sharing());
    const std::string first_code = text(*page, "my-code");
    auto halves = sign_in();
    ASSERT_TRUE(halves.has_value()) << halves.error().message();
    ASSERT_TRUE(page->wait_until("return document.getElementById('approve').open;"));
    ASSERT_TRUE(page->click("#deny"));
    const auto answer = page->wait_call("answer_approval");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->args["allow"], false);
    app_test::ViewerSession viewer(std::move(*halves));
    EXPECT_EQ(app_test::left(viewer.end()), "declined by host");
    // The declined viewer had the right code, so a new one is drawn; sharing stays on.
    EXPECT_TRUE(page->wait_until(
        "return document.getElementById('my-code').textContent !== " + quoted(first_code) + ";"));
    EXPECT_FALSE(hidden(*page, "share-stop"));
    EXPECT_FALSE(hidden(*page, "share-dot"));
}

// A window of another program over the whole screen, mapped once the window manager runs, which
// then stacks it on top and gives it the focus.
class Cover {
  public:
    explicit Cover(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        EXPECT_EQ(xcb_connection_has_error(c_), 0) << display;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t background[] = {0x404048};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                          background);
        // WM_NORMAL_HINTS: the user chose its place and size (USPosition | USSize).
        std::array<std::uint32_t, 18> hints{};
        hints[0] = 1 | 2;
        hints[3] = screen->width_in_pixels;
        hints[4] = screen->height_in_pixels;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, hints.size(), hints.data());
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }
    ~Cover() { xcb_disconnect(c_); }
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;

    xcb_window_t window() const { return window_; }

  private:
    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
};

// How the desktop shows a window to the person: raised over the others, or marked as asking for
// them (the urgency hint the window sets, or the state the window manager gives it).
struct Attention {
    bool on_top = false;
    bool urgent = false;
    bool demands = false;
    bool any() const { return on_top || urgent || demands; }
};

Attention attention(velto_test::X& x, xcb_window_t window) {
    Attention seen;
    const auto stacking = x.cardinals(x.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    seen.on_top = !stacking.empty() && stacking.back() == window;
    // WM_HINTS: flags first, XUrgencyHint is bit 8.
    const auto hints = x.cardinals(window, "WM_HINTS", XCB_ATOM_WM_HINTS);
    seen.urgent = !hints.empty() && (hints[0] & (1U << 8)) != 0;
    const auto states = x.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    seen.demands =
        std::ranges::find(states, x.atom("_NET_WM_STATE_DEMANDS_ATTENTION")) != states.end();
    return seen;
}

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

TEST_F(RealSharing, AnApprovalQuestionBehindAnotherWindowAsksTheDesktopForThePerson) {
    ASSERT_NO_FATAL_FAILURE(start_sharing());
    velto_test::X& x = page->x();
    const xcb_window_t window = page->window();
    EXPECT_FALSE(attention(x, window).urgent);

    // A window manager takes over the screen, then another program's window covers the page.
    velto_test::ChildProcess manager("/usr/bin/openbox", {"--sm-disable"},
                                     {"DISPLAY=" + screen.display()});
    ASSERT_TRUE(wait_for([&] {
        return !x.cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL).empty();
    })) << "openbox did not manage the window: "
        << manager.errors();
    const Cover cover(screen.display());
    ASSERT_TRUE(wait_for([&] {
        const auto stacking = x.cardinals(x.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
        return !stacking.empty() && stacking.back() == cover.window();
    })) << "the cover is not on top";
    EXPECT_FALSE(attention(x, window).any());

    // A viewer asks to come in: the window is brought to the person.
    auto halves = sign_in();
    ASSERT_TRUE(halves.has_value()) << halves.error().message();
    ASSERT_TRUE(page->wait_until("return document.getElementById('approve').open;"));
    ASSERT_TRUE(wait_for([&] { return attention(x, window).urgent; }))
        << "the window sets no urgency hint";
    const Attention asked = attention(x, window);
    EXPECT_TRUE(asked.any());
    std::cout << "asked: on top " << asked.on_top << ", urgency hint " << asked.urgent
              << ", demands attention " << asked.demands << '\n';
    page->save(kOutput, "real-share-ask-behind");

    // Answered: the mark goes.
    page->eval("document.getElementById('deny').click(); return null;");
    ASSERT_TRUE(page->wait_call("answer_approval"));
    EXPECT_TRUE(wait_for([&] { return !attention(x, window).urgent; }))
        << "the urgency hint stays after the answer";
    app_test::ViewerSession viewer(std::move(*halves));
    EXPECT_EQ(app_test::left(viewer.end()), "declined by host");
}

}  // namespace
