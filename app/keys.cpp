/*
 * Turns one input record from the page, given as JSON, into the event type the protocol carries,
 * in two separate steps. read_ui_input checks the record's shape and field types and yields a
 * UiInput; try_from then maps its values to protocol values, using key() for key names. Positions
 * and wheel distances out of range are pulled to the nearest limit, while unknown tags, buttons
 * and keys are refused with a text. Nothing is kept between calls, so each record stands or falls
 * alone.
 */
#include "app/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "peer/text.hpp"
#include "proto/utf8.hpp"

namespace velto_remote::keys {
namespace {

using proto::messages::InputEvent;
using proto::messages::MouseButton;
using proto::messages::NamedKey;
using Json = nlohmann::json;

// ---- Reading -------------------------------------------------------------------------------

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // The span borrows the text's bytes without copying, so it must not outlive the text it was
    // made from.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view TAGS = "`move`, `button`, `wheel`, `key`";

std::string found(const Json& value) {
    return value.type_name();
}

// Reads one member of a variant; `name` is only used in the messages.
std::expected<double, std::string> read_float(const Json& value, std::string_view name) {
    // Integers pass as well as fractions, so a coordinate sent as 1 reads as 1.0.
    if (!value.is_number()) {
        return std::unexpected(
            fmt::format("invalid type for `{}`: {}, expected a number", name, found(value)));
    }
    return value.get<double>();
}

std::expected<std::uint8_t, std::string> read_u8(const Json& value, std::string_view name) {
    // Unsigned is tested first because is_number_integer() is also true for unsigned values, and a
    // number above the signed 64-bit maximum would turn negative if it were read as int64_t. The
    // second branch is thus left with signed values, such as -1, which is refused as out of range
    // rather than as a wrong type.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= 255) {
            return static_cast<std::uint8_t>(number);
        }
        return std::unexpected(
            fmt::format("invalid value for `{}`: {}, expected 0 to 255", name, number));
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0 && number <= 255) {
            return static_cast<std::uint8_t>(number);
        }
        return std::unexpected(
            fmt::format("invalid value for `{}`: {}, expected 0 to 255", name, number));
    }
    // type_name() says just "number" for every numeric kind, which would not explain why 2.0 is
    // refused, so floating point is named here.
    const char* kind = value.is_number_float() ? "floating point" : value.type_name();
    return std::unexpected(
        fmt::format("invalid type for `{}`: {}, expected an integer from 0 to 255", name, kind));
}

std::expected<bool, std::string> read_bool(const Json& value, std::string_view name) {
    if (!value.is_boolean()) {
        return std::unexpected(
            fmt::format("invalid type for `{}`: {}, expected a boolean", name, found(value)));
    }
    return value.get<bool>();
}

std::expected<std::string, std::string> read_string(const Json& value, std::string_view name) {
    if (!value.is_string()) {
        return std::unexpected(
            fmt::format("invalid type for `{}`: {}, expected a string", name, found(value)));
    }
    return value.get<std::string>();
}

// The variant's members, found by name in the object form or by position in the array form.
class Fields {
  public:
    // Exactly one of the two pointers is set, and get() picks the form by it. Both borrow the JSON
    // value, so a Fields and the pointers it hands out are good only while that value lives
    // unchanged.
    static Fields object(const Json& value) { return Fields(&value, nullptr); }
    static Fields array(const Json& value) { return Fields(nullptr, &value); }

    // The value of member `name`, the `index`-th field of the variant.
    std::expected<const Json*, std::string> get(std::string_view name, std::size_t index) const {
        if (object_ != nullptr) {
            const auto it = object_->find(name);
            if (it == object_->end()) {
                return std::unexpected(fmt::format("missing field `{}`", name));
            }
            return &*it;
        }
        // Element 0 is the tag.
        if (index + 1 >= array_->size()) {
            return std::unexpected(fmt::format("missing field `{}`", name));
        }
        return &(*array_)[index + 1];
    }

  private:
    Fields(const Json* object, const Json* array) : object_(object), array_(array) {}
    const Json* object_;
    const Json* array_;
};

// Reads the two fields of a variant with the readers for each, or the first refusal.
template <typename A, typename B, typename ReadA, typename ReadB>
std::expected<std::pair<A, B>, std::string> read_two(const Fields& fields, std::string_view a,
                                                     ReadA read_a, std::string_view b,
                                                     ReadB read_b) {
    // The first field is fetched and read completely before the second is looked at, so a record
    // with several faults reports the earliest one: a move whose x is a string and whose y is
    // absent is refused for x.
    const auto first = fields.get(a, 0);
    if (!first) {
        return std::unexpected(first.error());
    }
    auto value_a = read_a(**first, a);
    if (!value_a) {
        return std::unexpected(std::move(value_a.error()));
    }
    const auto second = fields.get(b, 1);
    if (!second) {
        return std::unexpected(second.error());
    }
    auto value_b = read_b(**second, b);
    if (!value_b) {
        return std::unexpected(std::move(value_b.error()));
    }
    return std::pair<A, B>{std::move(*value_a), std::move(*value_b)};
}

