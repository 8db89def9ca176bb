// The application context: its constant values and what the window layer is
// started with.
#include "app/context.hpp"

#include <gtest/gtest.h>

#include "shell/scripts.hpp"

namespace {

using namespace velto_remote;

// Builds the context on the first call and hands the same const object to later callers, so the
// tests that use it compare against one shared value and cannot change it for each other. Being a
// static local, it outlives the tests, which keeps references taken into it, such as `config` and
// `w`, valid.
const ShellContext& context() {
    static const ShellContext built = main::inner(embedded_page_files());
    return built;
}

TEST(Context, IdentityAndPackage) {
    const ShellConfig& config = context().config;
    EXPECT_EQ(config.product_name, "velto Remote");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.identifier, "com.dorvik.velto.remote");
    EXPECT_TRUE(config.global_page_api);
    EXPECT_FALSE(config.gtk_app_id);
    EXPECT_EQ(config.page_dir, "../ui");
    EXPECT_EQ(config.bundle_icons.size(), 5u);
    EXPECT_TRUE(config.plugin_settings.empty());

    const PackageDetails& package = context().package;
    EXPECT_EQ(package.name, "velto Remote");
    // The two empty strings are the pre-release and build parts, so 0.1.0 has to yield its three
    // numbers and nothing else.
    EXPECT_EQ(package.version, (SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "velto Remote desktop app");
    EXPECT_EQ(package.package_name, "veltoremote-app");
    EXPECT_FALSE(context().app_icon);
}

TEST(Context, OneMainWindow) {
    // This has to be an ASSERT: with an empty list the test must stop before windows[0] is read.
    ASSERT_EQ(context().config.windows.size(), 1u);
    const WindowSettings& w = context().config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "velto Remote");
    EXPECT_EQ(w.width, 1040);
    EXPECT_EQ(w.height, 680);
    EXPECT_EQ(w.min_width, 820);
    EXPECT_EQ(w.min_height, 540);
    // One set value among the four is enough to fail this line, and the failure does not say which
    // one.
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top);
    EXPECT_TRUE(w.create && w.resizable && w.decorations && w.visible && w.focus && w.shadow);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_TRUE(w.hidden_title);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
}

TEST(Context, PolicyAllowsOnlyThePageAndTheBridge) {
    const SecuritySettings& security = context().config.security;
    // The two literals join into one string and the comparison is exact, so the space ending the
    // first piece counts, as does the order of the directives.
    EXPECT_EQ(security.csp,
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
              "connect-src ipc: velto://localhost");
    EXPECT_FALSE(security.dev_csp);
    EXPECT_FALSE(security.freeze_prototype);
    EXPECT_FALSE(security.csp_modification_disabled);
    EXPECT_FALSE(security.asset_protocol.enabled);
    EXPECT_TRUE(security.capabilities.empty());
    EXPECT_FALSE(security.headers);
}

TEST(Context, IconScriptsAndPermissions) {
    ASSERT_TRUE(context().default_window_icon);
    const IconImage& icon = *context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // Four bytes per pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(icon.rgba.size(), 4096u);
    std::size_t opaque = 0;
    // Index 3 is the alpha byte of the first pixel, and steps of 4 visit 3, 7, up to 4095, one
    // sample for each of the 1024 pixels.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque += icon.rgba[i] == 0xff ? 1 : 0;
    EXPECT_GT(opaque, 50u);
    // Together with the lower bound this rules out both a nearly blank icon and a solid square,
    // without fixing the exact drawing.
    EXPECT_LT(opaque, 32u * 32u);

    ASSERT_TRUE(context().page_scripts);
    EXPECT_EQ(*context().page_scripts, std::vector<std::string_view>{shell::page_api_script()});
    ASSERT_TRUE(context().permissions);
    EXPECT_EQ(context().permissions->allowed.size(), 94u);
    ASSERT_TRUE(context().page_files);
    EXPECT_EQ(context().page_files->table().files.size(), 4u);
}

TEST(Context, WindowLayerGetsTheWindowPolicyAndHook) {
    // Converts a context built just for this call, so whatever the conversion takes out of it, the
    // shared one stays intact for the comparisons below.
    shell::Context out = to_shell_context(main::inner(embedded_page_files()));
    EXPECT_EQ(out.identifier, "com.dorvik.velto.remote");
    EXPECT_EQ(out.window.label, "main");
    EXPECT_EQ(out.window.url, "index.html");
    EXPECT_EQ(out.window.title, "velto Remote");
    EXPECT_EQ(out.window.width, 1040);
    EXPECT_EQ(out.window.min_height, 540);
    EXPECT_FALSE(out.window.max_width);
    EXPECT_EQ(out.csp, context().config.security.csp);
    ASSERT_TRUE(out.icon);
    // The two sides come from separately built contexts, so equal addresses mean that both point
    // at the same pixels; a copy would have an address of its own.
    EXPECT_EQ(out.icon->rgba.data(), context().default_window_icon->rgba.data())
        << "the icon is referenced in place";
    EXPECT_EQ(out.page_scripts, std::vector<std::string_view>{shell::page_api_script()});
    ASSERT_TRUE(out.permissions);
    // The hook answers a refused command with the text of the refusal, so this checks the wording
    // as well as the denial.
    EXPECT_EQ(out.permissions("plugin:window|close", "main", "main", {true, "velto://localhost/"}),
              "Command plugin:window|close not allowed by ACL");
    ASSERT_TRUE(out.pages);
    EXPECT_TRUE(out.pages->get("/index.html"));
}

TEST(Context, VersionsAndTitleBarStyles) {
    // The dash starts the pre-release part and the plus starts the build part; the dots after them
    // belong to those parts and do not split off further numbers.
    EXPECT_EQ(parse_version("1.22.333-rc.1+build.5"),
              (SemanticVersion{1, 22, 333, "rc.1", "build.5"}));
    // The entries cover missing parts, a letter for a number, a leading zero (01), an empty
    // pre-release after the dash, an empty middle number and an empty piece between the dots of
    // a..b.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "1.2.3+a..b"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
    EXPECT_EQ(parse_title_bar_style("OVERLAY"), TitleBarStyle::Overlay);
    EXPECT_EQ(parse_title_bar_style("Transparent"), TitleBarStyle::Transparent);
    EXPECT_EQ(parse_title_bar_style("visible"), TitleBarStyle::Visible);
    // An unknown name falls back to Visible instead of being reported, so a misspelt style goes
    // unnoticed.
    EXPECT_EQ(parse_title_bar_style("other"), TitleBarStyle::Visible);
}

}  // namespace
