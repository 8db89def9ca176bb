/*
 * Puts a window with the keyboard focus on the X display, collects the key and button events it
 * receives, and asks the server about the pointer, held keys and keymap. Events are read in one
 * place, events(), which empties the queue, so presses() also uses up releases, and
 * take_mapping_notices() uses up key and button events. The count of mapping notices is kept apart
 * and lasts until it is taken.
 */
#include "tests/input/x11_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace input::testing {

namespace x11 = capture::x11;

std::expected<Probe, std::string> Probe::open(std::int16_t x, std::int16_t y, std::uint16_t width,
                                              std::uint16_t height) {
    auto display = x11::open_display();
    if (!display) return std::unexpected(display.error());
    Probe probe(std::move(*display));
    xcb_connection_t* c = probe.connection();
    const xcb_screen_t* screen = probe.display_.screen;
    probe.window_ = xcb_generate_id(c);
    const std::uint32_t values[] = {
        1,  // override-redirect: placed exactly where asked
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE,
    };
    auto made = x11::check(c, xcb_create_window_checked(
                                  c, XCB_COPY_FROM_PARENT, probe.window_, screen->root, x, y, width,
                                  height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                  XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
    if (!made) return std::unexpected(made.error());
    // Mapping comes before focusing because the server refuses the focus to a window that is not
    // viewable.
    xcb_map_window(c, probe.window_);
    auto focused = x11::check(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                             probe.window_, XCB_CURRENT_TIME));
    if (!focused) return std::unexpected(focused.error());
    // Drops key and button events already queued, so a caller starts with none from the setup.
    probe.events();
    return probe;
}

// The server answers a connection's requests in order, so once this reply is here, earlier
// requests are handled and the events they caused are queued.
void Probe::sync() {
    xcb_connection_t* c = connection();
    const x11::Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

std::vector<SeenEvent> Probe::events() {
    sync();
    std::vector<SeenEvent> seen;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection())) {
        const x11::Reply<xcb_generic_event_t> event(raw);
        // The top bit marks an event sent by SendEvent; without the mask, 0x82 would not match key
        // press, 2.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
            type == XCB_BUTTON_RELEASE) {
            // Key and button events share one layout.
            const auto* input = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
            seen.push_back(SeenEvent{type, input->detail, input->state});
        } else if (type == XCB_MAPPING_NOTIFY) {
            const auto* notice = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
            // Modifier and pointer mapping changes arrive as the same event type and are not
            // counted.
            if (notice->request == XCB_MAPPING_KEYBOARD) ++mapping_notices_;
        }
    }
    return seen;
}

std::size_t Probe::take_mapping_notices() {
    (void)events();
    return std::exchange(mapping_notices_, 0);
}

std::vector<SeenEvent> Probe::presses() {
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : events()) {
        if (e.type == XCB_KEY_PRESS || e.type == XCB_BUTTON_PRESS) out.push_back(e);
    }
    return out;
}

PointerState Probe::pointer() {
    xcb_connection_t* c = connection();
    auto reply = x11::wait(c, xcb_query_pointer_reply, xcb_query_pointer(c, display_.screen->root));
    if (!reply) return {};
    return PointerState{(*reply)->root_x, (*reply)->root_y, (*reply)->mask};
}

std::set<xcb_keycode_t> Probe::keys_down() {
    xcb_connection_t* c = connection();
    auto reply = x11::wait(c, xcb_query_keymap_reply, xcb_query_keymap(c));
    std::set<xcb_keycode_t> down;
    if (!reply) return down;
    for (int code = 0; code < 256; ++code) {
        // One bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
        if (((*reply)->keys[code / 8] >> (code % 8)) & 1)
            down.insert(static_cast<xcb_keycode_t>(code));
    }
    return down;
}

std::vector<xcb_keysym_t> Probe::symbols(xcb_keycode_t code) {
    xcb_connection_t* c = connection();
    auto reply = x11::wait(c, xcb_get_keyboard_mapping_reply, xcb_get_keyboard_mapping(c, code, 1));
    if (!reply) return {};
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply->get());
    return std::vector<xcb_keysym_t>(syms,
                                     syms + xcb_get_keyboard_mapping_keysyms_length(reply->get()));
}

// Looks the key up in the keymap as it is now, so call it before the key is remapped. Shift picks
// the second column, falling back to the first if that is empty; other modifiers are ignored.
xcb_keysym_t Probe::typed(const SeenEvent& press) {
    const auto syms = symbols(press.detail);
    if (syms.empty()) return 0;
    const bool shifted = (press.state & XCB_MOD_MASK_SHIFT) != 0;
    if (shifted && syms.size() > 1 && syms[1] != 0) return syms[1];
    return syms[0];
}

xcb_keycode_t Probe::code_of(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection());
    // The counter is an int because a maximum of 255 would make an 8-bit one wrap and loop
    // forever.
    for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
        const auto syms = symbols(static_cast<xcb_keycode_t>(code));
        if (!syms.empty() && syms[0] == keysym) return static_cast<xcb_keycode_t>(code);
    }
    // Zero means not found, as X keycodes start at 8.
    return 0;
}

void Probe::remap(xcb_keycode_t code, xcb_keysym_t keysym) {
    std::vector<xcb_keysym_t> row = symbols(code);
    std::fill(row.begin(), row.end(), XCB_NO_SYMBOL);
    // Filling both columns gives the same symbol with or without Shift; a row of four becomes
    // keysym, keysym, 0, 0.
    for (std::size_t column = 0; column < std::min<std::size_t>(2, row.size()); ++column) {
        row[column] = keysym;
    }
    xcb_change_keyboard_mapping(connection(), 1, code, static_cast<std::uint8_t>(row.size()),
                                row.data());
    sync();
}

}  // namespace input::testing
