// The page permission table: its manifests and grants, and the check the
// window layer runs for every call from the page.
#include "app/acl.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "shell/scripts.hpp"

namespace {

using namespace velto_remote::acl;

// Built at the first use and shared by the tests, which just read it. The tests therefore must not
// rely on a freshly built table.
const PageCommandTable& table() {
    static const PageCommandTable built = build_page_command_table();
    return built;
}

TEST(Acl, ManifestsHaveTheirCommandsAndDefaultSets) {
    struct Expect {
        const char* manifest;
        std::size_t permissions;
        std::size_t defaults;
    };
    // The permission count is twice the number of commands, one allow and one deny each: core:app
    // has 32 for 16 commands, 8 of which are in its default set. The core manifest has no
    // permissions of its own; its nine default members are as many as the other manifests.
    const std::vector<Expect> expected = {
        {"core", 0, 9},           {"core:app", 32, 8},   {"core:event", 8, 4},
        {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
        {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
        {"core:window", 158, 28},
    };
    // The loop looks up just the expected names, so the size has to match first for an extra
    // manifest to be noticed.
    ASSERT_EQ(table().manifests.size(), expected.size());
    for (const Expect& e : expected) {
        const PermissionManifest& m = table().manifests.at(e.manifest);
        EXPECT_EQ(m.permissions.size(), e.permissions) << e.manifest;
        ASSERT_TRUE(m.default_set) << e.manifest;
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_EQ(m.default_set->members.size(), e.defaults) << e.manifest;
        EXPECT_TRUE(m.sets.empty());
        EXPECT_FALSE(m.scope_schema);
    }
    // The order of the members counts, not just their number.
    EXPECT_EQ(table().manifests.at("core").default_set->members.front(), "core:path:default");
    EXPECT_EQ(table().manifests.at("core:app").default_set->members[2], "allow-shell-version");
}

TEST(Acl, EveryCommandHasOneAllowAndOneDenyPermission) {
    for (const auto& [name, manifest] : table().manifests) {
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(permission.identifier, id);
            const std::string command = command_of_permission(id);
            if (id.starts_with("allow-")) {
                EXPECT_EQ(permission.allow_commands, std::vector<std::string>{command}) << id;
                EXPECT_TRUE(permission.deny_commands.empty()) << id;
                // substr(6) drops "allow-", so allow-emit-to asks for deny-emit-to in the same
                // manifest.
                EXPECT_TRUE(manifest.permissions.contains("deny-" + id.substr(6))) << id;
            } else {
                EXPECT_EQ(permission.deny_commands, std::vector<std::string>{command}) << id;
                EXPECT_TRUE(permission.allow_commands.empty()) << id;
            }
            // These members are optional, and one that is set at all, even to an empty value,
            // would fail here.
            EXPECT_FALSE(permission.description || permission.allow_scope ||
                         permission.deny_scope || permission.platforms || permission.version);
        }
    }
}

// The prefix goes and each remaining dash becomes an underscore, so deny-emit-to and allow-emit-to
// both name emit_to.
TEST(Acl, PermissionNamesMapToCommandNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"allow-set-fullscreen", "set_fullscreen"},
        {"deny-emit-to", "emit_to"},
        {"allow-set-as-windows-menu-for-nsapp", "set_as_windows_menu_for_nsapp"},
        {"allow-remove-at", "remove_at"},
    };
    for (const auto& [permission, command] : cases) {
        EXPECT_EQ(command_of_permission(permission), command);
    }
}

