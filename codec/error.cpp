/*
 * Turns a codec error value into one line of English for display. CodecError::message hands the
 * variant it inherits from to std::visit, which picks the Text overload for the alternative held
 * and returns that overload's string.
 */
#include "codec/error.hpp"

#include <fmt/format.h>

namespace codec {
namespace {

struct Text {
    std::string operator()(const CodecError::BadSize& e) const {
        return fmt::format("bad frame size {}x{}", e.width, e.height);
    }
    std::string operator()(const CodecError::BufferSize& e) const {
        return fmt::format("pixel buffer is {} bytes, expected {}", e.actual, e.expected);
    }
    std::string operator()(const CodecError::TileOutside& e) const {
        return fmt::format("tile at {},{} is outside the frame or misaligned", e.x, e.y);
    }
    std::string operator()(const CodecError::TileData&) const {
        return "tile data does not decompress to its size";
    }
    std::string operator()(const CodecError::NeedKeyframe&) const {
        return "a keyframe is needed first";
    }
    std::string operator()(const CodecError::NoMemory& e) const {
        return fmt::format("not enough memory for a {}x{} screen", e.width, e.height);
    }
};

}  // namespace

std::string CodecError::message() const {
    // Text needs an overload for every alternative of CodecError: one added there without one here
    // does not compile.
    return std::visit(Text{}, *this);
}

}  // namespace codec
