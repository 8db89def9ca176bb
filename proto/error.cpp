/*
 * Builds the display texts of protocol errors: ProtoError::message visits the variant with
 * Display, and a malformed message takes the end of its text from the WireError switch.
 */
#include "proto/error.hpp"

#include <fmt/format.h>

#include "proto/envelope.hpp"

namespace proto {

// The header writes the default limit as a literal, since envelope.hpp includes it and not the
// other way round; this keeps both numbers equal.
static_assert(ProtoError::FrameTooLarge{}.limit == frame::MAX_FRAME);

std::string_view message(WireError error) {
    switch (error) {
        case WireError::Truncated:
            return "Hit the end of buffer, expected more data";
        case WireError::VarintOverflow:
            return "A variable-length integer did not end within its width";
        case WireError::InvalidBool:
            return "Found a bool that wasn't 0 or 1";
        case WireError::InvalidChar:
            return "Found an invalid unicode char";
        case WireError::InvalidUtf8:
            return "Tried to parse invalid utf-8";
        case WireError::InvalidOption:
            return "Found an Option discriminant that wasn't 0 or 1";
        case WireError::UnknownTag:
            return "Could not decode the message";
        case WireError::TooMany:
            return "A count is larger than the message allows";
    }
    // Reached only by a value outside the enumeration; without a default case, compilers can warn
    // about an enumerator missing above.
    return "unknown wire error";
}

namespace {

// There is no catch-all overload, so a new ProtoError alternative does not compile until it has a
// text here.
struct Display {
    std::string operator()(const ProtoError::FrameTooLarge& e) const {
        return fmt::format("frame of {} bytes is over the {} byte limit", e.length, e.limit);
    }
    std::string operator()(const ProtoError::Empty&) const { return "empty message"; }
    // fmt prints the byte as a number: version 2 reads "protocol version 2 is not supported (this
    // build speaks 1)".
    std::string operator()(const ProtoError::UnsupportedVersion& e) const {
        return fmt::format("protocol version {} is not supported (this build speaks {})", e.version,
                           VERSION);
    }
    std::string operator()(const ProtoError::Malformed& e) const {
        return fmt::format("malformed message: {}", proto::message(e.error));
    }
    std::string operator()(const ProtoError::Io& e) const {
        return fmt::format("connection: {}", e.text);
    }
};

}  // namespace

std::string ProtoError::message() const {
    return std::visit(Display{}, *this);
}

}  // namespace proto
