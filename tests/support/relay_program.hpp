// Reading the relay program's (velto-relay's) standard output as a test that starts it: started
// with "--listen 127.0.0.1:0" it takes a free port, and says which in its "listening" line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto_test {

// The "ADDR:PORT" of a relay's "listening" log line; nothing for any other line.
inline std::optional<std::string> listening_address(std::string_view line) {
    constexpr std::string_view key = " address=";
    if (line.find("relayd: listening") == std::string_view::npos) return std::nullopt;
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto value = line.substr(at + key.size());
    return std::string(value.substr(0, value.find(' ')));
}

}  // namespace velto_test
