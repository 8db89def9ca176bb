// The portal platform of the screen source on the headless GNOME desktop of the test desktop
// (two virtual monitors, 1280x800 and 1024x768 beside it): the sharing dialog answered as a person
// does, the picture of a known window pixel for pixel, both monitors with their places, a second
// session with no dialog through the restore token, and the clear texts of a missing portal and
// of one that goes away during the session.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "capture/pixels.hpp"
#include "capture/portal_session.hpp"
#include "capture/system.hpp"
#include "tests/capture/portal_desk.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/input_observer.hpp"
#include "tests/support/observer_picture.hpp"
#include "tests/support/portal_dialog.hpp"

namespace capture::system {
namespace {

using namespace std::chrono_literals;
using testing::portal_options;
using velto_test::PortalDialog;

class PortalScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto desktop = velto_test::gnome_desktop();
        if (!desktop) GTEST_SKIP() << "needs the GNOME test desktop (velto_test GNOME_DESKTOP)";
        desktop_ = *desktop;
    }

    // A ScreenCast session as the first share makes it: the person picks the monitors and shares.
    std::shared_ptr<portal::Session> first_session() {
        PortalDialog answer(desktop_, PortalDialog::Answer::Share);
        auto session = portal::Session::open(portal_options(desktop_, portal::Kind::ScreenCast));
        EXPECT_TRUE(answer.done()) << answer.errors();
        EXPECT_TRUE(session.has_value()) << session.error().text;
        return session ? *session : nullptr;
    }

    // The screen of a ScreenCast session with every monitor picked in its dialog.
    std::optional<SystemScreen> every_monitor() {
        PortalDialog answer(desktop_, PortalDialog::Answer::ShareEveryMonitor);
        auto session = portal::Session::open(portal_options(desktop_, portal::Kind::ScreenCast));
        EXPECT_TRUE(answer.done()) << answer.errors();
        if (!session) {
            ADD_FAILURE() << session.error().text;
            return std::nullopt;
        }
        auto screen = SystemScreen::create(portal_platform(*session));
        if (!screen) {
            ADD_FAILURE() << screen.error().message();
            return std::nullopt;
        }
        return std::move(*screen);
    }

    velto_test::GnomeDesktop desktop_;
};

TEST_F(PortalScreenTest, TheWindowsPictureArrivesPixelForPixel) {
    velto_test::InputObserver window(desktop_);
    const auto size = window.wait_mapped();
    ASSERT_TRUE(size.has_value()) << window.errors();
    // The pointer, drawn into the picture, waits on the other monitor.
    ASSERT_TRUE(desktop_.local_input({"move:1800,300"}));
    auto screen = every_monitor();
    ASSERT_TRUE(screen.has_value());
    auto listed = screen->monitors();
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // The window is on the monitor at the desktop's origin.
    std::optional<std::size_t> first;
    for (std::size_t index = 0; index < listed->size(); ++index) {
        const auto place = screen->geometry(index);
        if (place && place->x == 0 && place->y == 0) first = index;
    }
    ASSERT_TRUE(first.has_value());

    // The window covers the monitor; the first frames may predate its picture.
    std::size_t differing = 0;
    for (int attempt = 0; attempt < 30; ++attempt) {
        auto captured = screen->capture(*first);
        ASSERT_TRUE(captured.has_value()) << captured.error().message();
        ASSERT_EQ(captured->layout, Layout::Bgrx);
        ASSERT_EQ(captured->width, static_cast<std::uint32_t>(size->first));
        ASSERT_EQ(captured->height, static_cast<std::uint32_t>(size->second));
        const Image image = pixels::to_rgba(captured->view());
        differing = 0;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                const std::uint32_t want =
                    velto_test::observer_pixel(static_cast<int>(x), static_cast<int>(y));
                const std::uint8_t* got = &image.pixels[(std::size_t{y} * image.width + x) * 4];
                if (got[0] != (want >> 16) || got[1] != ((want >> 8) & 0xff) ||
                    got[2] != (want & 0xff)) {
                    ++differing;
                }
            }
        }
        if (differing == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(differing, 0U);
}

