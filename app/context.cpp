/*
 * Builds the constant start-up context and turns it into the smaller form the window layer takes.
 * The inner function fills the configuration, package details, icon, permission table and page
 * scripts around the page-file table it is given, and to_shell_context then copies out the parts
 * the shell uses. The version text passes through a small strict parser on the way, and the title
 * bar style through a lenient one that falls back to a default. Page files and the permission
 * table are held by shared pointers to const, so both forms of the context refer to the same
 * objects.
 */
#include "app/context.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "app/logo.hpp"
#include "shell/scripts.hpp"

namespace velto_remote {
namespace {

constexpr std::uint32_t kIconSize = logo::kWindowIconSize;
constexpr auto kIcon = logo::window_icon();

// Reads one numeric version part. A leading zero is refused unless the text is "0" itself, so "0"
// gives 0 and "01" gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An overflow of 64 bits sets the error, while a stop before the end means a foreign
    // character: "3.4" stops at the dot and is refused. Signs are refused too, since from_chars
    // takes none for an unsigned type.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Checks a dot-separated list in which each part is non-empty and made of letters, digits and
// hyphens.
bool identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing dot is caught: for "a." the second
    // round starts at 2, finds an empty part and refuses. For "a" the next start is 2, past the
    // size of 1, and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
                // The cast matters because isalnum is undefined for negative values, which a plain
                // char may hold for bytes above 127.
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
            })) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

TitleBarStyle parse_title_bar_style(std::string_view text) {
    const std::string style = lower(text);
    if (style == "transparent") return TitleBarStyle::Transparent;
    if (style == "overlay") return TitleBarStyle::Overlay;
    // Unknown text is not reported, so a misspelt style silently gives the ordinary title bar.
    return TitleBarStyle::Visible;
}

std::optional<SemanticVersion> parse_version(std::string_view text) {
    SemanticVersion version;
    // The build part is cut off before the hyphen is looked for, because it may contain hyphens
    // itself: "1.2.3+a-b" has build "a-b" and no pre-release part. A plus or hyphen with nothing
    // after it refuses the text.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!identifiers(version.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (!identifiers(version.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = number(text.substr(0, first));
    const auto minor = number(text.substr(first + 1, second - first - 1));
    const auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string page_policy() {
    // The origin follows the ipc source after a space, which makes it a second source of
    // connect-src; a new directive would need a semicolon first.
    return "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
           "connect-src ipc: " +
           std::string(shell::kOrigin);
}

namespace main {

ShellContext inner(PageFileTable table) {
    const std::string product = "velto Remote";
    const std::string version = "0.1.0";
    const std::string identifier = "com.dorvik.velto.remote";

    WindowSettings window;
    window.label = "main";
    window.create = true;
    window.url = "index.html";
    window.title = product;
    window.width = 1040;
    window.height = 680;
    window.min_width = 820;
    window.min_height = 540;
    window.hidden_title = true;
    window.title_bar_style = parse_title_bar_style("overlay");

    SecuritySettings security;
    security.csp = page_policy();

    ShellConfig config;
    config.product_name = product;
    config.version = version;
    config.identifier = identifier;
    config.windows = {std::move(window)};
    config.security = std::move(security);
    config.global_page_api = true;
    config.gtk_app_id = false;
    config.page_dir = "../ui";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};

    auto pages = std::make_shared<const PageFiles>(std::move(table));

    const auto parsed = parse_version(version);
    // Reached only if the literal above is edited into something parse_version refuses; "0.1.0"
    // gives 0, 1 and 0.
    if (!parsed) {
        throw std::logic_error("the built-in version is not a semantic version");
    }
    PackageDetails package{product, *parsed, "", "velto Remote desktop app", "veltoremote-app"};

    auto permissions =
        std::make_shared<const acl::PageCommandTable>(acl::build_page_command_table());

    ShellContext context;
    context.config = std::move(config);
    context.package = std::move(package);
    context.app_icon = std::nullopt;
    // IconImage refers to the pixels without owning them, which works because kIcon lives as long
    // as the program. The one size serves as both width and height.
    context.default_window_icon = IconImage{kIcon, kIconSize, kIconSize};
    context.permissions = std::move(permissions);
    context.page_files = std::move(pages);
    context.page_scripts = std::vector<std::string_view>{shell::page_api_script()};
    return context;
}

}  // namespace main

shell::Context to_shell_context(ShellContext context) {
    shell::Context out;
    out.identifier = context.config.identifier;
    // Only the first window is carried over, and with an empty list the shell's own window
    // defaults stay. A setting reaches the shell only if it is copied here; title_bar_style and
    // create, for instance, are not.
    if (!context.config.windows.empty()) {
        const WindowSettings& w = context.config.windows.front();
        shell::WindowConfig& window = out.window;
        window.label = w.label;
        window.url = w.url;
        window.title = w.title;
        window.width = static_cast<int>(w.width);
        window.height = static_cast<int>(w.height);
        // Drops the fraction and keeps an unset limit unset, so 820.0 becomes 820 and a missing
        // maximum does not turn into 0.
        const auto whole = [](const std::optional<double>& v) {
            return v ? std::optional(static_cast<int>(*v)) : std::nullopt;
        };
        window.min_width = whole(w.min_width);
        window.min_height = whole(w.min_height);
        window.max_width = whole(w.max_width);
        window.max_height = whole(w.max_height);
        window.center = w.center;
        window.resizable = w.resizable;
        window.decorations = w.decorations;
        window.fullscreen = w.fullscreen;
        window.maximized = w.maximized;
        window.visible = w.visible;
        window.focus = w.focus;
    }
    out.csp = context.config.security.csp;
    out.pages = context.page_files;
    if (context.default_window_icon) {
        out.icon =
            shell::Icon{context.default_window_icon->rgba, context.default_window_icon->width,
                        context.default_window_icon->height};
    }
    // Both the switch and the list are needed; turning global_page_api off keeps the scripts out
    // even when the context holds them.
    if (context.config.global_page_api && context.page_scripts) {
        out.page_scripts = *context.page_scripts;
    }
    if (context.permissions) {
        out.permissions = acl::permission_check(context.permissions);
    }
    return out;
}

}  // namespace velto_remote
