/*
 * Drives programs on an X display over XCB: it finds a window by process, reads its properties and
 * pixels, and sends it pointer and key input. The methods of X share one connection and the root
 * window of the first screen, so ok() should be checked before the others are used. Questions to
 * the server wait for their reply, while public calls that just send something flush it at once.
 * Pixels travel as tightly packed RGB bytes from rgb to count_colour and save_png.
 */
#include "tests/shell/desktop.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velto_test {

using namespace std::chrono_literals;

// A null name means the display in the DISPLAY variable. xcb_connect returns a connection object
// even on failure, so the error state is asked for before the setup data, which a failed
// connection does not have.
X::X() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_) == 0) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
}

X::X(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) == 0) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
}

X::~X() {
    // Also needed for a connection that failed, since xcb_connect allocated an object for it too.
    xcb_disconnect(c_);
}

// Asks for the current state, so it also turns false when the connection breaks later on.
bool X::ok() const {
    return xcb_connection_has_error(c_) == 0;
}

// The 0 in the request makes the server create an atom it does not know yet, so a name no program
// has used still gets a valid one. XCB_NONE is left for a failed request.
xcb_atom_t X::atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : XCB_NONE;
    free(reply);
    return a;
}

// Returns the 32-bit values of a property. It is empty when the property is absent, has another
// type or another format, so callers check the size before indexing.
std::vector<std::uint32_t> X::cardinals(xcb_window_t w, const char* name, xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom(name), type, 0, 1 << 20), nullptr);
    std::vector<std::uint32_t> values;
    if (reply != nullptr && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        // The length is in bytes: three values report 12, which gives 3 again after the division.
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return values;
}

// The limit of 4096 counts units of four bytes, so up to 16384 bytes are read. An absent property
// gives an empty string.
std::string X::text(xcb_window_t w, const char* name, const char* type) {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom(name), atom(type), 0, 4096), nullptr);
    std::string value;
    if (reply != nullptr) {
        value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    free(reply);
    return value;
}

std::string X::title(xcb_window_t w) {
    return text(w, "_NET_WM_NAME", "UTF8_STRING");
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X::min_size(xcb_window_t w) {
    // WM_NORMAL_HINTS: flags (16: minimum size set), 4 obsolete fields, then the minimum.
    const auto hints = cardinals(w, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS);
    // Seven values are needed because index 6 is read below; a window without hints yields none
    // and ends here too.
    if (hints.size() < 7 || (hints[0] & 16u) == 0) {
        return std::nullopt;
    }
    return std::pair(hints[5], hints[6]);
}

// Polls until kPatience runs out, because a program just started needs time to create and map its
// window. XCB_NONE means that none appeared. It looks at direct children of the root, so a window
// placed inside a window manager's frame is not found.
xcb_window_t X::window_of(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        xcb_window_t found = XCB_NONE;
        for (int i = 0; i < count && found == XCB_NONE; ++i) {
            const auto owner = cardinals(children[i], "_NET_WM_PID", XCB_ATOM_CARDINAL);
            // A window without the property gives an empty list and is passed over.
            if (owner.size() != 1 || owner[0] != static_cast<std::uint32_t>(pid)) continue;
            // A process can own windows that are not shown, so the match must also be viewable.
            // The reply is null if the window vanished since the tree was read.
            auto* attributes = xcb_get_window_attributes_reply(
                c_, xcb_get_window_attributes(c_, children[i]), nullptr);
            if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                found = children[i];
            }
            free(attributes);
        }
        free(tree);
        if (found != XCB_NONE) return found;
        std::this_thread::sleep_for(50ms);
    }
    return XCB_NONE;
}

// A window's own geometry gives its position relative to its parent, so its corner (0, 0) is
// translated to root coordinates instead. The parts whose reply failed are 0.
X::Geometry X::geometry(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    auto* t =
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    Geometry result{t != nullptr ? t->dst_x : 0, t != nullptr ? t->dst_y : 0,
                    g != nullptr ? g->width : 0, g != nullptr ? g->height : 0};
    free(g);
    free(t);
    return result;
}

std::vector<std::uint8_t> X::rgb(xcb_window_t w, int width, int height) {
    return rgb(w, 0, 0, width, height);
}

// Reads an area given in window coordinates. The result is empty if the server refuses, for
// instance because the area reaches outside the window.
std::vector<std::uint8_t> X::rgb(xcb_window_t w, int x, int y, int width, int height) {
    auto* image = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    std::vector<std::uint8_t> pixels;
    if (image != nullptr) {
        const auto* bgrx = xcb_get_image_data(image);
        const std::size_t count = static_cast<std::size_t>(width) * height;
        pixels.resize(count * 3);
        for (std::size_t i = 0; i < count; ++i) {
            // The server's pixels take four bytes in the order blue, green, red, unused. For pixel
            // 1, red is read from byte 6 and stored at byte 3.
            pixels[i * 3 + 0] = bgrx[i * 4 + 2];
            pixels[i * 3 + 1] = bgrx[i * 4 + 1];
            pixels[i * 3 + 2] = bgrx[i * 4 + 0];
        }
    }
    free(image);
    return pixels;
}

