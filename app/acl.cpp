/*
 * Builds the constant table of window-layer commands the page may call, then answers for each call
 * whether that table lets it through. The group list becomes one manifest per group plus a "core"
 * manifest that refers to them. The granted permissions are then followed through those manifests
 * and flattened into keys such as "plugin:path|join", so a check is a plain map lookup and never
 * walks the manifests. A check passes the calls that need no entry, then tries denials, then looks
 * for an allowing entry that fits the caller's origin and its window or web view label. The hook
 * at the end shares ownership of the finished table and reduces the answer to an optional refusal
 * text.
 */
#include "app/acl.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>

#include "shell/scripts.hpp"

namespace velto_remote::acl {
namespace {

// Holds views, not copies, so whatever fills it must outlive it; here that is string literals.
struct Group {
    // Bare name, without the "core:" that its manifest key carries or the "plugin:" that its
    // command keys carry.
    std::string_view name;
    // Spelled with underscores, as they appear in a call. Every default must be the dashed
    // "allow-" form of one of these: "get_by_id" pairs with "allow-get-by-id". A default without
    // its command would make the manifest lookup throw std::out_of_range while the table is built.
    std::vector<std::string_view> commands;
    // Members of the group's default set, in stored order (bare identifiers).
    std::vector<std::string_view> defaults;
};

// The window layer's nine command groups, in building order.
const std::vector<Group>& groups() {
    // A function-local static is built on the first call, so it does not depend on the
    // initialisation order of other translation units.
    static const std::vector<Group> all = {
        {"app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "supports_multiple_windows", kShellVersionCommand, "version"},
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
          "allow-supports-multiple-windows"}},
        {"event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"allow-new",
          "allow-append",
          "allow-prepend",
          "allow-insert",
          "allow-remove",
          "allow-remove-at",
          "allow-items",
          "allow-get",
          "allow-popup",
          "allow-create-default",
          "allow-set-as-app-menu",
          "allow-set-as-window-menu",
          "allow-text",
          "allow-set-text",
          "allow-is-enabled",
          "allow-set-enabled",
          "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp",
          "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked",
          "allow-set-checked",
          "allow-set-icon"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
          "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"resources", {"close"}, {"allow-close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template",
          "allow-set-show-menu-on-left-click"}},
        {"webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
          "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_fullscreen_on_monitor",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"allow-get-all-windows",    "allow-scale-factor",
          "allow-inner-position",     "allow-outer-position",
          "allow-inner-size",         "allow-outer-size",
          "allow-is-fullscreen",      "allow-is-minimized",
          "allow-is-maximized",       "allow-is-focused",
          "allow-is-decorated",       "allow-is-resizable",
          "allow-is-maximizable",     "allow-is-minimizable",
          "allow-is-closable",        "allow-is-visible",
          "allow-is-enabled",         "allow-title",
          "allow-current-monitor",    "allow-primary-monitor",
          "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position",    "allow-theme",
          "allow-is-always-on-top",   "allow-activity-name",
          "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    };
    return all;
}

// The grant: the core default set, and these three window permissions by themselves.
constexpr std::string_view kGrantedSet = "core:default";
// Unlike the group list this vector is initialised at namespace scope, so the table must not be
// built from another translation unit's static initialiser. "allow-is-fullscreen" is also in the
// window group's default set, so that command is granted twice.
const std::vector<std::string_view> kGrantedWindowPermissions = {
    "allow-start-dragging", "allow-set-fullscreen", "allow-is-fullscreen"};
// Turned into a glob when the entries are made; it has no wildcard characters, so it matches
// exactly this label.
constexpr std::string_view kGrantedWindow = "main";

// Turns a command name into the spelling used in permission identifiers: "set_icon" gives
// "set-icon". command_of_permission makes the reverse change.
std::string dashed(std::string_view command) {
    std::string text(command);
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// The identifier "default" is what collect_grants compares the last part of a reference with.
// Another name here would make "core:default" be looked up as a single permission, which the
// manifests do not have.
PermissionBundle bundle(std::vector<std::string> members) {
    return PermissionBundle{"default", "", std::move(members)};
}

// The commands a permission allows, through the manifest it lives in.
const std::vector<std::string>& allowed_commands(const PageCommandTable& table,
                                                 std::string_view manifest,
                                                 std::string_view permission) {
    // Both lookups use at(), so an unknown manifest or permission throws std::out_of_range instead
    // of quietly granting nothing.
    return table.manifests.at(std::string(manifest))
        .permissions.at(std::string(permission))
        .allow_commands;
}

// Adds one grant for every command that `member` (a reference inside
// `manifest`) allows, following default sets across manifests.
void collect_grants(const PageCommandTable& table, std::string_view manifest,
                    std::string_view member, std::map<std::string, int>& grants) {
    // The last colon splits the reference, because manifest names contain colons themselves:
    // "core:path:default" gives the manifest "core:path" and the name "default", while
    // "core:default" gives "core" and "default".
    if (const auto colon = member.rfind(':'); colon != std::string_view::npos) {
        const std::string_view target = member.substr(0, colon);
        const std::string_view name = member.substr(colon + 1);
        const PermissionManifest& other = table.manifests.at(std::string(target));
        // A default set is expanded member by member, each resolved against the manifest that owns
        // the set. From "core:default" this reaches "core:path:default", then the bare
        // "allow-join" inside "core:path". Sets must not refer back to each other, since nothing
        // here stops a cycle.
        if (other.default_set && name == other.default_set->identifier) {
            for (const std::string& inner : other.default_set->members) {
                collect_grants(table, target, inner, grants);
            }
        } else {
            // The name has no colon left, so this call goes straight to the bare-identifier case
            // below, now with the right manifest.
            collect_grants(table, target, name, grants);
        }
        return;
    }
    // Drops everything up to the first colon: "core:window" gives "window". A manifest name
    // without a colon is kept whole, since npos + 1 is 0.
    const std::string_view group = manifest.substr(manifest.find(':') + 1);
    // A "deny-" permission has no allowed commands, so a reference to one adds nothing here.
    for (const std::string& command : allowed_commands(table, manifest, member)) {
        // Counts rather than marks, so that a command reached by two routes later gets two
        // entries.
        ++grants[fmt::format("plugin:{}|{}", group, command)];
    }
}

// The two kinds of caller are kept apart: a Local entry never fits a remote page, and a Remote
// entry never fits the local page, even if its pattern would match that page's address.
bool context_matches(const CallerContext& context, const Caller& caller) {
    if (std::holds_alternative<Local>(context)) {
        return caller.local;
    }
    return !caller.local && std::get<Remote>(context).url.matches(caller.url);
}

// An empty list matches nothing; it does not stand for "any label".
bool any_matches(const std::vector<Pattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const Pattern& p) { return p.matches(label); });
}

}  // namespace

