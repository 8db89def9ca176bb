// The one error type of the input sink.
//
// A plain value: either the event was refused before anything was injected (with one of the fixed
// texts below), or the display server's injector failed (with its own text). The host logs these
// and carries on with the next event; an input error never ends a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace input {

struct InputError {
    enum class Kind : std::uint8_t {
        // The event broke a rule of `validate` or named a key that does not exist; nothing was
        // injected.
        Invalid,
        // The injector failed; `text` is its own account of why.
        System,
    };

    Kind kind = Kind::System;
    std::string text;

    static InputError invalid(std::string_view text);
    static InputError system(std::string text);

    // "event refused: {text}" or "input injection failed: {text}".
    std::string message() const;

    bool operator==(const InputError&) const = default;
};

// The fixed texts of refused events.
inline constexpr std::string_view scroll_too_large = "scroll step too large";
inline constexpr std::string_view text_too_long = "text too long";
inline constexpr std::string_view control_characters = "control characters in text";
inline constexpr std::string_view function_key_out_of_range = "function key out of range";

}  // namespace input
