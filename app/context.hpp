// The application context: the one constant value the shell starts with.
// It holds the configuration (identity, the one window, the page's
// content-security policy, packaging values), the page files with their
// policy hashes, the default window icon, the package details, the page
// permission table and the page scripts the window layer injects.
//
// velto_remote::main::inner builds it once, on the start-up thread, before the
// event loop; it is then moved whole into the window layer and never changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/acl.hpp"
#include "app/pages.hpp"
#include "shell/config.hpp"

namespace velto_remote {

// How the title bar is drawn on systems whose window builder reads it.
enum class TitleBarStyle {
    Visible,      // the ordinary title bar
    Transparent,  // a transparent title bar over the content
    Overlay,      // the content reaches under the title bar
};

// "transparent" and "overlay" in any letter case select those styles; any other text Visible.
TitleBarStyle parse_title_bar_style(std::string_view text);

// One window of the configuration, by configuration key. Unset optionals keep
// the window layer's or the web view's defaults.
struct WindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title = "velto Remote";
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    std::optional<std::string> theme;
    std::optional<std::string> background_color;
    std::optional<bool> prevent_overflow;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool javascript_disabled = false;
    bool use_https_scheme = false;
    bool browser_extensions_enabled = false;
    std::optional<bool> devtools;
    std::optional<bool> background_throttling;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> data_directory;
    std::optional<std::string> additional_browser_args;
    bool hidden_title = false;                               // not read on Linux
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;  // not read on Linux
    bool accept_first_mouse = false;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
};

// The window layer's scheme for reading local files.
struct AssetProtocol {
    bool enabled = false;
    std::vector<std::string> scope;
};

// How the page reaches the bridge.
enum class PagePattern {
    Plain,  // directly, without an isolation frame
};

struct SecuritySettings {
    std::optional<std::string> csp;          // the page's policy
    std::optional<std::string> dev_csp;      // policy of development builds
    bool freeze_prototype = false;           // inject a script that freezes object prototypes
    bool csp_modification_disabled = false;  // false: served pages get the hash sources added
    AssetProtocol asset_protocol;
    PagePattern pattern = PagePattern::Plain;
    std::vector<nlohmann::json> capabilities;                   // inline capability entries
    std::optional<std::map<std::string, std::string>> headers;  // extra response headers
};

struct ShellConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool global_page_api = false;  // inject the page-API script
    bool gtk_app_id = false;       // register the GTK application under the identifier
    std::string page_dir;          // directory the build embeds the page files from
    std::vector<std::string> bundle_icons;
    std::map<std::string, nlohmann::json> plugin_settings;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build metadata, empty when none
    bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nullopt when the text is not a version.
std::optional<SemanticVersion> parse_version(std::string_view text);

struct PackageDetails {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// An RGBA raster stored in the program, referenced in place.
struct IconImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ShellContext {
    ShellConfig config;
    std::shared_ptr<const PageFiles> page_files;
    std::optional<IconImage> default_window_icon;
    std::optional<std::span<const std::uint8_t>> app_icon;
    PackageDetails package;
    std::shared_ptr<const acl::PageCommandTable> permissions;
    std::optional<std::vector<std::string_view>> page_scripts;
};

// The page's content-security policy before the window layer adds its hash sources.
std::string page_policy();

namespace main {
// Builds the application context from the page-file table. Cannot fail.
ShellContext inner(PageFileTable table);
}  // namespace main

// What the window layer is started with, taken from the context's one window.
shell::Context to_shell_context(ShellContext context);

}  // namespace velto_remote