TEST_F(PortalScreenTest, TwoMonitorsWithTheirPlaces) {
    auto screen = every_monitor();
    ASSERT_TRUE(screen.has_value());

    auto infos = screen->monitors();
    ASSERT_TRUE(infos.has_value()) << infos.error().message();
    ASSERT_EQ(infos->size(), 2U);
    // In the portal's order, which need not be the desktop's.
    std::set<std::tuple<std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>> places;
    for (std::size_t index = 0; index < 2; ++index) {
        auto place = screen->geometry(index);
        ASSERT_TRUE(place.has_value()) << place.error().message();
        places.emplace(place->x, place->y, place->width, place->height);
    }
    EXPECT_EQ(places,
              (std::set<std::tuple<std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>>{
                  {0, 0, 1280, 800}, {1280, 0, 1024, 768}}));
    for (std::size_t index = 0; index < 2; ++index) {
        auto image = screen->capture(index);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        EXPECT_EQ(image->width, (*infos)[index].width);
        EXPECT_EQ(image->height, (*infos)[index].height);
    }
    EXPECT_EQ(screen->capture(2).error().message(), "no monitor 2");
}

TEST_F(PortalScreenTest, TheRestoreTokenStartsTheNextSessionWithoutADialog) {
    std::optional<std::string> token;
    {
        auto session = first_session();
        ASSERT_NE(session, nullptr);
        token = session->restore_token();
    }
    ASSERT_TRUE(token.has_value());

    // Nobody answers now: a dialog would run into the limit.
    PortalDialog nobody(desktop_, PortalDialog::Answer::ExpectNone, 5);
    auto options = portal_options(desktop_, portal::Kind::ScreenCast);
    options.restore_token = token;
    options.answer_limit = 5s;
    const auto started = std::chrono::steady_clock::now();
    auto again = portal::Session::open(options);
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(nobody.done()) << "a dialog appeared: " << nobody.title();
    auto screen = SystemScreen::create(portal_platform(*again));
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    auto image = screen->capture(0);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(image->width, 1280U);
}

TEST_F(PortalScreenTest, AnUnansweredDialogEndsTheWaitAndServesTheNextSession) {
    auto options = portal_options(desktop_, portal::Kind::ScreenCast);
    options.answer_limit = 1s;
    auto session = portal::Session::open(options);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text, portal::unanswered);

    // The dialog stays (closing it under the person crashes the portal); the next session takes
    // it over rather than stacking a second one, and the person's later answer counts for it.
    {
        PortalDialog answer(desktop_, PortalDialog::Answer::Share);
        auto next = portal::Session::open(portal_options(desktop_, portal::Kind::ScreenCast));
        EXPECT_TRUE(answer.done()) << answer.errors();
        ASSERT_TRUE(next.has_value()) << next.error().text;
    }
    PortalDialog none_left(desktop_, PortalDialog::Answer::ExpectNone, 2);
    EXPECT_TRUE(none_left.done()) << "a second dialog was left open: " << none_left.title();
}

TEST_F(PortalScreenTest, ADeclinedDialogSaysSo) {
    PortalDialog answer(desktop_, PortalDialog::Answer::Cancel);
    auto refused = portal::Session::open(portal_options(desktop_, portal::Kind::ScreenCast));
    EXPECT_TRUE(answer.done()) << answer.errors();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, portal::declined);
}

TEST_F(PortalScreenTest, APortalThatGoesAwayEndsTheCaptureWithItsText) {
    auto session = first_session();
    ASSERT_NE(session, nullptr);
    auto screen = SystemScreen::create(portal_platform(session));
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    ASSERT_TRUE(screen->capture(0).has_value());

    ASSERT_TRUE(testing::stop_portal(desktop_));

    std::optional<CaptureError> failed;
    KeptImage kept;
    for (int attempt = 0; attempt < 50 && !failed; ++attempt) {
        auto captured = screen->capture_changes(0, kept, 100ms);
        if (!captured) failed = captured.error();
    }
    ASSERT_TRUE(failed.has_value()) << "captures went on after the portal was gone";
    EXPECT_EQ(failed->message(), fmt::format("screen capture failed: {}", portal::session_closed));
}

TEST(PortalScreenWithoutPortal, SaysThatThePortalIsMissing) {
    auto bus = testing::PrivateBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    portal::Options options;
    options.bus_address = bus->address();
    auto session = portal::Session::open(options);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text, portal::no_portal);
}

}  // namespace
}  // namespace capture::system
