// The test desktop's X display is really up: it has XTEST and moves the
// pointer where a fake motion sends it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// XCB hands out replies and errors in malloc memory that the caller releases with free, not
// delete.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

TEST(XDisplay, AnswersXTestFakeMotion) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display: run under scripts/with-desktop";
    int screen_number = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, &screen_number), &xcb_disconnect);
    // xcb_connect returns a connection object even when it fails, so the error state has to be
    // asked for instead of comparing with null.
    ASSERT_EQ(xcb_connection_has_error(connection.get()), 0)
        << "cannot connect to " << std::getenv("DISPLAY");
    xcb_connection_t* c = connection.get();

    const ReplyPtr<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr), &std::free);
    ASSERT_NE(version, nullptr) << "the display has no XTEST extension";

    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen that the display name selects; for screen 0 the loop does not run and
    // the first root is used.
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&roots);
    }
    const xcb_screen_t* screen = roots.data;
    ASSERT_NE(screen, nullptr);
    // Coordinates start at 0, so on a screen 1280 wide the last column is 1279.
    const auto right = static_cast<std::int16_t>(screen->width_in_pixels - 1);
    const auto bottom = static_cast<std::int16_t>(screen->height_in_pixels - 1);

    // Each point differs from the one before, so a pointer that stayed put would be caught. The
    // second needs a screen of at least 1235 by 568.
    const std::vector<std::pair<std::int16_t, std::int16_t>> points = {
        {17, 23}, {1234, 567}, {right, bottom}, {0, 0}};
    for (const auto& [x, y] : points) {
        SCOPED_TRACE(testing::Message() << "motion to " << x << "," << y);
        // Detail 0 makes the motion absolute, counted from the given root window.
        const auto cookie = xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME,
                                                        screen->root, x, y, 0);
        // Waits until the server has handled the motion, so the query that follows sees its
        // effect.
        const ReplyPtr<xcb_generic_error_t> error(xcb_request_check(c, cookie), &std::free);
        ASSERT_EQ(error, nullptr) << "fake motion refused, error " << int(error->error_code);
        const ReplyPtr<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr), &std::free);
        ASSERT_NE(pointer, nullptr);
        EXPECT_EQ(pointer->root_x, x);
        EXPECT_EQ(pointer->root_y, y);
    }
}

}  // namespace
