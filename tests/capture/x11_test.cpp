// The system screen source on the X server of the test desktop: RandR monitors set up here, a
// known picture drawn onto the root window, and the images captured of it.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/system.hpp"
#include "tests/capture/x11_desk.hpp"

namespace capture::system {
namespace {

using testing::TestMonitors;

struct Rect {
    std::int16_t x;
    std::int16_t y;
    std::uint16_t width;
    std::uint16_t height;
};

// Expects `image` to be exactly the test picture over `rect`; reports the first differing pixel.
void expect_pattern(const Image& image, const Rect& rect) {
    ASSERT_EQ(image.width, rect.width);
    ASSERT_EQ(image.height, rect.height);
    ASSERT_EQ(image.pixels.size(), std::size_t{rect.width} * rect.height * 4);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        for (std::uint32_t column = 0; column < image.width; ++column) {
            const auto want = testing::pattern_pixel(rect.x + static_cast<std::int32_t>(column),
                                                     rect.y + static_cast<std::int32_t>(row));
            const std::uint8_t* got = &image.pixels[(std::size_t{row} * image.width + column) * 4];
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != want[3]) {
                FAIL() << "pixel (" << column << ", " << row << ") is " << int{got[0]} << ","
                       << int{got[1]} << "," << int{got[2]} << "," << int{got[3]} << ", want "
                       << int{want[0]} << "," << int{want[1]} << "," << int{want[2]} << ","
                       << int{want[3]};
            }
        }
    }
}

// The picture a kept image shows, as RGBA.
Image rgba(const KeptImage& kept) {
    return pixels::to_rgba(kept.view());
}

// `kept` must show what a whole capture of the first monitor taken now shows.
void expect_whole_capture_equals(SystemScreen& screen, const KeptImage& kept) {
    auto whole = screen.capture(0);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_TRUE(rgba(kept) == *whole);
}

class X11ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
        auto opened = TestMonitors::open();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        desk.emplace(std::move(*opened));
        // Left primary, right beside it a little lower; odd sizes show row-stride mistakes.
        ASSERT_TRUE(desk->add(left_name, true, left.x, left.y, left.width, left.height));
        ASSERT_TRUE(desk->add(right_name, false, right.x, right.y, right.width, right.height));
    }

    std::optional<TestMonitors> desk;
    const std::string left_name = "VELTO-LEFT-" + std::to_string(getpid());
    const std::string right_name = "VELTO-RIGHT-" + std::to_string(getpid());
    const Rect left{0, 0, 1365, 767};
    const Rect right{1365, 101, 1001, 603};

    // The test pattern drawn over both monitors, and a screen source that has listed them.
    void open_pattern_screen(std::optional<SystemScreen>& screen) {
        ASSERT_TRUE(testing::draw_pattern(desk->connection(), desk->root(), 0, 0, 2400, 800));
        auto created = SystemScreen::create();
        ASSERT_TRUE(created.has_value()) << created.error().message();
        ASSERT_TRUE(created->monitors().has_value());
        screen.emplace(std::move(*created));
    }
};

TEST_F(X11ScreenTest, ListsThePrimaryMonitorFirstWithItsGeometry) {
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();

    auto infos = screen->monitors();

    ASSERT_TRUE(infos.has_value()) << infos.error().message();
    ASSERT_GE(infos->size(), 2U);
    EXPECT_EQ((*infos)[0], (proto::messages::MonitorInfo{
                               .name = left_name, .width = 1365, .height = 767, .primary = true}));
    EXPECT_EQ((*infos)[1],
              (proto::messages::MonitorInfo{
                  .name = right_name, .width = 1001, .height = 603, .primary = false}));
    for (std::size_t i = 2; i < infos->size(); ++i) EXPECT_FALSE((*infos)[i].primary);
    EXPECT_EQ(screen->geometry(0),
              (proto::messages::Geometry{.x = 0, .y = 0, .width = 1365, .height = 767}));
    EXPECT_EQ(screen->geometry(1),
              (proto::messages::Geometry{.x = 1365, .y = 101, .width = 1001, .height = 603}));
}

TEST_F(X11ScreenTest, CapturesEachMonitorAsExactRgba) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));

    // The smaller monitor first, so the second capture needs a larger buffer than the first.
    auto second = screen->capture(1);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    expect_pattern(*second, right);
    auto first = screen->capture(0);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    expect_pattern(*first, left);
}

