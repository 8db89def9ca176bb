/*
 * Builds and maintains a two-way table between key codes and key symbols, and renders it as XKB
 * text. The constructor fills in a fixed starting set, and lend adds missing symbols by asking
 * spare for a code and place to record it. Both find and lend refresh the use clock, which spare
 * reads to choose the code to give up. After lend reports a change, text must be called again,
 * since text already produced does not follow the table.
 */
#include "input/wlr_keymap.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "capture/wayland_proxy.hpp"

namespace input::wlr {

namespace {

// The named keys the viewer can press, on top of printable ASCII.
constexpr std::array named_keysyms{
    XKB_KEY_Return,    XKB_KEY_Escape, XKB_KEY_BackSpace, XKB_KEY_Tab,       XKB_KEY_Delete,
    XKB_KEY_Insert,    XKB_KEY_Home,   XKB_KEY_End,       XKB_KEY_Prior,     XKB_KEY_Next,
    XKB_KEY_Up,        XKB_KEY_Down,   XKB_KEY_Left,      XKB_KEY_Right,     XKB_KEY_Shift_L,
    XKB_KEY_Control_L, XKB_KEY_Alt_L,  XKB_KEY_Super_L,   XKB_KEY_Caps_Lock, XKB_KEY_F1,
    XKB_KEY_F2,        XKB_KEY_F3,     XKB_KEY_F4,        XKB_KEY_F5,        XKB_KEY_F6,
    XKB_KEY_F7,        XKB_KEY_F8,     XKB_KEY_F9,        XKB_KEY_F10,       XKB_KEY_F11,
    XKB_KEY_F12,
};

// The real modifier each modifier key sets; the compatibility rules derive the virtual ones.
constexpr std::array<std::pair<xkb_keysym_t, const char*>, 5> modifier_keys{{
    {XKB_KEY_Shift_L, "Shift"},
    {XKB_KEY_Control_L, "Control"},
    {XKB_KEY_Alt_L, "Mod1"},
    {XKB_KEY_Super_L, "Mod4"},
    {XKB_KEY_Caps_Lock, "Lock"},
}};

// Gives the name written into the keymap source. When xkbcommon has no name for the value, the
// number in hexadecimal stands in, which the XKB syntax also accepts as a symbol.
std::string keysym_name(xkb_keysym_t keysym) {
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(keysym, name.data(), name.size()) < 0) {
        return fmt::format("0x{:08x}", keysym);
    }
    return name.data();
}

using UnrefKeymap = capture::wayland::Destroy<xkb_keymap_unref>;
using FreeText = capture::wayland::Destroy<std::free>;

}  // namespace

Keymap::Keymap() {
    // The 31 named keys take codes 9 to 39 and the 95 printable ASCII characters 40 to 134, so 'a'
    // (0x61) lands on 105. That leaves 135 to 255, 121 codes, for lending. These characters serve
    // directly as key symbols because the two numberings agree in this range.
    xkb_keycode_t code = FIRST_CODE;
    for (const xkb_keysym_t keysym : named_keysyms) place(code++, keysym, 0);
    for (char32_t c = 0x20; c < 0x7F; ++c) place(code++, static_cast<xkb_keysym_t>(c), 0);
}

void Keymap::place(xkb_keycode_t code, xkb_keysym_t keysym, std::uint64_t used) {
    // A code being taken over must first lose its old symbol in the reverse table; otherwise find
    // would still return this code for a symbol it no longer types.
    if (const auto it = codes_.find(code); it != codes_.end()) by_keysym_.erase(it->second.keysym);
    codes_[code] = Slot{keysym, used};
    by_keysym_[keysym] = code;
}

std::optional<xkb_keycode_t> Keymap::find(xkb_keysym_t keysym) {
    const auto it = by_keysym_.find(keysym);
    if (it == by_keysym_.end()) return std::nullopt;
    Slot& slot = codes_.at(it->second);
    // Zero marks the starting set, so it must stay zero: a nonzero time here would make the code
    // eligible for lending.
    if (slot.used != 0) slot.used = ++clock_;
    return it->second;
}

