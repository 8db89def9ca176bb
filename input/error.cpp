/*
 * Builds the input sink's error values and their log text; invalid copies the text it is given,
 * while system takes over its string.
 */
#include "input/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace input {

InputError InputError::invalid(std::string_view text) {
    return InputError{.kind = Kind::Invalid, .text = std::string(text)};
}

InputError InputError::system(std::string text) {
    return InputError{.kind = Kind::System, .text = std::move(text)};
}

std::string InputError::message() const {
    switch (kind) {
        case Kind::Invalid:
            return fmt::format("event refused: {}", text);
        case Kind::System:
            return fmt::format("input injection failed: {}", text);
    }
    // Reached only when kind holds a value outside its two enumerators.
    return {};
}

}  // namespace input