// The glob is stored as given and interpreted anew by each match.
Pattern::Pattern(std::string glob) : glob_(std::move(glob)) {}

bool Pattern::matches(std::string_view text) const {
    // fnmatch needs a terminated string, which a string_view does not promise, hence the copy.
    // With flags 0, "*" also matches "/" and a leading dot. An error result is nonzero too, so it
    // counts as no match.
    return fnmatch(glob_.c_str(), std::string(text).c_str(), 0) == 0;
}

std::string command_of_permission(std::string_view identifier) {
    for (std::string_view prefix : {std::string_view("allow-"), std::string_view("deny-")}) {
        if (identifier.starts_with(prefix)) {
            identifier.remove_prefix(prefix.size());
            // At most one prefix is dropped, so "allow-deny-x" becomes "deny_x". An identifier
            // with neither prefix only has its dashes changed.
            break;
        }
    }
    std::string command(identifier);
    std::replace(command.begin(), command.end(), '-', '_');
    return command;
}

// The order matters: all manifests must be in the table before the grants are collected, because
// collecting looks them up by name.
PageCommandTable build_page_command_table() {
    PageCommandTable table;
    // The core set reaches every group's default set, in its own stored order.
    std::vector<std::string> core_members = {
        "core:path:default",      "core:event:default", "core:window:default",
        "core:webview:default",   "core:app:default",   "core:image:default",
        "core:resources:default", "core:menu:default",  "core:tray:default"};
    PermissionManifest core;
    core.default_set = bundle(std::move(core_members));
    table.manifests.emplace("core", std::move(core));

    for (const Group& group : groups()) {
        PermissionManifest manifest;
        // Every command gets an allow and a deny permission, whether or not the default set uses
        // it. That lets "allow-start-dragging" be granted by itself although the window defaults
        // leave it out.
        for (std::string_view command : group.commands) {
            const std::string allow = "allow-" + dashed(command);
            const std::string deny = "deny-" + dashed(command);
            CommandPermission allows;
            allows.identifier = allow;
            allows.allow_commands = {std::string(command)};
            manifest.permissions.emplace(allow, std::move(allows));
            CommandPermission denies;
            denies.identifier = deny;
            denies.deny_commands = {std::string(command)};
            manifest.permissions.emplace(deny, std::move(denies));
        }
        manifest.default_set =
            bundle(std::vector<std::string>(group.defaults.begin(), group.defaults.end()));
        table.manifests.emplace(fmt::format("core:{}", group.name), std::move(manifest));
    }

    std::map<std::string, int> grants;
    collect_grants(table, "core", std::string(kGrantedSet), grants);
    for (std::string_view permission : kGrantedWindowPermissions) {
        collect_grants(table, "core:window", permission, grants);
    }
    // One entry is made per route to the command: "plugin:window|is_fullscreen" gets two,
    // "plugin:window|set_fullscreen" one. A check that passes returns all the matching ones.
    for (const auto& [key, count] : grants) {
        std::vector<GrantedCommand> entries;
        for (int i = 0; i < count; ++i) {
            // The entry fits the local page only. Its web view list stays empty, so the window
            // label alone decides whether it matches.
            GrantedCommand entry{Local{}, {}, {}, std::nullopt};
            entry.windows.emplace_back(std::string(kGrantedWindow));
            entries.push_back(std::move(entry));
        }
        table.allowed.emplace(key, std::move(entries));
    }
    // With this off, the local page may call any command that lacks the "plugin:" prefix. A remote
    // page still needs an entry, and the grants above create none for such commands.
    table.check_app_commands = false;
    return table;
}

