// The text of one log line.
//
// A Record describes one event for the time it takes to format it; it borrows
// its target, message and fields from the caller. format_line turns it into
// the single line that the logger writes: time (UTC, microseconds), level,
// target, message, then the fields as key=value. Control characters in the
// message, the fields and the target are escaped so that text from outside
// can neither split the line nor send terminal escape sequences.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.hpp"

namespace logging {

// One key=value pair attached to an event.
struct Field {
    std::string key;
    std::string value;
};

using Fields = std::vector<Field>;

namespace detail {
inline void add_fields(Fields&) {}

template <class Value, class... Rest>
void add_fields(Fields& out, std::string_view key, const Value& value, const Rest&... rest) {
    out.push_back({std::string(key), fmt::format("{}", value)});
    add_fields(out, rest...);
}
}  // namespace detail

// Builds fields from alternating keys and values: fields("peer", id, "attempt", n).
template <class... Args>
Fields fields(const Args&... args) {
    static_assert(sizeof...(Args) % 2 == 0, "fields() takes key, value pairs");
    Fields out;
    out.reserve(sizeof...(Args) / 2);
    detail::add_fields(out, args...);
    return out;
}

struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// The line for one event, without the trailing newline; `colour` adds ANSI styles.
std::string format_line(const Record& record, bool colour);

}  // namespace logging