// The order of the names given to read_two is also their order in the array form, so swapping two
// of them would change what ["button", 0, true] means without affecting objects. Tags are compared
// exactly, including case.
std::expected<UiInput, std::string> read_variant(std::string_view tag, const Fields& fields) {
    if (tag == "move") {
        auto xy = read_two<double, double>(fields, "x", read_float, "y", read_float);
        if (!xy) {
            return std::unexpected(std::move(xy.error()));
        }
        return UiInput::Move{xy->first, xy->second};
    }
    if (tag == "button") {
        auto read = read_two<std::uint8_t, bool>(fields, "button", read_u8, "down", read_bool);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        return UiInput::Button{read->first, read->second};
    }
    if (tag == "wheel") {
        auto d = read_two<double, double>(fields, "dx", read_float, "dy", read_float);
        if (!d) {
            return std::unexpected(std::move(d.error()));
        }
        return UiInput::Wheel{d->first, d->second};
    }
    if (tag == "key") {
        auto read = read_two<std::string, bool>(fields, "key", read_string, "down", read_bool);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        return UiInput::Key{std::move(read->first), read->second};
    }
    return std::unexpected(
        fmt::format("unknown variant {}, expected one of {}", peer::quote(tag), TAGS));
}

// ---- Translating ---------------------------------------------------------------------------

// A fraction of the picture as a 16-bit coordinate; clamped before the conversion, so NaN,
// infinities and huge values all land on the edges (NaN on 0).
std::uint16_t coordinate(double fraction) {
    // std::clamp would hand NaN through, since every comparison with it is false, and converting
    // NaN to an integer is undefined.
    if (std::isnan(fraction)) {
        return 0;
    }
    // The scale is 65535, so 1.0 lands exactly on the largest 16-bit value; 0.5 gives 32767.5,
    // which std::round takes away from zero to 32768.
    const double scaled = std::round(std::clamp(fraction, 0.0, 1.0) * 65535.0);
    return static_cast<std::uint16_t>(scaled);
}

// Wheel pixels as steps: 40 pixels a step, any movement at least one, at most 50 either way.
std::int32_t steps(double pixels) {
    // Zero has to leave here, or the minimum of one step below would turn no movement into a step
    // of -1.
    if (pixels == 0 || std::isnan(pixels)) {
        return 0;
    }
    const double rounded = std::round(pixels / 40.0);
    // Saturate before converting: a double beyond the integer's range must never be converted.
    std::int32_t n = 0;
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        n = std::numeric_limits<std::int32_t>::max();
    } else if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        n = std::numeric_limits<std::int32_t>::min();
    } else {
        n = static_cast<std::int32_t>(rounded);
    }
    // Small movements round to zero and get their direction from the pixels instead: 10 pixels is
    // 0.25, rounds to 0 and becomes 1, and -10 becomes -1. Larger ones keep their count: 100
    // pixels is 2.5 and gives 3, while 4000 gives 100 and is cut to 50.
    if (n == 0) {
        n = pixels > 0 ? 1 : -1;
    }
    return std::clamp(n, -50, 50);
}

// The names are matched whole and case-sensitively. Space and the function keys are absent because
// key() handles them itself. Keep the array size equal to the number of entries: a larger size
// would compile and leave entries with an empty name at the end.
constexpr std::array<std::pair<std::string_view, NamedKey::Kind>, 20> NAMED = {{
    {"Enter", NamedKey::Kind::Enter},
    {"Escape", NamedKey::Kind::Escape},
    {"Backspace", NamedKey::Kind::Backspace},
    {"Tab", NamedKey::Kind::Tab},
    {"Delete", NamedKey::Kind::Delete},
    {"Insert", NamedKey::Kind::Insert},
    {"Home", NamedKey::Kind::Home},
    {"End", NamedKey::Kind::End},
    {"PageUp", NamedKey::Kind::PageUp},
    {"PageDown", NamedKey::Kind::PageDown},
    {"ArrowUp", NamedKey::Kind::ArrowUp},
    {"ArrowDown", NamedKey::Kind::ArrowDown},
    {"ArrowLeft", NamedKey::Kind::ArrowLeft},
    {"ArrowRight", NamedKey::Kind::ArrowRight},
    {"Shift", NamedKey::Kind::Shift},
    {"Control", NamedKey::Kind::Control},
    {"Alt", NamedKey::Kind::Alt},
    // The right Alt of many layouts; the host has no key of its own for it.
    {"AltGraph", NamedKey::Kind::Alt},
    {"Meta", NamedKey::Kind::Meta},
    {"CapsLock", NamedKey::Kind::CapsLock},
}};

