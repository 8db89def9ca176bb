/*
 * Opens the display with its default screen, and turns libxcb's two kinds of failure, an error
 * answering one request and a broken connection, into text. A missing answer alone doesn't tell
 * which occurred, so callers look for a request error first and then ask the connection.
 */
#include "capture/x11.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace capture::x11 {

namespace {

// The core protocol's error names, by error code.
constexpr std::array<std::string_view, 18> core_errors = {
    "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
};

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

std::string error_text(const xcb_generic_error_t& error) {
    // The table covers codes 0 to 17. Extensions number their errors above these, so a code such
    // as 130 is given as a number.
    const std::string name = error.error_code < core_errors.size()
                                 ? std::string(core_errors[error.error_code])
                                 : fmt::format("error {}", error.error_code);
    return fmt::format("X server error {} on request {}.{}", name, error.major_code,
                       error.minor_code);
}

std::string connection_error_text(xcb_connection_t* connection) {
    switch (xcb_connection_has_error(connection)) {
        // The connection still works, yet the caller got neither a reply nor an error.
        case 0:
            return "the X server sent no reply";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "the X server lacks a needed extension";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory talking to the X server";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "a request to the X server was too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return fmt::format("cannot parse the display name \"{}\"", display_name());
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return fmt::format("the display \"{}\" has no such screen", display_name());
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "passing a file to the X server failed";
        default:
            return "the connection to the X server broke";
    }
}

std::expected<Display, std::string> open_display() {
    int screen_number = 0;
    // xcb_connect returns an object even on failure, never null, and it must be disconnected as
    // well; the owner does that on each return.
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get()) != 0) {
        const int code = xcb_connection_has_error(connection.get());
        if (code == XCB_CONN_ERROR) {
            return std::unexpected(fmt::format("cannot open the display \"{}\"", display_name()));
        }
        return std::unexpected(connection_error_text(connection.get()));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // For ":0.1" the screen number is 1, so this steps once. With a single screen that takes `rem`
    // from 1 to 0, which the next check reports.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        return std::unexpected(
            fmt::format("the display \"{}\" has no such screen", display_name()));
    }
    // The screen points into setup data that the connection owns, so it is valid only as long as
    // the connection is. Moving the owner leaves it in place.
    return Display{std::move(connection), it.data};
}

std::expected<void, std::string> check(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    // The cookie must come from a checked request; errors of unchecked ones arrive as events
    // instead. Null means success or a broken connection, hence the second test below.
    const Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    if (error) return std::unexpected(error_text(*error));
    if (xcb_connection_has_error(connection) != 0) {
        return std::unexpected(connection_error_text(connection));
    }
    return {};
}

// Takes only events already in libxcb's queue, without reading the socket, so it cannot block.
// Each event is the caller's to free.
void discard_events(xcb_connection_t* connection) {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection)) std::free(event);
}

}  // namespace capture::x11