std::optional<xkb_keycode_t> Keymap::spare(const std::set<xkb_keycode_t>& held,
                                           const std::set<xkb_keycode_t>& keep) const {
    // Unused codes go first, lowest first, so a symbol already lent out is not displaced while
    // there is still room.
    for (xkb_keycode_t code = FIRST_CODE; code <= LAST_CODE; ++code) {
        if (!codes_.contains(code) && !keep.contains(code)) return code;
    }
    std::optional<xkb_keycode_t> oldest;
    std::uint64_t oldest_use = 0;
    for (const auto& [code, slot] : codes_) {
        // Held codes are passed over because changing the symbol under a pressed key would make
        // its release refer to another symbol.
        if (slot.used == 0 || held.contains(code) || keep.contains(code)) continue;
        if (!oldest || slot.used < oldest_use) {
            oldest = code;
            oldest_use = slot.used;
        }
    }
    return oldest;
}

Keymap::Stretch Keymap::lend(std::span<const xkb_keysym_t> text, std::size_t from,
                             const std::set<xkb_keycode_t>& held) {
    // Codes this stretch types with, which no character of it may take over.
    std::set<xkb_keycode_t> keep;
    bool changed = false;
    std::size_t end = from;
    for (; end < text.size(); ++end) {
        const xkb_keysym_t keysym = text[end];
        // A character later in the stretch whose code an earlier one took is lent a new one.
        if (const auto it = by_keysym_.find(keysym); it != by_keysym_.end()) {
            // Keeping a code that is already mapped stops a later missing character of the same
            // stretch from taking it. On a new keymap, the text é, é, ü gets 135, then 135 again,
            // then 136, with end at 3.
            keep.insert(it->second);
            continue;
        }
        const auto code = spare(held, keep);
        // The stretch ends before this character, and a later call can continue from it. With 122
        // different missing characters and nothing held, the first call ends at 121; the next call
        // starts with an empty keep set and reuses 135.
        if (!code) break;
        keep.insert(*code);
        place(*code, keysym, ++clock_);
        changed = true;
    }
    // Every character of the stretch counts as used now, so the next stretch takes others.
    for (const xkb_keycode_t code : keep) {
        Slot& slot = codes_.at(code);
        if (slot.used != 0) slot.used = ++clock_;
    }
    return Stretch{end, changed};
}

std::expected<std::string, std::string> Keymap::text(xkb_context* context) const {
    std::string keycodes;
    std::string symbols;
    std::string modifiers;
    for (const auto& [code, slot] : codes_) {
        keycodes += fmt::format("    <I{}> = {};\n", code, code);
        symbols += fmt::format("    key <I{}> {{ [ {} ] }};\n", code, keysym_name(slot.keysym));
        // A modifier key needs this map besides its symbol, or pressing it would set no real
        // modifier. Shift_L, on code 23, yields "modifier_map Shift { <I23> };".
        for (const auto& [keysym, modifier] : modifier_keys) {
            if (slot.keysym == keysym) {
                modifiers += fmt::format("    modifier_map {} {{ <I{}> }};\n", modifier, code);
            }
        }
    }
    const std::string source = fmt::format(
        "xkb_keymap {{\n"
        "  xkb_keycodes \"velto\" {{\n    minimum = 8;\n    maximum = {};\n{}  }};\n"
        "  xkb_types \"velto\" {{ include \"complete\" }};\n"
        "  xkb_compatibility \"velto\" {{ include \"complete\" }};\n"
        "  xkb_symbols \"velto\" {{\n{}{}  }};\n"
        "}};\n",
        LAST_CODE, keycodes, symbols, modifiers);
    // Compiling resolves the "complete" includes, so the context must be able to find the system's
    // XKB data.
    const std::unique_ptr<xkb_keymap, UnrefKeymap> keymap(xkb_keymap_new_from_string(
        context, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::unexpected("the virtual keyboard's keymap does not compile");
    // xkbcommon allocates this text with malloc and leaves it to the caller, hence the free-based
    // deleter; the return copies it first.
    const std::unique_ptr<char, FreeText> written(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!written) return std::unexpected("the virtual keyboard's keymap cannot be written out");
    return std::string(written.get());
}

}  // namespace input::wlr