// The number after "F": an optional plus, then decimal digits (leading zeros allowed) whose
// value fits 8 bits.
std::optional<std::uint8_t> function_number(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the sum small however long the text is: the value is at
        // most 255 before a step, so it never passes 2559.
        if (value > 255) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Accepts two forms of the same record, {"type": "move", "x": 0.5, "y": 0.25} and ["move", 0.5,
// 0.25]. Members an object has beyond those its variant needs are ignored, but an array must have
// the exact length.
std::expected<UiInput, std::string> read_ui_input(const Json& value) {
    if (value.is_object()) {
        const auto type = value.find("type");
        if (type == value.end()) {
            return std::unexpected("missing field `type`");
        }
        if (!type->is_string()) {
            return std::unexpected(
                fmt::format("invalid type for `type`: {}, expected a string", found(*type)));
        }
        return read_variant(type->get_ref<const std::string&>(), Fields::object(value));
    }
    if (value.is_array()) {
        if (value.empty()) {
            return std::unexpected("missing field `type`");
        }
        const Json& tag = value.front();
        if (!tag.is_string()) {
            return std::unexpected(
                fmt::format("invalid type for `type`: {}, expected a string", found(tag)));
        }
        // The fields are read before the length is judged, so a short array is refused for the
        // field it lacks and the length check catches only extra elements, as in ["move", 0.1,
        // 0.2, 0.3].
        auto input = read_variant(tag.get_ref<const std::string&>(), Fields::array(value));
        // Every variant has two fields.
        if (input && value.size() != 3) {
            return std::unexpected(
                fmt::format("invalid length {}, expected the tag and 2 fields", value.size()));
        }
        return input;
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected an input record object", found(value)));
}

std::optional<proto::messages::Key> key(std::string_view name) {
    using proto::messages::Key;
    if (name.empty()) {
        return std::nullopt;
    }
    // Decoding one scalar and comparing its length with the whole name tells a typed character
    // from a key name, whatever its byte count: "é" as one scalar takes two bytes and still counts
    // as a character. This comes before the names, so "F" alone is the letter.
    const proto::utf8::Step first = proto::utf8::decode_one(bytes_of(name));
    if (first.valid && first.length == name.size()) {
        // Space arrives as a character but is sent as a named key, so it must be caught before the
        // general character case.
        if (first.scalar == U' ') {
            return Key{Key::Named{NamedKey{NamedKey::Kind::Space, 0}}};
        }
        return Key{Key::Char{first.scalar}};
    }
    for (const auto& [page_name, kind] : NAMED) {
        if (name == page_name) {
            return Key{Key::Named{NamedKey{kind, 0}}};
        }
    }
    if (name.size() >= 2 && name.front() == 'F') {
        const std::optional<std::uint8_t> n = function_number(name.substr(1));
        // function_number allows up to 255, so the range is narrowed here: "F12" and "F05" pass,
        // "F0" and "F13" give no key.
        if (n && *n >= 1 && *n <= 12) {
            return Key{Key::Named{NamedKey::function(*n)}};
        }
    }
    return std::nullopt;
}

// Moves and wheel input always translate; only a button number above 2 or a name key() does not
// know is refused.
std::expected<InputEvent, std::string> try_from(UiInput input) {
    struct Translate {
        std::expected<InputEvent, std::string> operator()(const UiInput::Move& m) const {
            return InputEvent::Move{coordinate(m.x), coordinate(m.y)};
        }
        std::expected<InputEvent, std::string> operator()(const UiInput::Button& b) const {
            switch (b.button) {
                case 0:
                    return InputEvent::Button{MouseButton::Left, b.down};
                case 1:
                    return InputEvent::Button{MouseButton::Middle, b.down};
                case 2:
                    return InputEvent::Button{MouseButton::Right, b.down};
                default:
                    return std::unexpected("bilinmeyen fare düğmesi");
            }
        }
        std::expected<InputEvent, std::string> operator()(const UiInput::Wheel& w) const {
            // Each axis is converted by itself, so a purely vertical wheel movement keeps 0 for
            // the horizontal one, and a record with both at zero still yields a scroll event.
            return InputEvent::Scroll{steps(w.dx), steps(w.dy)};
        }
        std::expected<InputEvent, std::string> operator()(const UiInput::Key& k) const {
            const std::optional<proto::messages::Key> found = key(k.key);
            if (!found) {
                return std::unexpected("bilinmeyen tuş " + peer::quote(k.key));
            }
            return InputEvent::Key{*found, k.down};
        }
    };
    return std::visit(Translate{}, static_cast<const UiInput::variant&>(input));
}

}  // namespace velto_remote::keys