TEST(Acl, GrantsTheDefaultSetsPlusThreeWindowCommandsToMainOnly) {
    const auto& allowed = table().allowed;
    // The default sets hold 8+4+5+22+8+1+12+4+28 = 92 commands, and three window commands are
    // granted on top, which makes 95 entries. One of the three, is_fullscreen, is in the default
    // set already, so its key has two entries and there are 94 keys.
    EXPECT_EQ(allowed.size(), 94u);
    const std::size_t entries =
        std::accumulate(allowed.begin(), allowed.end(), std::size_t{0},
                        [](std::size_t n, const auto& kv) { return n + kv.second.size(); });
    EXPECT_EQ(entries, 95u);
    std::map<std::string, int> per_group;
    for (const auto& [key, list] : allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Skips the seven characters of "plugin:" and stops at the bar: "plugin:window|close"
        // counts towards window.
        ++per_group[key.substr(7, key.find('|') - 7)];
        for (const GrantedCommand& entry : list) {
            EXPECT_TRUE(std::holds_alternative<Local>(entry.context));
            ASSERT_EQ(entry.windows.size(), 1u);
            EXPECT_EQ(entry.windows[0].text(), "main");
            EXPECT_TRUE(entry.webviews.empty());
            EXPECT_FALSE(entry.scope_id);
        }
    }
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 30}}));
    // One entry comes from the window default set and one from the extra grant; they are kept side
    // by side, not merged.
    EXPECT_EQ(allowed.at("plugin:window|is_fullscreen").size(), 2u);
    EXPECT_TRUE(allowed.contains("plugin:app|shell_version"));
    EXPECT_TRUE(table().denied.empty());
    EXPECT_TRUE(table().command_scopes.empty());
    EXPECT_TRUE(table().global_scopes.empty());
    // With this off, a local call to a command outside the plugin groups passes without an entry,
    // as start_sharing does in the next test.
    EXPECT_FALSE(table().check_app_commands);
}

TEST(Acl, CheckPassesOnlyGrantedCallsFromTheLocalMainWindow) {
    struct Case {
        std::string command;
        std::string window;
        bool local;
        int passes;  // entries that let the call through; -1 for a refusal
    };
    // Window names match exactly, so "Main" and "main2" are refused. A command without the plugin
    // prefix passes with 0 entries from a local page, even an unknown one, and is refused from a
    // remote page. The open-channel command is the exception: it passes from another window and a
    // remote page too.
    const std::vector<Case> cases = {
        {"plugin:window|start_dragging", "main", true, 1},
        {"plugin:window|is_fullscreen", "main", true, 2},
        {"plugin:window|set_fullscreen", "main", true, 1},
        {"plugin:event|listen", "main", true, 1},
        {"plugin:event|unlisten", "main", true, 1},
        {"plugin:window|start_resize_dragging", "main", true, -1},
        {"plugin:window|close", "main", true, -1},
        {"plugin:app|exit", "main", true, -1},
        {"plugin:webview|create_webview_window", "main", true, -1},
        {"plugin:window|start_dragging", "Main", true, -1},
        {"plugin:window|start_dragging", "main2", true, -1},
        {"plugin:window|start_dragging", "main", false, -1},
        {"plugin:nosuchgroup|thing", "main", true, -1},
        {"start_sharing", "main", true, 0},
        {"start_sharing", "main", false, -1},
        {"no_such_command", "main", true, 0},
        {std::string(shell::kOpenChannelCommand), "main", true, 0},
        {std::string(shell::kOpenChannelCommand), "other", false, 0},
    };
    for (const Case& c : cases) {
        // The window's label serves as the webview's label as well, and the URL is chosen to agree
        // with the local flag.
        const auto result = check(table(), c.command,
                                  Caller{c.window, c.window, c.local,
                                         c.local ? "velto://localhost/" : "https://x.test/"});
        if (c.passes < 0) {
            ASSERT_FALSE(result) << c.command << " from " << c.window;
            // One wording for each kind of refusal: an unknown group, a wrong window and a remote
            // page read the same.
            EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
        } else {
            ASSERT_TRUE(result) << c.command << " from " << c.window << ": " << result.error();
            EXPECT_EQ(result->size(), static_cast<std::size_t>(c.passes)) << c.command;
        }
    }
}

TEST(Acl, PermissionHookReturnsTheRefusalText) {
    // The hook turns the result round for the window layer: a refusal becomes its text, and a call
    // that may go on becomes nullopt, whatever entries let it through.
    const auto hook =
        permission_check(std::make_shared<PageCommandTable>(build_page_command_table()));
    const shell::CallOrigin local{true, "velto://localhost/index.html"};
    EXPECT_EQ(hook("plugin:window|close", "main", "main", local),
              "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(hook("plugin:window|set_fullscreen", "main", "main", local), std::nullopt);
}

}  // namespace
