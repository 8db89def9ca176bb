// The system screen source's bookkeeping over a scripted platform: listing order, names, indexes
// that follow monitors by id, and the errors of each situation.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/system.hpp"

namespace capture::system {
namespace {

// One monitor as the scripted platform shows it; an empty answer makes that question fail.
struct Spec {
    std::uint32_t id = 0;
    std::optional<std::string> friendly;
    std::optional<std::string> name;
    // Holds false by default, which is a readable flag; std::nullopt is what makes the flag
    // unreadable.
    std::optional<bool> primary = false;
    std::optional<std::uint32_t> width = 100;
    std::optional<std::uint32_t> height = 50;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// What the platform lists right now; tests change it between calls.
struct World {
    std::vector<Spec> monitors;
    // When set, every listing fails with this text, whatever monitors holds.
    std::optional<std::string> listing_error;
    // When set, each capture fails with this text, unless during_capture clears it first.
    std::optional<std::string> capture_error;
    // The platform's count of layout changes; none: it cannot tell.
    std::optional<std::uint64_t> changes;
    // Listings taken so far.
    int listings = 0;
    // Runs once, inside the next capture, as a layout change the server made meanwhile.
    std::function<void(World&)> during_capture;
};

// Turns a scripted value into a platform answer: the value if there is one, otherwise an error
// whose text is `what`, which tests then find in the resulting message.
template <class T>
Answer<T> answer(const std::optional<T>& value, const char* what) {
    if (value) return *value;
    return std::unexpected(PlatformError{what});
}

// A monitor handle as one listing produced it. It keeps its own copy of the Spec, so a later edit
// of World::monitors does not reach it: a caller that holds on to an old handle sees the old
// place. Capture errors and the hook come from the shared World and take effect at once.
class FakeMonitor final : public PlatformMonitor {
  public:
    FakeMonitor(std::shared_ptr<World> world, Spec spec)
        : world_(std::move(world)), spec_(std::move(spec)) {}
    std::uint32_t id() const override { return spec_.id; }
    Answer<std::string> friendly_name() const override {
        return answer(spec_.friendly, "no friendly name");
    }
    Answer<std::string> name() const override { return answer(spec_.name, "no name"); }
    Answer<std::int32_t> x() const override { return spec_.x; }
    Answer<std::int32_t> y() const override { return spec_.y; }
    Answer<std::uint32_t> width() const override { return answer(spec_.width, "no width"); }
    Answer<std::uint32_t> height() const override { return answer(spec_.height, "no height"); }
    Answer<bool> is_primary() const override { return answer(spec_.primary, "no flag"); }
    Answer<Image> capture_image() const override {
        // The hook is taken out before it runs, so it fires once and may install a successor for
        // the following capture. It runs ahead of the error check, so an error it sets or clears
        // already counts for this capture.
        if (auto change = std::exchange(world_->during_capture, nullptr)) change(*world_);
        if (world_->capture_error) return std::unexpected(PlatformError{*world_->capture_error});
        // The id and the place tell which monitor was captured, and where it was.
        return Image{.width = 1,
                     .height = 1,
                     .pixels = {static_cast<std::uint8_t>(spec_.id),
                                static_cast<std::uint8_t>(spec_.x / 100), 0, 255}};
    }

  private:
    std::shared_ptr<World> world_;
    Spec spec_;
};

// Builds new monitor handles from the World at each listing, in the World's order, so ordering by
// primary flag is left to the code under test.
class FakePlatform final : public Platform {
  public:
    explicit FakePlatform(std::shared_ptr<World> world) : world_(std::move(world)) {}
    Answer<MonitorList> monitors() const override {
        // Counted before the error check, so failed listings count too.
        ++world_->listings;
        if (world_->listing_error) return std::unexpected(PlatformError{*world_->listing_error});
        MonitorList list;
        for (const Spec& spec : world_->monitors) {
            list.push_back(std::make_unique<FakeMonitor>(world_, spec));
        }
        return list;
    }

    std::optional<std::uint64_t> changes() const override { return world_->changes; }

