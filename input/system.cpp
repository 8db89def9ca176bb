#include "input/system.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "capture/x11.hpp"
#include "input/mapping_budget.hpp"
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
    // The key code that types `keysym`, borrowing a spare one when the layout lacks it.
    std::expected<Placement, InputError> place(Layout& layout, xcb_keysym_t keysym);
    // Codes that may be given a new symbol: blank ones first, then borrowed ones by age; never one
    // held down or among `keep`.
    std::vector<xcb_keycode_t> spare_codes(const Layout& layout,
                                           const std::set<xcb_keycode_t>& keep) const;
    // Gives each code its symbol (on both levels), one mapping change per run of adjacent codes.
    std::expected<void, InputError> remap(
        Layout& layout, const std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>>& wanted);
    // Makes room for the characters of `text` from `from` on that the layout lacks, as many as
    // the spare codes take; the end of the characters that can now be typed.
    std::expected<std::size_t, InputError> prepare(Layout& layout,
                                                   const std::vector<xcb_keysym_t>& text,
                                                   std::size_t from);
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
    MappingBudget budget;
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
            std::vector<xcb_keycode_t> ours;
            for (const Borrowed& b : borrowed) {
                if (current->shows(b.code, b.keysym)) ours.push_back(b.code);
            }
            std::sort(ours.begin(), ours.end());
            // One change per run of adjacent codes, as when they were given out.
            for (std::size_t start = 0; start < ours.size();) {
                std::size_t end = start + 1;
                while (end < ours.size() && ours[end] == ours[end - 1] + 1) ++end;
                const std::vector<xcb_keysym_t> blank((end - start) * current->per_code,
                                                      XKB_KEY_NoSymbol);
                xcb_change_keyboard_mapping(connection(), static_cast<std::uint8_t>(end - start),
                                            ours[start], current->per_code, blank.data());
                start = end;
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

std::vector<xcb_keycode_t> SystemInput::State::spare_codes(
    const Layout& layout, const std::set<xcb_keycode_t>& keep) const {
    const auto usable = [&](xcb_keycode_t code) {
        if (keep.contains(code)) return false;
        return std::none_of(held_keys.begin(), held_keys.end(),
                            [code](const auto& held) { return held.second == code; });
    };
    std::set<xcb_keycode_t> lent;
    for (const Borrowed& b : borrowed) lent.insert(b.code);
    std::vector<xcb_keycode_t> spare;
    for (std::size_t index = 0; index < layout.codes(); ++index) {
        const xcb_keycode_t code = layout.code(index);
        if (layout.blank(index) && !lent.contains(code) && usable(code)) spare.push_back(code);
    }
    std::vector<const Borrowed*> by_age;
    for (const Borrowed& b : borrowed) {
        if (usable(b.code)) by_age.push_back(&b);
    }
    std::sort(by_age.begin(), by_age.end(),
              [](const Borrowed* a, const Borrowed* b) { return a->used < b->used; });
    for (const Borrowed* b : by_age) spare.push_back(b->code);
    return spare;
}

std::expected<void, InputError> SystemInput::State::remap(
    Layout& layout, const std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>>& wanted) {
    auto sorted = wanted;
    std::sort(sorted.begin(), sorted.end());
    xcb_connection_t* c = connection();
    for (std::size_t start = 0; start < sorted.size();) {
        std::size_t end = start + 1;
        while (end < sorted.size() && sorted[end].first == sorted[end - 1].first + 1) ++end;
        if (!budget.take()) {
            return std::unexpected(fail(TOO_MANY_LAYOUT_CHANGES));
        }
        // The symbol on both levels of its code, so Shift does not matter.
        std::vector<xcb_keysym_t> rows((end - start) * layout.per_code, XKB_KEY_NoSymbol);
        for (std::size_t i = start; i < end; ++i) {
            for (std::size_t column = 0; column < std::min<std::size_t>(2, layout.per_code);
                 ++column) {
                rows[(i - start) * layout.per_code + column] = sorted[i].second;
            }
        }
        auto changed = x11::check(c, xcb_change_keyboard_mapping_checked(
                                         c, static_cast<std::uint8_t>(end - start),
                                         sorted[start].first, layout.per_code, rows.data()));
        if (!changed) return std::unexpected(fail(std::move(changed.error())));
        std::copy(rows.begin(), rows.end(),
                  layout.symbols.begin() +
                      static_cast<std::ptrdiff_t>((sorted[start].first - layout.first) *
                                                  std::size_t{layout.per_code}));
        for (std::size_t i = start; i < end; ++i) {
            const xcb_keycode_t code = sorted[i].first;
            const xcb_keysym_t keysym = sorted[i].second;
            const auto it = std::find_if(borrowed.begin(), borrowed.end(),
                                         [code](const Borrowed& b) { return b.code == code; });
            if (it == borrowed.end()) {
                borrowed.push_back(Borrowed{code, keysym, ++clock});
            } else {
                it->keysym = keysym;
                it->used = ++clock;
            }
        }
        start = end;
    }
    return {};
}

std::expected<std::size_t, InputError> SystemInput::State::prepare(
    Layout& layout, const std::vector<xcb_keysym_t>& text, std::size_t from) {
    std::erase_if(borrowed, [&](const Borrowed& b) { return !layout.shows(b.code, b.keysym); });
    // Codes the characters so far are typed with, which the new ones must not take.
    std::set<xcb_keycode_t> keep;
    std::vector<xcb_keysym_t> missing;
    std::size_t end = from;
    for (; end < text.size(); ++end) {
        const xcb_keysym_t keysym = text[end];
        if (const auto found = find(layout, keysym)) {
            if (keep.insert(found->code).second &&
                spare_codes(layout, keep).size() < missing.size()) {
                keep.erase(found->code);
                break;
            }
            continue;
        }
        if (std::find(missing.begin(), missing.end(), keysym) != missing.end()) continue;
        if (spare_codes(layout, keep).size() <= missing.size()) break;
        missing.push_back(keysym);
    }
    if (end == from) {
        return std::unexpected(fail("no free key code for a character the layout lacks"));
    }
    if (missing.empty()) return end;
    const auto spare = spare_codes(layout, keep);
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> wanted;
    for (std::size_t i = 0; i < missing.size(); ++i) wanted.emplace_back(spare[i], missing[i]);
    if (auto changed = remap(layout, wanted); !changed) return std::unexpected(changed.error());
    return end;
}

std::expected<Placement, InputError> SystemInput::State::place(Layout& layout,
                                                               xcb_keysym_t keysym) {
    if (auto found = find(layout, keysym)) {
        for (Borrowed& b : borrowed) {
            if (b.code == found->code) b.used = ++clock;
        }
        return *found;
    }
    const std::vector<xcb_keysym_t> one{keysym};
    if (auto room = prepare(layout, one, 0); !room) return std::unexpected(room.error());
    const auto found = find(layout, keysym);
    if (!found) return std::unexpected(fail("the keyboard layout did not take a character"));
    return *found;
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
    std::vector<xcb_keysym_t> keysyms;
    keysyms.reserve(characters.size());
    for (const char32_t c : characters) keysyms.push_back(character_keysym(c));
    // In stretches: the characters the layout lacks get their codes together, as many as there
    // are spare codes, before the stretch is typed; codes given out before are used again.
    for (std::size_t from = 0; from < keysyms.size();) {
        auto end = prepare(*current, keysyms, from);
        if (!end) return std::unexpected(std::move(end.error()));
        for (; from < *end; ++from) {
            if (auto pressed = key(*current, keysyms[from], true); !pressed) return pressed;
            if (auto released = key(*current, keysyms[from], false); !released) return released;
        }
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
