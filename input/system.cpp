#include "input/system.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "capture/x11.hpp"
#include "input/validate.hpp"

namespace input::system {

namespace {

namespace x11 = capture::x11;
using proto::messages::InputEvent;
using proto::messages::MouseButton;

// The core protocol's pointer buttons; the wheel turns as presses of 4 to 7.
constexpr std::uint8_t button_left = 1;
constexpr std::uint8_t button_middle = 2;
constexpr std::uint8_t button_right = 3;
constexpr std::uint8_t wheel_up = 4;
constexpr std::uint8_t wheel_down = 5;
constexpr std::uint8_t wheel_left = 6;
constexpr std::uint8_t wheel_right = 7;

std::uint8_t button_number(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return button_left;
        case MouseButton::Right:
            return button_right;
        case MouseButton::Middle:
            return button_middle;
    }
    return button_left;
}

// The server's keyboard layout as the core protocol shows it: for each key code a row of key
// symbols, of which the first is typed plainly and the second with Shift.
struct Layout {
    xcb_keycode_t first = 0;
    std::uint8_t per_code = 0;
    std::vector<xcb_keysym_t> symbols;
    // Key codes that act as modifiers; never borrowed even when they have no symbols.
    std::set<xcb_keycode_t> modifiers;

    std::size_t codes() const { return per_code == 0 ? 0 : symbols.size() / per_code; }
    xcb_keycode_t code(std::size_t index) const {
        return static_cast<xcb_keycode_t>(first + index);
    }
    xcb_keysym_t at(std::size_t index, std::size_t column) const {
        return column < per_code ? symbols[index * per_code + column] : XKB_KEY_NoSymbol;
    }
    bool blank(std::size_t index) const {
        for (std::size_t column = 0; column < per_code; ++column) {
            if (at(index, column) != XKB_KEY_NoSymbol) return false;
        }
        return !modifiers.contains(code(index));
    }
    // Whether `code` still types `keysym` on the levels it was given it on. (The server may
    // repeat the symbols in further columns of its own.)
    bool shows(xcb_keycode_t code, xcb_keysym_t keysym) const {
        if (code < first) return false;
        const std::size_t index = std::size_t{code} - first;
        if (index >= codes()) return false;
        for (std::size_t column = 0; column < std::min<std::size_t>(2, per_code); ++column) {
            if (at(index, column) != keysym) return false;
        }
        return true;
    }
};

// Where a key symbol sits: its key code, and whether Shift is needed to reach it.
struct Placement {
    xcb_keycode_t code = 0;
    bool shifted = false;
};

std::optional<Placement> find(const Layout& layout, xcb_keysym_t keysym) {
    for (std::size_t column = 0; column < 2; ++column) {
        for (std::size_t index = 0; index < layout.codes(); ++index) {
            if (layout.at(index, column) == keysym) {
                return Placement{layout.code(index), column == 1};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

InputError fail(std::string platform_text) {
    return InputError::system(std::move(platform_text));
}

struct SystemInput::State {
    explicit State(x11::Display opened) : display(std::move(opened)) {}
    ~State();

    xcb_connection_t* connection() const { return display.connection.get(); }

    std::expected<void, InputError> fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
                                         std::int16_t y = 0);
    std::expected<void, InputError> button(std::uint8_t number, bool down);
    std::expected<void, InputError> clicks(std::uint8_t number, std::int32_t count);
    std::expected<Layout, InputError> layout();
    // The key code that types `keysym`, borrowing a blank one when the layout lacks it.
    std::expected<Placement, InputError> place(Layout& layout, xcb_keysym_t keysym);
    std::expected<void, InputError> key(Layout& layout, xcb_keysym_t keysym, bool down);
    std::expected<void, InputError> type(const std::string& text);
    // Injects an event that passed the check.
    std::expected<void, InputError> inject(const InputEvent& event,
                                           const proto::messages::Geometry& monitor);

    x11::Display display;
    // Keys held down, by the key symbol they were pressed for, with the code that was pressed.
    std::map<xcb_keysym_t, xcb_keycode_t> held_keys;
    std::set<std::uint8_t> held_buttons;
    // Key codes given a symbol the layout lacked, with that symbol and the time of their last
    // use. A code that shows something else since (another layout was loaded) is no longer ours.
    struct Borrowed {
        xcb_keycode_t code = 0;
        xcb_keysym_t keysym = 0;
        std::uint64_t used = 0;
    };
    std::vector<Borrowed> borrowed;
    std::uint64_t clock = 0;
};

SystemInput::State::~State() {
    if (!display.connection || xcb_connection_has_error(connection()) != 0) return;
    // Let go of everything the viewer left pressed, then give the borrowed codes back.
    for (const auto& [keysym, code] : held_keys) {
        (void)fake(XCB_KEY_RELEASE, code);
    }
    for (const std::uint8_t number : held_buttons) (void)fake(XCB_BUTTON_RELEASE, number);
    if (!borrowed.empty()) {
        if (auto current = layout()) {
            const std::vector<xcb_keysym_t> blank(current->per_code, XKB_KEY_NoSymbol);
            for (const Borrowed& b : borrowed) {
                if (!current->shows(b.code, b.keysym)) continue;
                xcb_change_keyboard_mapping(connection(), 1, b.code, current->per_code,
                                            blank.data());
            }
        }
    }
    const x11::Reply<xcb_get_input_focus_reply_t> synced(
        xcb_get_input_focus_reply(connection(), xcb_get_input_focus(connection()), nullptr));
}

std::expected<void, InputError> SystemInput::State::fake(std::uint8_t type, std::uint8_t detail,
                                                         std::int16_t x, std::int16_t y) {
    xcb_connection_t* c = connection();
    auto done = x11::check(c, xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME,
                                                          display.screen->root, x, y, 0));
    if (!done) return std::unexpected(fail(std::move(done.error())));
    return {};
}

std::expected<void, InputError> SystemInput::State::button(std::uint8_t number, bool down) {
    auto done = fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number);
    if (!done) return done;
    if (down) {
        held_buttons.insert(number);
    } else {
        held_buttons.erase(number);
    }
    return {};
}

std::expected<void, InputError> SystemInput::State::clicks(std::uint8_t number,
                                                           std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        if (auto pressed = fake(XCB_BUTTON_PRESS, number); !pressed) return pressed;
        if (auto released = fake(XCB_BUTTON_RELEASE, number); !released) return released;
    }
    return {};
}

std::expected<Layout, InputError> SystemInput::State::layout() {
    xcb_connection_t* c = connection();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto mapping = x11::wait(c, xcb_get_keyboard_mapping_reply,
                             xcb_get_keyboard_mapping(c, setup->min_keycode, count));
    if (!mapping) return std::unexpected(fail(std::move(mapping.error())));
    auto modifiers = x11::wait(c, xcb_get_modifier_mapping_reply, xcb_get_modifier_mapping(c));
    if (!modifiers) return std::unexpected(fail(std::move(modifiers.error())));

    Layout layout;
    layout.first = setup->min_keycode;
    layout.per_code = (*mapping)->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping->get());
    layout.symbols.assign(symbols,
                          symbols + xcb_get_keyboard_mapping_keysyms_length(mapping->get()));
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers->get());
    for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(modifiers->get()); ++i) {
        if (codes[i] != 0) layout.modifiers.insert(codes[i]);
    }
    return layout;
}

