// What the window layer is started with: the one window's settings, the page
// files it serves, the page's content-security policy, the window icon, the
// scripts it injects and the permission hook every page call passes.
//
// The application builds one Context before the event loop starts and moves it
// into Builder::run; from then on the window layer owns it, reads it only on
// the main thread (the permission hook and the page files are also only called
// there) and keeps it until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Settings of the window and its web view. Sizes are logical pixels of the
// inner (content) area.
struct WindowConfig {
    std::string label = "main";      // the window's name, passed to the permission hook
    std::string url = "index.html";  // page path loaded at start, relative to the page origin
    std::string title;               // window title
    int width = 800;                 // initial inner width
    int height = 600;                // initial inner height
    std::optional<int> min_width;    // minimum inner width; with min_height
    std::optional<int> min_height;   // minimum inner height; with min_width
    std::optional<int> max_width;    // maximum inner width; with max_height
    std::optional<int> max_height;   // maximum inner height; with max_width
    bool center = false;             // centre on the screen instead of letting the desktop place it
    bool resizable = true;           // the user may resize the window
    bool decorations = true;         // the desktop's title bar and frame
    bool fullscreen = false;         // open in full screen
    bool maximized = false;          // open maximized
    bool visible = true;             // show the window at once
    bool focus = true;               // take the focus when shown
};

// An RGBA raster, 4 bytes a pixel, rows packed top to bottom. The bytes are
// borrowed: they must outlive the window (the application keeps them static).
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One hash source of the page's content-security policy.
struct PolicyHash {
    // Which directive the source belongs to.
    enum class Kind {
        Script,  // goes into script-src
        Style,   // goes into style-src
    };
    Kind kind = Kind::Script;
    std::string source;  // "'sha256-" + 44 base64 characters + "'"
};

// The page files, served to the web view by path ("/index.html"). The
// application implements this over its embedded, compressed table; the window
// layer calls it on the main thread for every page request.
class PageFiles {
  public:
    virtual ~PageFiles() = default;
    // The plain bytes of the file at `path`, or nullopt when there is no such file.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    // The hash sources the policy of the page at `path` allows besides its base policy.
    virtual std::vector<PolicyHash> policy_hashes(std::string_view path) const = 0;
};

// Who is calling: the application's own page (local) or another address.
struct CallOrigin {
    bool local = false;  // the caller is the page served by this layer
    std::string url;     // the calling page's address
};

// Decides whether the page may make a call; returns the refusal text, which
// the page's promise is rejected with, or nullopt to let the call through.
// Arguments: the full command name as sent, the window label, the web view
// label and the caller's origin.
using PermissionCheck =
    std::function<std::optional<std::string>(std::string_view command, std::string_view window,
                                             std::string_view webview, const CallOrigin& origin)>;

struct Context {
    std::string identifier;                      // reverse-domain application identifier
    WindowConfig window;                         // the one window
    std::optional<std::string> csp;              // base policy; nullopt sends no policy header
    std::shared_ptr<const PageFiles> pages;      // page files served by path
    std::optional<Icon> icon;                    // default window icon
    std::vector<std::string_view> page_scripts;  // injected at document start after the bridge
    PermissionCheck permissions;                 // empty lets every call through
};

}  // namespace shell
