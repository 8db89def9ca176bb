// The host's half of the tile codec: turns each captured image into a frame of the tiles that
// changed since the last frame it produced.
//
// Owned by the host's screen for one session and called from one thread at a time. It keeps what
// the viewer was last sent of every tile, and the sequence number of the last frame. A new encoder
// has neither, so its first frame is a keyframe with sequence number 1. A change of size, or the
// caller's request, makes a keyframe, which carries every tile; otherwise only tiles with at least
// one differing pixel are taken, and an image without any yields no frame. A caller that knows
// where its image changed (the screen source learns it from the display server) says so, and only
// the tiles there are compared.
//
// What was sent is kept as a copy of the image in the layout the caller gives it in (reused in
// place while the size and layout stay the same), so that comparing needs no conversion; but a sent
// tile is not copied into it at once: that copy is most of a whole-screen frame's
// memory traffic, and a tile that changes every frame would be overwritten again unread. The
// tile's compressed block is kept instead. LZ4 is lossless and gives the same block for the same
// pixels at the same effort, so such a tile, when compared again, is compressed and its block
// compared with the one sent (at another effort, that block is decompressed and compared); found
// the same, it is copied in then. Frames with many taken tiles are compressed on up to
// three helper threads that the encoder starts on first need and joins when it is destroyed; the
// result does not depend on them. How hard the compressor works is the caller's choice per frame;
// every setting writes the same LZ4 block format, so the decoder never needs to know.
//
// A frame comes out either as a proto::messages::Frame, each tile owning a copy of its block, or
// written straight into a proto::FrameEnvelope as the bytes of its session message, which is how
// the host sends it: no allocation per tile, and each block copied once on its way out. Both
// carry the same tiles.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "codec/picture.hpp"
#include "codec/tile.hpp"
#include "proto/frame_envelope.hpp"
#include "proto/messages.hpp"

namespace codec {

// How much work the LZ4 compressor spends on each tile.
enum class Effort : std::uint8_t {
    // LZ4's block compressor, a little accelerated: the fastest; for an idle link.
    Fast,
    // LZ4HC at a low level: several times the work for about half the bytes; for a link that
    // cannot keep up, where frames wait for acknowledgements anyway.
    Dense,
};

class Encoder {
  public:
    Encoder();
    ~Encoder();
    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;

    // Encodes a picture. No frame means nothing changed. Fails with BadSize or BufferSize,
    // leaving the state untouched. A picture in another layout than the last one is compared
    // with nothing: its frame is a keyframe.
    std::expected<std::optional<proto::messages::Frame>, CodecError> encode(
        const Picture& picture, bool force_keyframe, Effort effort = Effort::Fast);
    // The same for an RGBA image of width × height pixels.
    std::expected<std::optional<proto::messages::Frame>, CodecError> encode(
        std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
        bool force_keyframe, Effort effort = Effort::Fast) {
        return encode(Picture{width, height, Layout::Rgba, pixels}, force_keyframe, effort);
    }

    // The same for a picture that differs from the previous one only inside `changed`
    // (rectangles in image pixels, in any order, may overlap or reach past the edges): tiles that
    // touch none of them are not compared and not taken. A keyframe still carries every tile.
    std::expected<std::optional<proto::messages::Frame>, CodecError> encode_changed(
        const Picture& picture, bool force_keyframe, std::span<const Rect> changed,
        Effort effort = Effort::Fast);
    // The same for an RGBA image of width × height pixels.
    std::expected<std::optional<proto::messages::Frame>, CodecError> encode_changed(
        std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
        bool force_keyframe, std::span<const Rect> changed, Effort effort = Effort::Fast) {
        return encode_changed(Picture{width, height, Layout::Rgba, pixels}, force_keyframe, changed,
                              effort);
    }