TEST_F(X11ScreenTest, CapturesIntoAKeptImageWhateverItHeldBefore) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));

    // One image through every change of size: growing, shrinking into a larger buffer, and the
    // same size again, where stale pixels or a stale size would show.
    Image image;
    const struct {
        std::size_t index;
        Rect rect;
    } steps[] = {{1, right}, {0, left}, {1, right}, {1, right}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.index);
        auto captured = screen->capture_into(step.index, image);
        ASSERT_TRUE(captured.has_value()) << captured.error().message();
        expect_pattern(image, step.rect);
    }
}

TEST_F(X11ScreenTest, UnpluggedMonitorIsMissingWhileTheOthersStillWork) {
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    auto infos = screen->monitors();
    ASSERT_TRUE(infos.has_value());
    ASSERT_GE(infos->size(), 3U) << "the screen's own monitor should follow ours";
    auto last = screen->geometry(infos->size() - 1);
    ASSERT_TRUE(last.has_value());

    ASSERT_TRUE(desk->remove(right_name));

    EXPECT_EQ(screen->capture(1).error().message(), "no monitor 1");
    EXPECT_EQ(screen->geometry(1).error().message(), "no monitor 1");
    EXPECT_TRUE(screen->capture(0).has_value());
    // The monitors after the gone one keep their indexes until the next listing.
    EXPECT_EQ(screen->geometry(infos->size() - 1), last);
    EXPECT_EQ(screen->capture(infos->size()).error().message(),
              "no monitor " + std::to_string(infos->size()));
}

TEST_F(X11ScreenTest, IndexesKeepTheirMonitorWhenTheServerReordersThem) {
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    ASSERT_TRUE(screen->monitors().has_value());

    // A new primary monitor goes to the front of the server's list.
    const std::string newcomer = "VELTO-NEW-" + std::to_string(getpid());
    const auto added = desk->add(newcomer, true, 100, 900, 640, 480);
    ASSERT_TRUE(added.has_value()) << added.error();

    EXPECT_EQ(screen->geometry(0),
              (proto::messages::Geometry{.x = 0, .y = 0, .width = 1365, .height = 767}));
    EXPECT_EQ(screen->geometry(1),
              (proto::messages::Geometry{.x = 1365, .y = 101, .width = 1001, .height = 603}));
    auto infos = screen->monitors();
    ASSERT_TRUE(infos.has_value());
    EXPECT_EQ((*infos)[0].name, newcomer);
    EXPECT_EQ(screen->geometry(0),
              (proto::messages::Geometry{.x = 100, .y = 900, .width = 640, .height = 480}));
}

// Fills `rect` of the root window with one colour and waits until the server has drawn it.
void fill(xcb_connection_t* connection, xcb_window_t root, const Rect& rect, std::uint32_t colour) {
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    ASSERT_TRUE(x11::check(
        connection, xcb_create_gc_checked(connection, gc, root, XCB_GC_FOREGROUND, &colour)));
    const xcb_rectangle_t area{rect.x, rect.y, rect.width, rect.height};
    ASSERT_TRUE(
        x11::check(connection, xcb_poly_fill_rectangle_checked(connection, root, gc, 1, &area)));
    xcb_free_gc(connection, gc);
}

// Damage as a readable list for failure messages.
std::string describe(const std::vector<Area>& areas) {
    std::string text;
    for (const Area& a : areas) {
        text += "(" + std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.w) +
                "x" + std::to_string(a.h) + ") ";
    }
    return text;
}

// Tiles as (column, row) of a monitor.
using Tiles = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// The tiles that captures of the changes reported, one row of tiles per area.
Tiles reported_tiles(std::initializer_list<const Damage*> damages) {
    Tiles reported;
    for (const Damage* damage : damages) {
        for (const Area& area : damage->areas) {
            for (std::uint32_t x = area.x; x < area.x + area.w; x += 64) {
                reported.emplace(x / 64, area.y / 64);
            }
        }
    }
    return reported;
}