// The returned pointers refer to entries inside the table, so they are valid only while it lives
// unchanged. Success must be read from the expected itself, not from the vector's size, because
// calls that skip the lookup succeed with an empty vector.
std::expected<std::vector<const GrantedCommand*>, std::string> check(const PageCommandTable& table,
                                                                     std::string_view command,
                                                                     const Caller& caller) {
    // Tested before everything else, so it passes for local and remote callers alike and no denial
    // can stop it.
    if (command == shell::kOpenChannelCommand) {
        return std::vector<const GrantedCommand*>{};
    }
    const auto refusal = [&] {
        return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
    };
    const bool layer_command = command.starts_with("plugin:");
    if (!layer_command && caller.local && !table.check_app_commands) {
        return std::vector<const GrantedCommand*>{};
    }
    const std::string key(command);
    // Denials come first, so a matching one wins over any grant. Only the origin is compared; the
    // window and web view labels of a denying entry play no part.
    if (const auto denied = table.denied.find(key); denied != table.denied.end()) {
        for (const GrantedCommand& entry : denied->second) {
            if (context_matches(entry.context, caller)) {
                return refusal();
            }
        }
    }
    const auto allowed = table.allowed.find(key);
    if (allowed == table.allowed.end()) {
        return refusal();
    }
    std::vector<const GrantedCommand*> passed;
    for (const GrantedCommand& entry : allowed->second) {
        // The origin must fit, and then either label is enough: a match on the web view or on the
        // window lets the entry through.
        if (context_matches(entry.context, caller) &&
            (any_matches(entry.webviews, caller.webview) ||
             any_matches(entry.windows, caller.window))) {
            passed.push_back(&entry);
        }
    }
    // A known command called from the wrong window or origin gets the same text as an unknown one.
    if (passed.empty()) {
        return refusal();
    }
    return passed;
}

// The hook keeps the table alive through its shared pointer, so it may outlive the caller's own
// reference.
shell::PermissionCheck permission_check(std::shared_ptr<const PageCommandTable> table) {
    return [table = std::move(table)](
               std::string_view command, std::string_view window, std::string_view webview,
               const shell::CallOrigin& origin) -> std::optional<std::string> {
        const auto result =
            check(*table, command, Caller{window, webview, origin.local, origin.url});
        // The sense is inverted here: nullopt lets the call through and a string is the refusal.
        // The matched entries are dropped.
        return result ? std::nullopt : std::optional(result.error());
    };
}

}  // namespace velto_remote::acl