  private:
    std::shared_ptr<World> world_;
};

// A readable monitor whose values all follow from its id: monitor(2) is called M2 and sits at x =
// 200, so its captured pixel starts with the bytes 2, 2.
Spec monitor(std::uint32_t id, bool primary = false) {
    return Spec{.id = id,
                .friendly = "M" + std::to_string(id),
                .name = {},
                .primary = primary,
                .x = static_cast<std::int32_t>(id) * 100};
}

// Each test gets a new World, shared with the platforms made from it, so edits to it after make()
// show in the screen's next question to the platform.
class ScreenTest : public ::testing::Test {
  protected:
    // The World needs at least one monitor by now, since creation fails on an empty listing.
    SystemScreen make() {
        auto screen = SystemScreen::create(std::make_unique<FakePlatform>(world));
        EXPECT_TRUE(screen.has_value());
        return std::move(*screen);
    }
    // The id of the monitor that `index` reaches now.
    static int captured_id(SystemScreen& screen, std::size_t index) {
        auto image = screen.capture(index);
        // Ids travel in one byte, so tests keep them small; -1 lies outside that range and marks a
        // failed capture.
        return image ? image->pixels[0] : -1;
    }

    std::shared_ptr<World> world = std::make_shared<World>();
};

TEST(CaptureErrorTest, TextsCarryTheirDetails) {
    EXPECT_EQ(CaptureError::no_monitor(2).message(), "no monitor 2");
    EXPECT_EQ(CaptureError::no_monitor(0).message(), "no monitor 0");
    EXPECT_EQ(CaptureError::system("the display is gone").message(),
              "screen capture failed: the display is gone");
}

TEST_F(ScreenTest, ListingPutsPrimaryMonitorsFirstAndKeepsPlatformOrderOtherwise) {
    struct Case {
        const char* what;
        std::vector<Spec> listed;
        std::vector<std::uint32_t> order;
    };
    // The flag cannot be read here, while the name still can.
    Spec unreadable = monitor(4);
    unreadable.primary = std::nullopt;
    const std::vector<Case> cases = {
        {"one primary in the middle", {monitor(1), monitor(2, true), monitor(3)}, {2, 1, 3}},
        {"two primaries",
         {monitor(1), monitor(2, true), monitor(3), monitor(4, true)},
         {2, 4, 1, 3}},
        {"no primary", {monitor(3), monitor(1), monitor(2)}, {3, 1, 2}},
        {"unreadable flag counts as not primary", {unreadable, monitor(1, true)}, {1, 4}},
    };
    for (const Case& c : cases) {
        world->monitors = c.listed;
        auto screen = make();
        // Checked before monitors() is called, so creation alone must already have put the ids in
        // order.
        EXPECT_EQ(screen.ids(), c.order) << c.what;
        auto infos = screen.monitors();
        ASSERT_TRUE(infos.has_value()) << c.what;
        ASSERT_EQ(infos->size(), c.order.size()) << c.what;
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            EXPECT_EQ((*infos)[i].name, "M" + std::to_string(c.order[i])) << c.what;
        }
    }
}

// The three monitors cover the fallbacks in turn: no friendly name but a plain one, neither name,
// and no readable flag. None of these fails the listing; the gaps become the plain name, an empty
// name and false.
TEST_F(ScreenTest, MonitorInfoFallsBackToPlainNameThenEmpty) {
    Spec plain = monitor(1, true);
    plain.friendly = std::nullopt;
    plain.name = "DP-1";
    Spec nameless = monitor(2);
    nameless.friendly = std::nullopt;
    Spec unreadable_flag = monitor(3);
    unreadable_flag.primary = std::nullopt;
    world->monitors = {plain, nameless, unreadable_flag};
    auto screen = make();

    auto infos = screen.monitors();

    ASSERT_TRUE(infos.has_value());
    const std::vector<proto::messages::MonitorInfo> expected = {
        {.name = "DP-1", .width = 100, .height = 50, .primary = true},
        {.name = "", .width = 100, .height = 50, .primary = false},
        {.name = "M3", .width = 100, .height = 50, .primary = false},
    };
    EXPECT_EQ(*infos, expected);
}

// The platform's listing itself succeeds here and only a later question about one monitor fails.
// The indexes have moved on by then, unlike after a failed listing.
TEST_F(ScreenTest, UnreadableSizeFailsTheListingButKeepsTheNewIds) {
    world->monitors = {monitor(1)};
    auto screen = make();
    Spec broken = monitor(5);
    broken.height = std::nullopt;
    world->monitors = {monitor(7), broken};

    auto infos = screen.monitors();

    ASSERT_FALSE(infos.has_value());
    EXPECT_EQ(infos.error().message(), "screen capture failed: no height");
    EXPECT_EQ(screen.ids(), (std::vector<std::uint32_t>{7, 5}));
}

// An index stands for the id found at that position by the last monitors() call, not for a
// position in what the platform lists now.
TEST_F(ScreenTest, IndexesFollowTheMonitorsOfTheLastListing) {
    world->monitors = {monitor(1), monitor(2), monitor(3)};
    auto screen = make();
    ASSERT_TRUE(screen.monitors().has_value());

    // Listed in another order, with a newcomer: indexes still name the same monitors.
    world->monitors = {monitor(9, true), monitor(3), monitor(2), monitor(1)};
    // Index 0 still means id 1, which the platform now lists last, behind the new primary monitor
    // 9.
    EXPECT_EQ(captured_id(screen, 0), 1);
    EXPECT_EQ(captured_id(screen, 2), 3);
    auto geometry = screen.geometry(1);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(*geometry, (proto::messages::Geometry{.x = 200, .y = 0, .width = 100, .height = 50}));
    EXPECT_EQ(screen.ids(), (std::vector<std::uint32_t>{1, 2, 3}));

    // Until the next listing makes the new order the meaning of the indexes.
    ASSERT_TRUE(screen.monitors().has_value());
    // The primary monitor 9 has taken index 0.
    EXPECT_EQ(captured_id(screen, 0), 9);
}

TEST_F(ScreenTest, MissingMonitorsAreReportedWithTheIndexAskedFor) {
    world->monitors = {monitor(1), monitor(2), monitor(3)};
    auto screen = make();
    ASSERT_TRUE(screen.monitors().has_value());

    world->monitors = {monitor(1), monitor(2)};
    // Index 2 stands for id 3, which is no longer listed.
    EXPECT_EQ(screen.capture(2).error(), CaptureError::no_monitor(2));
    EXPECT_EQ(screen.geometry(2).error(), CaptureError::no_monitor(2));
    // Index 3 was past the end of the last listing, so it has no id to look for.
    EXPECT_EQ(screen.capture(3).error(), CaptureError::no_monitor(3));
    EXPECT_EQ(captured_id(screen, 0), 1);

    world->monitors.clear();
    // With nothing listed at all the error names monitor 0, although index 1 was asked for.
    EXPECT_EQ(screen.capture(1).error(), CaptureError::no_monitor(0));
    EXPECT_EQ(screen.monitors().error(), CaptureError::no_monitor(0));
    // A failed listing leaves the indexes alone.
    EXPECT_EQ(screen.ids(), (std::vector<std::uint32_t>{1, 2, 3}));
}

// The World starts without monitors, so an empty but successful listing is what creation meets
// here.
TEST_F(ScreenTest, CreationNeedsAMonitor) {
    auto screen = SystemScreen::create(std::make_unique<FakePlatform>(world));
    ASSERT_FALSE(screen.has_value());
    EXPECT_EQ(screen.error(), CaptureError::no_monitor(0));
}

TEST_F(ScreenTest, PlatformFailuresBecomeSystemErrorsWithTheirText) {
    world->monitors = {monitor(1)};
    auto screen = make();

    world->capture_error = "copy refused";
    EXPECT_EQ(screen.capture(0).error(), CaptureError::system("copy refused"));

    // capture_error is still set, yet the capture below reports the listing's text: with no change
    // count the screen lists again first and never gets as far as the picture.
    world->listing_error = "display gone";
    EXPECT_EQ(screen.capture(0).error(), CaptureError::system("display gone"));
    EXPECT_EQ(screen.geometry(0).error(), CaptureError::system("display gone"));
    EXPECT_EQ(screen.monitors().error(), CaptureError::system("display gone"));
    EXPECT_EQ(SystemScreen::create(std::make_unique<FakePlatform>(world)).error(),
              CaptureError::system("display gone"));
}

// Captures list the monitors again only when the platform cannot tell whether the layout changed,
// or says it did; the picture always comes from the monitor's current place.
TEST_F(ScreenTest, CapturesListAgainOnlyAfterALayoutChange) {
    const struct Case {
        const char* what;
        std::optional<std::uint64_t> changes;
        // Listings expected during three captures of an unchanged layout.
        int listings_for_three;
    } cases[] = {
        {"platform that cannot tell", std::nullopt, 3},
        {"platform that counts changes", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world->monitors = {monitor(1), monitor(2)};
        world->changes = c.changes;
        auto screen = make();
        ASSERT_TRUE(screen.monitors().has_value());
        // One capture goes ahead of the count, so anything the first capture has to settle is not
        // charged to the three that follow.
        ASSERT_TRUE(screen.capture(0).has_value());
        const int before = world->listings;
        Image kept;
        // Index 1 stands for monitor 2.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(screen.capture_into(1, kept).has_value());
        EXPECT_EQ(world->listings - before, c.listings_for_three);

        // Monitor 2 moves to x = 700 and monitor 1 goes away.
        world->monitors = {monitor(2)};
        world->monitors[0].x = 700;
        // A counting platform has to announce the move, here from 0 to 1; the other one has no
        // count to raise and is listed again anyway.
        if (world->changes) ++*world->changes;
        ASSERT_TRUE(screen.capture_into(1, kept).has_value());
        // The second byte is x / 100, so 700 gives 7; a handle from before the move would give 2.
        // Index 1 also still reaches monitor 2, though it is now the only one listed.
        EXPECT_EQ(kept.pixels[1], 7);
        EXPECT_EQ(screen.capture(0).error(), CaptureError::no_monitor(0));
    }
}

// A layout change that lands while the picture is taken makes the capture look the monitor up
// again and take it anew, whichever way the picture is asked for.
TEST_F(ScreenTest, LayoutChangeDuringACaptureTakesThePictureAgain) {
    const struct Case {
        const char* what;
        std::function<void(World&)> change;
        std::optional<CaptureError> error;
        std::uint8_t place;
    } cases[] = {
        {"the monitor moved",
         [](World& w) {
             // The picture under way comes from a handle that still says x = 200 and would carry
             // 2; only a retake after a new lookup carries 9.
             w.monitors[1].x = 900;
             ++*w.changes;
         },
         std::nullopt, 9},
        {"the monitor went away",
         [](World& w) {
             // Takes monitor 2 off the list. The picture under way would still succeed, but the
             // repeated lookup finds no monitor for index 1.
             w.monitors.pop_back();
             ++*w.changes;
         },
         CaptureError::no_monitor(1), 0},
        {"the first picture failed as the monitor moved",
         [](World& w) {
             w.monitors[1].x = 500;
             ++*w.changes;
             // Set inside the hook, this error fails the very capture that is running. The
             // successor hook clears it at the start of the retake, which then succeeds at x = 500
             // with 5. A capture that gave up on the first error would report bad match instead.
             w.capture_error = "bad match";
             w.during_capture = [](World& again) { again.capture_error.reset(); };
         },
         std::nullopt, 5},
    };
    // Runs each case through both entry points: capture_into for a whole picture and
    // capture_changes for a picture with its damage.
    for (const bool changes_only : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (changes_only ? ", changes" : ", whole"));
            // The primary monitor 1 comes first in the World and in the screen's order alike, so
            // index 1 and monitors[1] both mean monitor 2.
            world->monitors = {monitor(1, true), monitor(2)};
            // The changes above increment this count, so it must hold a value; it is also what
            // lets the screen notice them.
            world->changes = 0;
            world->capture_error.reset();
            auto screen = make();
            ASSERT_TRUE(screen.monitors().has_value());
            // Installed after the listing, so that it strikes in the capture below with the lookup
            // already done.
            world->during_capture = c.change;
            KeptImage kept;
            std::optional<CaptureError> error;
            if (changes_only) {
                auto damage = screen.capture_changes(1, kept, {});
                if (damage) {
                    // Nothing was kept before this capture, so the picture has to count as wholly
                    // new.
                    EXPECT_TRUE(damage->everything);
                } else {
                    error = damage.error();
                }
            } else if (auto captured = screen.capture_into(1, kept.own()); !captured) {
                error = captured.error();
            }
            // Compares both ways: an expected error must appear, and a case without one must have
            // succeeded.
            EXPECT_EQ(error, c.error);
            if (!c.error) {
                const auto pixels = kept.view().pixels;
                ASSERT_EQ(pixels.size(), 4U);
                // Still monitor 2, now at the place the change gave it.
                EXPECT_EQ(pixels[0], 2);
                EXPECT_EQ(pixels[1], c.place);
            }
        }
    }
}

}  // namespace
}  // namespace capture::system