// A capture that waited for a repaint and the one after it: neither is whole, together they
// report exactly the tiles drawn on, and they leave the kept image equal to a whole capture.
void expect_together_they_report(SystemScreen& screen, const KeptImage& kept,
                                 const std::expected<Damage, CaptureError>& first,
                                 const std::expected<Damage, CaptureError>& second,
                                 const Tiles& drawn_on) {
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(first->everything);
    EXPECT_FALSE(second->everything);
    EXPECT_EQ(reported_tiles({&*first, &*second}), drawn_on)
        << describe(first->areas) << "| " << describe(second->areas);
    expect_whole_capture_equals(screen, kept);
}

// After a first whole capture, a capture of the changes reads back only the tiles that were drawn
// on, reports exactly those, and leaves the kept image equal to a whole capture.
TEST_F(X11ScreenTest, CapturingChangesReportsOnlyTheTilesDrawnOn) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    KeptImage kept;
    auto first = screen->capture_changes(0, kept, {});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->everything);
    expect_pattern(rgba(kept), left);

    const struct Case {
        const char* what;
        std::vector<Rect> drawn;
        std::vector<Area> areas;
    } cases[] = {
        {"nothing drawn", {}, {}},
        {"inside one tile", {{130, 70, 10, 10}}, {{128, 64, 64, 64}}},
        {"across four tiles", {{63, 63, 2, 2}}, {{0, 0, 128, 64}, {0, 64, 128, 64}}},
        {"the small corner tile", {{1360, 760, 5, 7}}, {{1344, 704, 21, 63}}},
        {"two apart in one row",
         {{10, 10, 1, 1}, {300, 20, 1, 1}},
         {{0, 0, 64, 64}, {256, 0, 64, 64}}},
        {"on the other monitor only", {{1400, 200, 5, 5}}, {}},
        {"reaching past the monitor", {{1300, 0, 200, 30}}, {{1280, 0, 85, 64}}},
        {"across the whole monitor", {{0, 200, 1365, 3}}, {{0, 192, 1365, 64}}},
        {"the whole bottom row and a tile above it",
         {{0, 760, 1400, 7}, {700, 650, 4, 4}},
         {{640, 640, 64, 64}, {0, 704, 1365, 63}}},
    };
    std::uint32_t colour = 0x102030;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Rect& rect : c.drawn) {
            fill(desk->connection(), desk->root(), rect, colour += 0x010101);
        }

        auto damage = screen->capture_changes(0, kept, {});

        ASSERT_TRUE(damage.has_value()) << damage.error().message();
        EXPECT_FALSE(damage->everything);
        EXPECT_EQ(damage->areas, c.areas) << describe(damage->areas);
        expect_whole_capture_equals(*screen, kept);
    }
}

// A copy of a kept image keeps the picture it was copied with while the original goes on, and
// the original still follows the screen; so does a second kept image of the other monitor taken
// in turn with the first.
TEST_F(X11ScreenTest, CopiesAndOtherKeptImagesKeepTheirOwnPictures) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    KeptImage kept;
    ASSERT_TRUE(screen->capture_changes(0, kept, {}).has_value());
    const KeptImage copy = kept;
    const Image copied = rgba(copy);
    KeptImage other;
    std::uint32_t colour = 0x405060;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fill(desk->connection(), desk->root(), Rect{0, 100, 2400, 10}, colour += 0x010101);
        auto damage = screen->capture_changes(0, kept, {});
        ASSERT_TRUE(damage.has_value()) << damage.error().message();
        expect_whole_capture_equals(*screen, kept);
        EXPECT_TRUE(rgba(copy) == copied);
        auto taken = screen->capture_changes(1, other, {});
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        auto whole = screen->capture(1);
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        EXPECT_TRUE(rgba(other) == *whole);
        expect_whole_capture_equals(*screen, kept);
    }
}

// A capture that finds nothing drawn waits for the next drawing on its monitor, not on another
// one, and takes it.
TEST_F(X11ScreenTest, AWaitingCaptureTakesTheDrawingThatComesMeanwhile) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    KeptImage kept;
    ASSERT_TRUE(screen->capture_changes(0, kept, {}).has_value());

    auto idle = screen->capture_changes(0, kept, std::chrono::milliseconds(20));
    ASSERT_TRUE(idle.has_value()) << idle.error().message();
    EXPECT_EQ(*idle, (Damage{.everything = false, .areas = {}}));

    std::thread painter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fill(desk->connection(), desk->root(), Rect{1400, 200, 5, 5}, 0x112233);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fill(desk->connection(), desk->root(), Rect{130, 70, 10, 10}, 0x445566);
    });
    auto damage = screen->capture_changes(0, kept, std::chrono::seconds(30));
    painter.join();

    ASSERT_TRUE(damage.has_value()) << damage.error().message();
    EXPECT_EQ(*damage, (Damage{.everything = false, .areas = {{128, 64, 64, 64}}}));
    expect_whole_capture_equals(*screen, kept);
}