std::expected<Placement, InputError> SystemInput::State::place(Layout& layout,
                                                               xcb_keysym_t keysym) {
    if (auto found = find(layout, keysym)) {
        for (Borrowed& b : borrowed) {
            if (b.code == found->code) b.used = ++clock;
        }
        return *found;
    }
    std::erase_if(borrowed, [&](const Borrowed& b) { return !layout.shows(b.code, b.keysym); });
    const auto is_held = [&](xcb_keycode_t code) {
        return std::any_of(held_keys.begin(), held_keys.end(),
                           [code](const auto& held) { return held.second == code; });
    };
    const auto is_borrowed = [&](xcb_keycode_t code) {
        return std::any_of(borrowed.begin(), borrowed.end(),
                           [code](const Borrowed& b) { return b.code == code; });
    };
    // A blank code first; failing that, the borrowed code unused for longest that is not held.
    std::optional<std::size_t> chosen;
    for (std::size_t index = 0; index < layout.codes() && !chosen; ++index) {
        const xcb_keycode_t code = layout.code(index);
        if (layout.blank(index) && !is_held(code) && !is_borrowed(code)) chosen = index;
    }
    Borrowed* reused = nullptr;
    if (!chosen) {
        for (Borrowed& b : borrowed) {
            if (!is_held(b.code) && (reused == nullptr || b.used < reused->used)) reused = &b;
        }
        if (reused == nullptr) {
            return std::unexpected(fail("no free key code for a character the layout lacks"));
        }
        chosen = static_cast<std::size_t>(reused->code - layout.first);
    }

    const xcb_keycode_t code = layout.code(*chosen);
    // The symbol on both levels, so Shift does not matter.
    std::vector<xcb_keysym_t> row(layout.per_code, XKB_KEY_NoSymbol);
    for (std::size_t column = 0; column < std::min<std::size_t>(2, row.size()); ++column) {
        row[column] = keysym;
    }
    xcb_connection_t* c = connection();
    auto changed =
        x11::check(c, xcb_change_keyboard_mapping_checked(c, 1, code, layout.per_code, row.data()));
    if (!changed) return std::unexpected(fail(std::move(changed.error())));
    std::copy(row.begin(), row.end(), layout.symbols.begin() + *chosen * layout.per_code);
    if (reused != nullptr) {
        reused->keysym = keysym;
        reused->used = ++clock;
    } else {
        borrowed.push_back(Borrowed{code, keysym, ++clock});
    }
    return Placement{code, false};
}

