// A whole command-line argument read as a number: the relay's options and the test relay's
// share it. Nothing is owned; a partial or out-of-range number is refused.
#pragma once

#include <charconv>
#include <string_view>

namespace relayd {

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace relayd