// A repaint of small rectangles, more of them than the connection holds at once, comes while a
// capture waits, and one more drawing right after it. The capture lets the notices gather instead
// of reading each as it comes; whatever it did not take goes to the next capture. Together the two
// report every tile drawn on, and the second leaves the kept image equal to a whole capture.
TEST_F(X11ScreenTest, AWaitingCaptureLeavesNoPartOfALargeRepaintOut) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    KeptImage kept;
    ASSERT_TRUE(screen->capture_changes(0, kept, {}).has_value());

    xcb_connection_t* c = desk->connection();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t ink = 0x203040;
    ASSERT_TRUE(x11::check(c, xcb_create_gc_checked(c, gc, desk->root(), XCB_GC_FOREGROUND, &ink)));
    Tiles drawn_on;
    std::vector<xcb_rectangle_t> dots;
    for (std::int16_t y = 0; y < 600; y += 20) {
        for (std::int16_t x = 0; x < 1300; x += 20) {
            dots.push_back(xcb_rectangle_t{x, y, 2, 2});
            drawn_on.emplace(x / 64, y / 64);
        }
    }
    const Rect last_one{1340, 740, 3, 3};
    drawn_on.emplace(1340 / 64, 740 / 64);
    std::thread painter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Each its own request: one notice each.
        for (const xcb_rectangle_t& dot : dots)
            xcb_poly_fill_rectangle(c, desk->root(), gc, 1, &dot);
        xcb_flush(c);
        fill(c, desk->root(), last_one, 0x445566);
    });
    auto first = screen->capture_changes(0, kept, std::chrono::seconds(30));
    painter.join();
    xcb_free_gc(c, gc);
    auto second = screen->capture_changes(0, kept, {});

    expect_together_they_report(*screen, kept, first, second, drawn_on);
}

// A repaint drawn in bursts while a capture waits, with pauses shorter and longer than the one
// that ends the settling, and bursts large enough to fill the connection while the capture leaves
// its notices unread. The capture may leave the later bursts to the next one; together the two
// report every tile drawn on, and the second leaves the kept image equal to a whole capture.
TEST_F(X11ScreenTest, AWaitingCaptureLeavesNoBurstOfAStaggeredRepaintOut) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    KeptImage kept;
    ASSERT_TRUE(screen->capture_changes(0, kept, {}).has_value());

    using std::chrono::microseconds;
    struct Burst {
        microseconds pause;
        int rectangles;
    };
    const struct Case {
        const char* what;
        std::vector<Burst> bursts;
    } cases[] = {
        {"a few at once", {{microseconds(0), 10}}},
        {"one, then more soon after", {{microseconds(0), 1}, {microseconds(500), 50}}},
        {"one, then more near the end of the pause",
         {{microseconds(0), 1}, {microseconds(2500), 50}}},
        {"bursts going on across several pauses",
         {{microseconds(0), 100},
          {microseconds(1500), 100},
          {microseconds(1500), 100},
          {microseconds(1500), 100},
          {microseconds(4000), 100}}},
        {"more than the connection holds, twice",
         {{microseconds(0), 1500}, {microseconds(2000), 1500}}},
        {"one, then more after a long pause", {{microseconds(0), 1}, {microseconds(10000), 20}}},
    };
    xcb_connection_t* c = desk->connection();
    std::uint32_t ink = 0x203040;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        ink += 0x111111;
        ASSERT_TRUE(
            x11::check(c, xcb_create_gc_checked(c, gc, desk->root(), XCB_GC_FOREGROUND, &ink)));
        // Apart from each other on a grid over the left monitor, each its own request.
        std::vector<std::vector<xcb_rectangle_t>> bursts;
        Tiles drawn_on;
        int next = 0;
        for (const Burst& burst : test.bursts) {
            auto& dots = bursts.emplace_back();
            for (int i = 0; i < burst.rectangles; ++i, ++next) {
                const auto x = static_cast<std::int16_t>(next % 130 * 10);
                const auto y = static_cast<std::int16_t>(next / 130 * 10);
                dots.push_back(xcb_rectangle_t{x, y, 2, 2});
                drawn_on.emplace(x / 64, y / 64);
            }
        }
        std::thread painter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (std::size_t b = 0; b < bursts.size(); ++b) {
                std::this_thread::sleep_for(test.bursts[b].pause);
                for (const xcb_rectangle_t& dot : bursts[b]) {
                    xcb_poly_fill_rectangle(c, desk->root(), gc, 1, &dot);
                }
                xcb_flush(c);
            }
            // Drawn by the server before the second capture asks.
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        });
        auto first = screen->capture_changes(0, kept, std::chrono::seconds(30));
        painter.join();
        xcb_free_gc(c, gc);
        auto second = screen->capture_changes(0, kept, {});

        expect_together_they_report(*screen, kept, first, second, drawn_on);
    }
}

