// The one error type of the tile codec.
//
// A plain value: which rule failed and the numbers its text shows. The encoder reports BadSize and
// BufferSize when the screen source hands it an unusable image; the decoder reports the others
// when a frame from the host cannot be applied. After a decoder error the decoder stays usable and
// the next keyframe repairs its canvas; NoMemory is the one the viewer cannot recover from.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace codec {

namespace codec_error {
// An image or frame whose width or height is 0 or above 16384.
struct BadSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const BadSize&) const = default;
};
// A pixel buffer that is not exactly width × height × 4 bytes long.
struct BufferSize {
    std::uint64_t actual = 0;    // the buffer's length in bytes
    std::uint64_t expected = 0;  // the length its size needs
    bool operator==(const BufferSize&) const = default;
};
// A tile that is not 1 to 64 pixels on each side or does not lie inside the canvas.
struct TileOutside {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const TileOutside&) const = default;
};
// A tile block that is malformed or does not decompress to exactly w × h × 4 bytes.
struct TileData {
    bool operator==(const TileData&) const = default;
};
// A delta frame with no canvas of its size to apply it to.
struct NeedKeyframe {
    bool operator==(const NeedKeyframe&) const = default;
};
// A keyframe whose canvas the system could not allocate.
struct NoMemory {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const NoMemory&) const = default;
};
}  // namespace codec_error

struct CodecError
    : std::variant<codec_error::BadSize, codec_error::BufferSize, codec_error::TileOutside,
                   codec_error::TileData, codec_error::NeedKeyframe, codec_error::NoMemory> {
    using BadSize = codec_error::BadSize;
    using BufferSize = codec_error::BufferSize;
    using TileOutside = codec_error::TileOutside;
    using TileData = codec_error::TileData;
    using NeedKeyframe = codec_error::NeedKeyframe;
    using NoMemory = codec_error::NoMemory;
    using variant::variant;

    // The display text, e.g. "tile at 64,0 is outside the frame or misaligned".
    std::string message() const;
};

}  // namespace codec