// Takes at least one picture and returns the last one, even when done did not accept it before the
// deadline, so the caller still has to check the result. done may be given an empty vector if a
// picture failed.
std::vector<std::uint8_t> X::rgb_when(
    xcb_window_t w, int width, int height,
    const std::function<bool(const std::vector<std::uint8_t>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::uint8_t> pixels;
    do {
        std::this_thread::sleep_for(100ms);
        pixels = rgb(w, width, height);
    } while (!done(pixels) && std::chrono::steady_clock::now() < deadline);
    return pixels;
}

// Asks the program to close its window, the way a window manager does, instead of destroying it.
// The program can thus run its normal shutdown, and the window may still exist when this returns.
void X::close_window(xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
}

// The 0 after the event type makes the coordinates absolute on the root window rather than a
// movement from the current place.
void X::pointer(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_flush(c_);
}

// Gives (-1, -1) if the query fails.
std::pair<int, int> X::pointer_position() {
    auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const std::pair<int, int> at =
        reply != nullptr ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair{-1, -1};
    free(reply);
    return at;
}

void X::button(bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
}

// Sets the focus directly, without asking a window manager. The window must be viewable, or the
// server answers with an error and the focus stays where it was.
void X::focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c_);
}

std::optional<X::KeyCodes> X::codes_of(std::uint32_t keysym) {
    // The keysym of the left Shift key.
    constexpr std::uint32_t kShift = 0xffe1;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (map == nullptr) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    KeyCodes found;
    for (int k = 0; k < count; ++k) {
        for (int column = 0; column < std::min(per, 2); ++column) {
            // The table is flat, with a fixed number of columns for each key: column 0 is the
            // symbol without Shift, column 1 with it. On a usual layout 'A' is in column 1 of the
            // key that has 'a' in column 0, so shifted becomes true.
            const xcb_keysym_t sym = syms[k * per + column];
            // A code of 0 means not found yet, as X keycodes start at 8. The first match wins, so
            // a symbol present on several keys resolves to the lowest keycode.
            if (sym == keysym && found.code == 0) {
                found.code = first + k;
                found.shifted = column == 1;
            }
            if (sym == kShift && found.shift == 0) found.shift = first + k;
        }
    }
    free(map);
    // A symbol that needs Shift is of no use on a layout where no Shift key was found.
    if (found.code == 0 || (found.shifted && found.shift == 0)) return std::nullopt;
    return found;
}

// Queues the event without flushing, so that a caller can send a whole key stroke together.
void X::fake_key(std::uint8_t type, int keycode) {
    xcb_test_fake_input(c_, type, static_cast<std::uint8_t>(keycode), XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
}

bool X::key(std::uint32_t keysym) {
    const auto codes = codes_of(keysym);
    if (!codes) return false;
    // Shift goes down before the key and up after it, so that the program sees it held during the
    // stroke.
    if (codes->shifted) fake_key(XCB_KEY_PRESS, codes->shift);
    fake_key(XCB_KEY_PRESS, codes->code);
    fake_key(XCB_KEY_RELEASE, codes->code);
    if (codes->shifted) fake_key(XCB_KEY_RELEASE, codes->shift);
    xcb_flush(c_);
    return true;
}

// Presses or releases one key, so a caller that presses must release it later. Symbols that need
// Shift are refused, since Shift is not handled here.
bool X::key_state(std::uint32_t keysym, bool down) {
    const auto codes = codes_of(keysym);
    if (!codes || codes->shifted) return false;
    fake_key(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes->code);
    xcb_flush(c_);
    return true;
}

// Printable ASCII characters have the same number as their keysym, so the character is passed on
// directly. It stops at the first character it cannot type; those before it have already been
// sent.
bool X::type(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e || !key(static_cast<std::uint32_t>(c))) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t count_colour(const std::vector<std::uint8_t>& rgb, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b) {
    std::size_t n = 0;
    // Counts exact matches. The bound skips an incomplete pixel at the end and gives 0 for an
    // empty picture.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        n += rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b ? 1 : 0;
    }
    return n;
}

bool save_png(const std::vector<std::uint8_t>& rgb, int width, int height,
              const std::filesystem::path& path) {
    // The pixbuf uses the vector's memory without copying it, hence the null release function; rgb
    // must hold height rows of width * 3 bytes and stay alive until the unref below.
    GdkPixbuf* image = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                                height, width * 3, nullptr, nullptr);
    const bool saved = gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(image);
    return saved;
}

}  // namespace velto_test
