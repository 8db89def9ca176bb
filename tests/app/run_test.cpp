// The program itself on the test desktop: it opens its window with the page,
// logs nothing at the default filter, and closing the window ends it with status 0.
#include <gtest/gtest.h>

#include "tests/shell/desktop.hpp"

namespace {

using velto_test::X;

TEST(Program, OpensTheWindowWithThePageAndExitsZeroWhenClosed) {
    velto_test::ChildProcess program(VELTO_PROGRAM, {});
    X x;
    ASSERT_TRUE(x.ok());
    const xcb_window_t w = x.window_of(program.pid());
    ASSERT_NE(w, XCB_NONE) << program.errors();
    EXPECT_EQ(x.title(w), "velto Remote");
    EXPECT_EQ(x.min_size(w), std::pair(820u, 540u));
    const auto geometry = x.geometry(w);
    EXPECT_EQ(geometry.width, 1040);
    EXPECT_EQ(geometry.height, 680);
    const auto icon = x.cardinals(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL);
    ASSERT_GE(icon.size(), 2u);
    EXPECT_EQ(icon[0], 32u);

    // The page's side bar in its light-scheme colour shows once the page is painted.
    const auto brand = [](const std::vector<std::uint8_t>& rgb) {
        return velto_test::count_colour(rgb, 0xec, 0xec, 0xf2);
    };
    const auto pixels = x.rgb_when(w, geometry.width, geometry.height,
                                   [&](const auto& rgb) { return brand(rgb) > 10000u; });
    EXPECT_GT(brand(pixels), 10000u) << "the page is not shown";
    EXPECT_TRUE(velto_test::save_png(pixels, geometry.width, geometry.height,
                                     std::string(VELTO_TEST_OUTPUT_DIR) + "/velto-remote.png"));

    x.close_window(w);
    EXPECT_EQ(program.wait_exit(), 0) << program.errors();
    // Started normally (default filter), the program logs nothing.
    program.wait_line([](const std::string&) { return false; });
    EXPECT_EQ(program.lines(), std::vector<std::string>{});
}

}  // namespace
