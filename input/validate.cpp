/*
 * Decides which input events are refused and computes what an injector needs from the others: a
 * desktop position from a scaled pointer, and an X key symbol from a named key or a character.
 * Each result depends on the arguments alone, so there is no shared state and no required order of
 * calls. The length and control-character check reads text through the same decoder that splits it
 * into characters for typing, so both see the same characters. Refusals come back as error values.
 */
#include "input/validate.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>

namespace input {

namespace {

using proto::messages::InputEvent;
using proto::messages::NamedKey;

constexpr std::int32_t scroll_limit = 50;
constexpr std::size_t text_limit = 1024;

// Covers both control blocks and DEL. Carriage return is refused too, since tab and line feed are
// the two exceptions.
bool is_refused_control(char32_t c) {
    if (c == U'\t' || c == U'\n') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Decodes one well-formed UTF-8 sequence at the start of `text`; its length, or 0 when the first
// byte does not start one.
std::size_t decode_one(std::string_view text, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // The first byte is read without a size check, so `text` must not be empty; both loops that
    // lead here test that first.
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. It catches overlong forms: C0 80 decodes to
    // 0, which is below 0x80, so it is refused.
    char32_t lowest = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to `length` bytes; a sequence cut off by the end
    // of the text counts as malformed.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

// Takes the first character off `text`; a byte that does not start a well-formed sequence is
// taken alone as U+FFFD.
char32_t take_character(std::string_view& text) {
    char32_t c = 0;
    const std::size_t used = decode_one(text, c);
    // At least one byte goes each time, which is what ends the callers' loops. A text ending in
    // the cut-off pair E2 82 therefore gives two U+FFFD.
    text.remove_prefix(used == 0 ? 1 : used);
    return used == 0 ? U'\uFFFD' : c;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> characters;
    characters.reserve(text.size());
    while (!text.empty()) characters.push_back(take_character(text));
    return characters;
}

std::expected<void, InputError> validate(const InputEvent& event) {
    if (const auto* scroll = std::get_if<InputEvent::Scroll>(&event)) {
        // Widened before `abs`, because the most negative 32-bit value has no positive counterpart
        // in 32 bits.
        if (std::abs(std::int64_t{scroll->dx}) > scroll_limit ||
            std::abs(std::int64_t{scroll->dy}) > scroll_limit) {
            return std::unexpected(InputError::invalid(scroll_too_large));
        }
    } else if (const auto* text = std::get_if<InputEvent::Text>(&event)) {
        // One pass that stops past the limit: a text may be megabytes long, and its length is
        // refused before its characters are.
        std::string_view rest = text->text;
        std::size_t count = 0;
        bool control = false;
        while (!rest.empty()) {
            if (++count > text_limit) return std::unexpected(InputError::invalid(text_too_long));
            // The call stands left of `||` so that it runs for each character. The other way
            // round, the first control character would stop `rest` from shrinking, and the loop
            // would end with the length error instead.
            control = is_refused_control(take_character(rest)) || control;
        }
        if (control) return std::unexpected(InputError::invalid(control_characters));
    }
    return {};
}

DesktopPoint pointer_position(std::uint16_t x, std::uint16_t y,
                              const proto::messages::Geometry& monitor) {
    const std::uint64_t last_x = monitor.width == 0 ? 0 : std::uint64_t{monitor.width} - 1;
    const std::uint64_t last_y = monitor.height == 0 ? 0 : std::uint64_t{monitor.height} - 1;
    // Multiplied before dividing, and rounded down. On a monitor 1920 wide, 65535 gives 1919 and
    // 32768 gives 959.
    const std::uint64_t dx = std::uint64_t{x} * last_x / 65535;
    const std::uint64_t dy = std::uint64_t{y} * last_y / 65535;
    return DesktopPoint{.x = std::int64_t{monitor.x} + static_cast<std::int64_t>(dx),
                        .y = std::int64_t{monitor.y} + static_cast<std::int64_t>(dy)};
}

std::expected<std::uint32_t, InputError> named_keysym(const NamedKey& key) {
    using Kind = NamedKey::Kind;
    switch (key.kind) {
        case Kind::Enter:
            return XKB_KEY_Return;
        case Kind::Escape:
            return XKB_KEY_Escape;
        case Kind::Backspace:
            return XKB_KEY_BackSpace;
        case Kind::Tab:
            return XKB_KEY_Tab;
        case Kind::Space:
            return XKB_KEY_space;
        case Kind::Delete:
            return XKB_KEY_Delete;
        case Kind::Insert:
            return XKB_KEY_Insert;
        case Kind::Home:
            return XKB_KEY_Home;
        case Kind::End:
            return XKB_KEY_End;
        case Kind::PageUp:
            return XKB_KEY_Prior;
        case Kind::PageDown:
            return XKB_KEY_Next;
        case Kind::ArrowUp:
            return XKB_KEY_Up;
        case Kind::ArrowDown:
            return XKB_KEY_Down;
        case Kind::ArrowLeft:
            return XKB_KEY_Left;
        case Kind::ArrowRight:
            return XKB_KEY_Right;
        case Kind::Shift:
            return XKB_KEY_Shift_L;
        case Kind::Control:
            return XKB_KEY_Control_L;
        case Kind::Alt:
            return XKB_KEY_Alt_L;
        case Kind::Meta:
            return XKB_KEY_Super_L;
        case Kind::CapsLock:
            return XKB_KEY_Caps_Lock;
        case Kind::F:
            if (key.number < 1 || key.number > 12) {
                return std::unexpected(InputError::invalid(function_key_out_of_range));
            }
            // The function key symbols are consecutive, so number 5 gives F1 plus 4, which is F5.
            // The range check above keeps the subtraction from wrapping at 0.
            return XKB_KEY_F1 + (key.number - 1U);
    }
    // The wire decoder only makes the kinds above.
    std::abort();
}

std::uint32_t character_keysym(char32_t character) {
    if (character == U'\n') return XKB_KEY_Return;
    const std::uint32_t keysym = xkb_utf32_to_keysym(character);
    // Characters without a symbol of their own use the direct Unicode encoding.
    return keysym != XKB_KEY_NoSymbol ? keysym : 0x01000000U | character;
}

}  // namespace input
