// Small RAII and error helpers over libxcb, shared by the X11 screen source and the X11 input
// sink.
//
// A `Connection` owns one connection to the X server and closes it when dropped; a `Reply` owns
// one reply that libxcb allocated. Errors come back as the texts the callers hand on unchanged.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

namespace capture::x11 {

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// An open display and its default screen.
struct Display {
    Connection connection;
    xcb_screen_t* screen = nullptr;
};

// Opens the display that DISPLAY names.
std::expected<Display, std::string> open_display();

// "X server error BadMatch on request 73.0" and the like.
std::string error_text(const xcb_generic_error_t& error);
// Why a connection failed or broke.
std::string connection_error_text(xcb_connection_t* connection);

// Waits for the reply of a request: the reply, or the text of the X error or of the broken
// connection.
template <class R, class Cookie>
std::expected<Reply<R>, std::string> wait(xcb_connection_t* connection,
                                          R* (*reply)(xcb_connection_t*, Cookie,
                                                      xcb_generic_error_t**),
                                          Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<R> result(reply(connection, cookie, &error));
    if (result) return result;
    if (error != nullptr) {
        const Reply<xcb_generic_error_t> owned(error);
        return std::unexpected(error_text(*owned));
    }
    return std::unexpected(connection_error_text(connection));
}

// Waits for the outcome of a checked request without a reply.
std::expected<void, std::string> check(xcb_connection_t* connection, xcb_void_cookie_t cookie);

// Frees the events the connection has read while waiting for replies. The server sends some to
// every client whether it asked or not (a notice of each keyboard mapping change), and libxcb
// keeps each one until it is taken, so a connection that never takes events calls this after its
// work.
void discard_events(xcb_connection_t* connection);

}  // namespace capture::x11