// A repaint of thousands of small rectangles gives one notice each; a capture that took a flood of
// them is whole, the next ones are whole without notices for a while, and then only the tiles
// drawn on are read again. Every capture leaves the kept image equal to a whole capture.
TEST_F(X11ScreenTest, AFloodOfDrawingIsCapturedWholeForAWhileAndThenByTilesAgain) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    KeptImage kept;
    ASSERT_TRUE(screen->capture_changes(0, kept, {}).has_value());

    xcb_connection_t* c = desk->connection();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t ink = 0x203040;
    ASSERT_TRUE(x11::check(c, xcb_create_gc_checked(c, gc, desk->root(), XCB_GC_FOREGROUND, &ink)));
    // Apart, each its own request: one notice each.
    for (std::int16_t y = 0; y < 600; y += 6) {
        for (std::int16_t x = 0; x < 1300; x += 6) {
            const xcb_rectangle_t dot{x, y, 2, 2};
            xcb_poly_fill_rectangle(c, desk->root(), gc, 1, &dot);
        }
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_free_gc(c, gc);

    const auto capture_and_compare = [&](const Rect& drawn, std::uint32_t colour) {
        fill(c, desk->root(), drawn, colour);
        auto damage = screen->capture_changes(0, kept, std::chrono::milliseconds(1));
        auto whole = screen->capture(0);
        EXPECT_TRUE(whole.has_value() && rgba(kept) == *whole);
        return damage;
    };
    auto flooded = capture_and_compare(Rect{130, 70, 10, 10}, 0x112233);
    ASSERT_TRUE(flooded.has_value()) << flooded.error().message();
    EXPECT_TRUE(flooded->everything);
    // Whole for a while, then a whole capture to start again from, then tiles; never stuck.
    int whole_ones = 0;
    std::optional<Damage> by_tiles;
    for (std::uint32_t i = 0; i < 100 && !by_tiles; ++i) {
        SCOPED_TRACE(i);
        auto damage = capture_and_compare(Rect{130, 70, 10, 10}, 0x445566 + i);
        ASSERT_TRUE(damage.has_value()) << damage.error().message();
        if (damage->everything) {
            ++whole_ones;
        } else {
            by_tiles = *damage;
        }
    }
    EXPECT_GT(whole_ones, 1);
    ASSERT_TRUE(by_tiles.has_value()) << "captures stayed whole";
    EXPECT_EQ(by_tiles->areas, (std::vector<Area>{{128, 64, 64, 64}})) << describe(by_tiles->areas);
}

// A monitor that RandR moves and resizes is captured at its new place, although captures no
// longer list the monitors each time.
TEST_F(X11ScreenTest, AMonitorMovedByRandrIsCapturedAtItsNewPlace) {
    std::optional<SystemScreen> screen;
    ASSERT_NO_FATAL_FAILURE(open_pattern_screen(screen));
    const Rect moved{200, 300, 500, 400};
    for (const bool changes_only : {false, true}) {
        SCOPED_TRACE(changes_only ? "capture of the changes" : "whole capture");
        KeptImage kept;
        // Takes the picture and expects it to be the pattern over `rect`.
        const auto take = [&](const Rect& rect) {
            if (changes_only) {
                auto damage = screen->capture_changes(1, kept, {});
                ASSERT_TRUE(damage.has_value()) << damage.error().message();
            } else {
                auto captured = screen->capture_into(1, kept.own());
                ASSERT_TRUE(captured.has_value()) << captured.error().message();
            }
            expect_pattern(rgba(kept), rect);
        };
        take(right);
        take(right);

        ASSERT_TRUE(desk->remove(right_name));
        ASSERT_TRUE(desk->add(right_name, false, moved.x, moved.y, moved.width, moved.height));
        take(moved);

        ASSERT_TRUE(desk->remove(right_name));
        ASSERT_TRUE(desk->add(right_name, false, right.x, right.y, right.width, right.height));
        take(right);
    }
}