    // Writes the frame that encode (without `changed`) or encode_changed (with it) would make
    // straight into `out`, as the envelope of its session message, in the buffer `out` already
    // has. False: nothing changed, and `out` holds no tile. The envelope's sequence number is
    // its sender's to write (proto::FrameEnvelope::finish). Errors as encode, leaving `out`
    // without tiles.
    std::expected<bool, CodecError> encode_into(
        proto::FrameEnvelope& out, const Picture& picture, bool force_keyframe,
        std::optional<std::span<const Rect>> changed = std::nullopt, Effort effort = Effort::Fast);
    // The same for an RGBA image of width × height pixels.
    std::expected<bool, CodecError> encode_into(
        proto::FrameEnvelope& out, std::uint32_t width, std::uint32_t height,
        std::span<const std::uint8_t> pixels, bool force_keyframe,
        std::optional<std::span<const Rect>> changed = std::nullopt, Effort effort = Effort::Fast) {
        return encode_into(out, Picture{width, height, Layout::Rgba, pixels}, force_keyframe,
                           changed, effort);
    }

    // Sequence number of the last frame produced; 0 before the first.
    std::uint64_t seq() const { return seq_; }

  private:
    // The image copy: what was sent, in every tile whose Sent is not behind, in the layout of
    // the pictures it is compared with. A new one is left unset, with every tile behind once its
    // keyframe is made.
    struct Previous {
        Previous(std::uint32_t width, std::uint32_t height, Layout layout);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        Layout layout = Layout::Rgba;
        std::unique_ptr<std::uint8_t[]> pixels;
    };
    // What the viewer was last sent of one tile, when the image copy is behind it.
    struct Sent {
        // The copy holds older pixels; `block` is what was sent, made with `effort`.
        bool behind = false;
        Effort effort = Effort::Fast;
        std::vector<std::uint8_t> block;
    };
    // A tile to compress for the frame being built.
    struct Job {
        Rect rect;
        // Index in tile order.
        std::size_t tile = 0;
        // Sent again only when its block differs from the last one sent.
        bool check = false;
    };
    // Scratch space and helpers for compressing tiles; kept across frames.
    struct Compressor;

    // Checks the arguments, takes the tiles (all of them, `changed` ones, or by comparing every
    // one when `changed` is none) and compresses them. Leaves in jobs_ the tiles the frame
    // carries, their blocks in sent_, and returns whether it is a keyframe; nothing when it
    // carries no tile.
    std::expected<std::optional<bool>, CodecError> take_tiles(const Picture& picture,
                                                              bool force_keyframe,
                                                              const std::span<const Rect>* changed,
                                                              Effort effort);
    // encode and encode_changed: take_tiles, then a Frame of copies of the taken blocks.
    std::expected<std::optional<proto::messages::Frame>, CodecError> encode_frame(
        const Picture& picture, bool force_keyframe, const std::span<const Rect>* changed,
        Effort effort);
    // Writes the taken tiles out with `write(job, block)` and numbers the frame. A failure to
    // write leaves what was kept of the tiles no viewer will see, so every tile is dropped and the
    // next frame is a keyframe.
    template <class Write>
    void emit(Write write);
    // Drops the image copy and what was sent, so that the next frame is a keyframe.
    void forget();
    // Appends to jobs_ the tiles of the picture that differ from what was sent, and those whose
    // copy is behind.
    void find_changed(const Picture& picture);
    // The same, looking only at the tiles that touch `changed`.
    void find_changed_in(const Picture& picture, std::span<const Rect> changed);
    // Appends every tile of the image to jobs_.
    void take_all(std::uint32_t width, std::uint32_t height);

    std::optional<Previous> previous_;
    std::uint64_t seq_ = 0;
    // One per tile of the image, in tile order.
    std::vector<Sent> sent_;
    // Tiles to compress for the frame being built, in tile order, and whether each is taken.
    std::vector<Job> jobs_;
    std::vector<std::uint8_t> taken_;
    // One flag per tile column of the band being compared: already known to differ.
    std::vector<std::uint8_t> differs_;
    // One flag per tile of the image: touches a changed area.
    std::vector<std::uint8_t> touched_;
    std::unique_ptr<Compressor> compressor_;
};

}  // namespace codec