std::expected<void, InputError> SystemInput::State::key(Layout& layout, xcb_keysym_t keysym,
                                                        bool down) {
    if (!down) {
        std::optional<xcb_keycode_t> code;
        if (const auto it = held_keys.find(keysym); it != held_keys.end()) {
            code = it->second;
            held_keys.erase(it);
        } else if (auto found = find(layout, keysym)) {
            code = found->code;
        }
        // Releasing a key that no code types has nothing to release.
        if (!code) return {};
        return fake(XCB_KEY_RELEASE, *code);
    }

    auto placement = place(layout, keysym);
    if (!placement) return std::unexpected(std::move(placement.error()));
    const bool shift_held =
        held_keys.contains(XKB_KEY_Shift_L) || held_keys.contains(XKB_KEY_Shift_R);
    std::optional<xcb_keycode_t> shift;
    if (placement->shifted && !shift_held) {
        const auto found = find(layout, XKB_KEY_Shift_L);
        if (!found) return std::unexpected(fail("the keyboard layout has no Shift key"));
        shift = found->code;
        if (auto pressed = fake(XCB_KEY_PRESS, *shift); !pressed) return pressed;
    }
    auto pressed = fake(XCB_KEY_PRESS, placement->code);
    if (pressed) held_keys.emplace(keysym, placement->code);
    // Shift goes up right after the press: the character is typed, and no Shift stays behind.
    if (shift) {
        auto released = fake(XCB_KEY_RELEASE, *shift);
        if (pressed && !released) return released;
    }
    return pressed;
}

std::expected<void, InputError> SystemInput::State::type(const std::string& text) {
    const auto characters = decode_utf8(text);
    if (characters.empty()) return {};
    auto current = layout();
    if (!current) return std::unexpected(std::move(current.error()));
    for (const char32_t c : characters) {
        const xcb_keysym_t keysym = character_keysym(c);
        if (auto pressed = key(*current, keysym, true); !pressed) return pressed;
        if (auto released = key(*current, keysym, false); !released) return released;
    }
    return {};
}

SystemInput::SystemInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
SystemInput::SystemInput(SystemInput&&) noexcept = default;
SystemInput& SystemInput::operator=(SystemInput&&) noexcept = default;
SystemInput::~SystemInput() = default;

std::expected<SystemInput, InputError> SystemInput::create() {
    auto display = x11::open_display();
    if (!display) return std::unexpected(fail(std::move(display.error())));
    xcb_connection_t* c = display->connection.get();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
        return std::unexpected(fail("the X server has no XTEST extension"));
    }
    auto version = x11::wait(c, xcb_test_get_version_reply, xcb_test_get_version(c, 2, 2));
    if (!version) return std::unexpected(fail(std::move(version.error())));
    return SystemInput(std::make_unique<State>(std::move(*display)));
}

std::expected<void, InputError> SystemInput::apply(const InputEvent& event,
                                                   const proto::messages::Geometry& monitor) {
    if (auto valid = validate(event); !valid) return valid;
    auto applied = state_->inject(event, monitor);
    // Among what came in are the notices of our own mapping changes: one per borrowed code.
    x11::discard_events(state_->connection());
    return applied;
}

std::expected<void, InputError> SystemInput::State::inject(
    const InputEvent& event, const proto::messages::Geometry& monitor) {
    if (const auto* move = std::get_if<InputEvent::Move>(&event)) {
        const DesktopPoint point = pointer_position(move->x, move->y, monitor);
        // Core coordinates are 16 bits wide; the server keeps the pointer on its screen anyway.
        const auto clamp = [](std::int64_t v) {
            return static_cast<std::int16_t>(
                std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                         std::numeric_limits<std::int16_t>::max()));
        };
        return fake(XCB_MOTION_NOTIFY, 0, clamp(point.x), clamp(point.y));
    }
    if (const auto* button = std::get_if<InputEvent::Button>(&event)) {
        return this->button(button_number(button->button), button->down);
    }
    if (const auto* scroll = std::get_if<InputEvent::Scroll>(&event)) {
        if (scroll->dy != 0) {
            auto vertical = clicks(scroll->dy > 0 ? wheel_down : wheel_up, std::abs(scroll->dy));
            if (!vertical) return vertical;
        }
        if (scroll->dx != 0) {
            return clicks(scroll->dx > 0 ? wheel_right : wheel_left, std::abs(scroll->dx));
        }
        return {};
    }
    if (const auto* key = std::get_if<InputEvent::Key>(&event)) {
        std::uint32_t keysym = 0;
        if (const auto* named = std::get_if<proto::messages::Key::Named>(&key->key)) {
            auto known = named_keysym(named->key);
            if (!known) return std::unexpected(std::move(known.error()));
            keysym = *known;
        } else {
            keysym = character_keysym(std::get<proto::messages::Key::Char>(key->key).ch);
        }
        auto current = layout();
        if (!current) return std::unexpected(std::move(current.error()));
        return this->key(*current, keysym, key->down);
    }
    return type(std::get<InputEvent::Text>(event).text);
}

}  // namespace input::system