// Changes the keyboard mapping `times` times from `connection`, leaving it as it was: every change
// sends each client of the server a notice.
void churn_keyboard_mapping(xcb_connection_t* connection, int times) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_keycode_t code = setup->max_keycode;
    const x11::Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, code, 1), nullptr));
    ASSERT_TRUE(mapping);
    const xcb_keysym_t* original = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const std::uint8_t per_code = mapping->keysyms_per_keycode;
    std::vector<xcb_keysym_t> changed(original, original + per_code);
    changed[0] = 0x01004E00;
    for (int i = 0; i < times; ++i) {
        xcb_change_keyboard_mapping(connection, 1, code, per_code,
                                    i % 2 == 0 ? changed.data() : original);
    }
    if (times % 2 == 1) xcb_change_keyboard_mapping(connection, 1, code, per_code, original);
    const x11::Reply<xcb_get_input_focus_reply_t> synced(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
}

// The server tells every client of each keyboard mapping change, whether it asked or not; a source
// that never takes those notices keeps them all for as long as it lives.
TEST_F(X11ScreenTest, NoticesOfOtherClientsLeaveNothingBehindInMemory) {
    auto screen = SystemScreen::create();
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
    ASSERT_TRUE(screen->monitors().has_value());
    const auto round = [&] {
        churn_keyboard_mapping(desk->connection(), 1000);
        ASSERT_TRUE(screen->geometry(0).has_value());
    };
    round();
    const auto before = static_cast<std::int64_t>(mallinfo2().uordblks);

    for (int i = 0; i < 3; ++i) round();

    const auto grown = static_cast<std::int64_t>(mallinfo2().uordblks) - before;
    // 3000 notices would take some 80 bytes each.
    EXPECT_LT(grown, 16 * 1024);
}

// A server without MIT-SHM (as a display on another machine behaves) is captured through plain
// GetImage, and one without DAMAGE through whole captures that say everything changed; the
// pictures are the same either way.
TEST(X11PlainCaptureTest, ServersWithoutAnExtensionGiveTheSameImages) {
    const struct Case {
        const char* missing;
        bool tells_changes;
    } cases[] = {{"MIT-SHM", true}, {"DAMAGE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        auto server = testing::PrivateXServer::start({"-extension", c.missing}, 643, 481);
        ASSERT_TRUE(server.has_value()) << server.error();
        const std::string previous =
            std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        setenv("DISPLAY", server->display().c_str(), 1);
        struct Restore {
            std::string display;
            ~Restore() { setenv("DISPLAY", display.c_str(), 1); }
        } restore{previous};

        auto desk = TestMonitors::open();
        ASSERT_TRUE(desk.has_value()) << desk.error();
        ASSERT_TRUE(testing::draw_pattern(desk->connection(), desk->root(), 0, 0, 643, 481));
        auto screen = SystemScreen::create();
        ASSERT_TRUE(screen.has_value()) << screen.error().message();

        auto image = screen->capture(0);

        ASSERT_TRUE(image.has_value()) << image.error().message();
        expect_pattern(*image, Rect{0, 0, 643, 481});

        KeptImage kept;
        auto first = screen->capture_changes(0, kept, {});
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_TRUE(first->everything);
        expect_pattern(rgba(kept), Rect{0, 0, 643, 481});
        fill(desk->connection(), desk->root(), Rect{600, 470, 43, 11}, 0x00FF00);
        auto second = screen->capture_changes(0, kept, {});
        ASSERT_TRUE(second.has_value()) << second.error().message();
        EXPECT_EQ(second->everything, !c.tells_changes);
        if (c.tells_changes) {
            EXPECT_EQ(second->areas, (std::vector<Area>{{576, 448, 67, 33}}));
        }
        expect_whole_capture_equals(*screen, kept);
    }
}

}  // namespace
}  // namespace capture::system
