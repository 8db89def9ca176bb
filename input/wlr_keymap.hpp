// The keymap of the wlroots virtual keyboard: which key code types which key symbol.
//
// Owned by the wlroots input sink (input/wlr.hpp), which hands its XKB text to the compositor
// whenever it changed. Every key symbol sits alone on its own key code, on a single level, so no
// Shift or layout group is ever needed to reach it and a modifier the viewer holds applies to it
// as it would on a real keyboard. It starts with the named keys and printable ASCII; a character
// it lacks is given a spare key code (one that no key uses yet, else the one lent out longest ago
// that is not held down). A text lends its missing characters their codes together, so that one
// keymap change serves a stretch of text. Codes stay within 8..255, which X clients behind
// Xwayland can address. The state is the table of codes with the time of each lent code's last
// use; the codes of the starting set are never lent out.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace input::wlr {

class Keymap {
  public:
    // The lowest and highest key code a key may have (XKB's codes, the kernel's plus 8).
    static constexpr xkb_keycode_t FIRST_CODE = 9;
    static constexpr xkb_keycode_t LAST_CODE = 255;

    Keymap();

    // The code that types `keysym`, if any; marks a lent code as just used.
    std::optional<xkb_keycode_t> find(xkb_keysym_t keysym);

    // Gives codes to the symbols of `text` from `from` on that have none, as many as there are
    // codes to lend (never one in `held`, nor one the stretch itself types). Returns the end of
    // the stretch that can now be typed and whether the keymap changed. A stretch that cannot take
    // even its first character is empty.
    struct Stretch {
        std::size_t end = 0;
        bool changed = false;
    };
    Stretch lend(std::span<const xkb_keysym_t> text, std::size_t from,
                 const std::set<xkb_keycode_t>& held);

    // The keymap as XKB text, compiled and written out in full, without includes, as a compositor
    // and Xwayland read it. Fails with a text when xkbcommon refuses it.
    std::expected<std::string, std::string> text(xkb_context* context) const;

    // How many codes are in use.
    std::size_t size() const { return codes_.size(); }

  private:
    struct Slot {
        xkb_keysym_t keysym = XKB_KEY_NoSymbol;
        // Zero for the starting set, which is never lent out; the clock at the last use
        // otherwise.
        std::uint64_t used = 0;
    };

    // The next code to lend that is neither held nor in `keep`, if any.
    std::optional<xkb_keycode_t> spare(const std::set<xkb_keycode_t>& held,
                                       const std::set<xkb_keycode_t>& keep) const;
    void place(xkb_keycode_t code, xkb_keysym_t keysym, std::uint64_t used);

    std::map<xkb_keycode_t, Slot> codes_;
    std::map<xkb_keysym_t, xkb_keycode_t> by_keysym_;
    std::uint64_t clock_ = 0;
};

}  // namespace input::wlr
