// Device IDs: the relay gives every registered computer an unsigned 32-bit
// number of exactly nine decimal digits (100000000 to 999999999). People
// read it in groups of three and type it with or without spaces or dashes.
// Pure functions; format_id and parse_id are inverse for every valid ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proto::id {

// A device ID from typed text: spaces and hyphen-minus signs anywhere are
// ignored; what remains must be nine ASCII digits not starting with 0.
std::optional<std::uint32_t> parse_id(std::string_view text);

// The number in decimal, cut into groups of three digits from the left and
// joined by single spaces: 123456789 gives "123 456 789", 1234 gives "123 4".
std::string format_id(std::uint32_t id);

}  // namespace proto::id
