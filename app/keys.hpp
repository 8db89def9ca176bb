// The page input record and its translation into the protocol's input event.
//
// While a viewer connection is open the page sends each pointer, wheel and key action as a small
// JSON record, the "event" argument of `send_input`. `read_ui_input` reads that argument into a
// `UiInput` (or says in the JSON reader's words why it cannot), and `try_from` turns the record
// into an `InputEvent` for the viewer session: fractions of the picture become 16-bit
// coordinates, page button numbers become protocol buttons, wheel pixels become at least one and
// at most 50 steps, and key names go through the key table `key`. Numbers from the page never
// fail and never reach an integer conversion unclamped; only a button or key that the protocol
// has no name for is refused. Every call stands alone; nothing is kept between records.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/messages.hpp"

namespace velto_remote::keys {

namespace ui_input {
// Pointer position as fractions of the picture: 0 at the left and top edge, 1 at the right and
// bottom edge.
struct Move {
    double x = 0;
    double y = 0;
    bool operator==(const Move&) const = default;
};
// A mouse button in the page's numbering (0 main, 1 middle, 2 secondary) pressed or released.
struct Button {
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const Button&) const = default;
};
// Wheel distance in pixels on each axis, signed as the page's wheel event signs it.
struct Wheel {
    double dx = 0;
    double dy = 0;
    bool operator==(const Wheel&) const = default;
};
// A key pressed or released, named by the page's key value ("a", "Enter", "F5", ...).
struct Key {
    std::string key;
    bool down = false;
    bool operator==(const Key&) const = default;
};
}  // namespace ui_input

// One page input record; the JSON member "type" ("move", "button", "wheel", "key") names the
// variant.
struct UiInput : std::variant<ui_input::Move, ui_input::Button, ui_input::Wheel, ui_input::Key> {
    using Move = ui_input::Move;
    using Button = ui_input::Button;
    using Wheel = ui_input::Wheel;
    using Key = ui_input::Key;
    using variant::variant;
};

// Reads the record from its JSON value: an object with "type" and the variant's members (others
// are ignored), or an array of the tag followed by the variant's fields in order. Integers are
// taken where a float is expected. On refusal, the reader's message (English) for the case.
std::expected<UiInput, std::string> read_ui_input(const nlohmann::json& value);

// The protocol key for a page key name, or none: a single character (the blank is the space bar),
// one of the named keys, or F1 to F12. Pure; allocates nothing.
std::optional<proto::messages::Key> key(std::string_view name);

// The input event for a record, or the text of why it names no protocol button or key
// ("bilinmeyen fare düğmesi", or "bilinmeyen tuş " and the quoted name). Allocates only on
// failure.
std::expected<proto::messages::InputEvent, std::string> try_from(UiInput input);

}  // namespace velto_remote::keys
