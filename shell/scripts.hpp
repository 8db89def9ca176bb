// The page side of the window layer: the scripts it injects into every page
// at document start, and the names the page and the back end share.
//
// The bridge script is always injected; it gives the page its transport
// (`window.__veltoIpc`: command calls, binary channels, event delivery). The
// page-API script builds the public page bridge object `window.velto` on it:
//   velto.invoke(name, args)        -> Promise of the JSON result; rejects with the error value
//   velto.listen(event, handler)    -> Promise of an unlisten function; handler({event, id,
//   payload}) new velto.Channel(onmessage)    -> a binary channel; pass it as a command argument,
//                                      each message arrives as an ArrayBuffer
//   velto.window.setFullscreen(on), velto.window.isFullscreen(), velto.window.startDragging()
// and starts a window move when the primary button is pressed directly on an
// element carrying the drag-region attribute. The application lists it among
// the Context's page scripts. The texts are constants; their hash sources go
// into the page's content-security policy.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The URI scheme the page files are served from; registered as secure.
inline constexpr std::string_view kScheme = "velto";
// The page's origin; only a page from it receives channel messages.
inline constexpr std::string_view kOrigin = "velto://localhost";
// The attribute that marks an element as a drag strip.
inline constexpr std::string_view kDragRegionAttribute = "data-velto-drag-region";
// The function that the window's web-process extension puts on the main
// frame's window object, and only there: port(text, done) carries one call's
// JSON text to the window and calls done(reply text). Subframes have no port.
inline constexpr std::string_view kBridgePort = "__veltoPost";
// The user message that carries a call from the extension to the window;
// parameters and reply are one string each.
inline constexpr std::string_view kBridgeCall = "velto.bridge.call";

// Command names the window layer answers itself (after the permission hook).
// Opening a binary channel: gives a channel its token, under which the
// window's web-process extension hands its messages to the page.
inline constexpr std::string_view kOpenChannelCommand = "plugin:__velto|open_channel";
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kSetFullscreenCommand = "plugin:window|set_fullscreen";
inline constexpr std::string_view kIsFullscreenCommand = "plugin:window|is_fullscreen";
inline constexpr std::string_view kStartDraggingCommand = "plugin:window|start_dragging";

// The transport script, injected into every page before any other script.
std::string_view bridge_script();
// The public page bridge object, injected when the application lists it.
std::string_view page_api_script();

// Hash sources ("'sha256-…'") of the two scripts, for the page's policy.
std::string bridge_script_hash();
std::string page_api_script_hash();

}  // namespace shell
