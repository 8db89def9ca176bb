// Pixels a capture has read from the display server but not yet written into the kept image.
//
// Converting a whole picture at once writes megabytes that the tile encoder then reads back
// after they have left the cache; converting each 64 × 64 tile just before the encoder reads it
// keeps the tile in cache between the two and spreads the conversion over the encoder's threads.
// A screen source that leaves the conversion to its caller (`ScreenSource::capture_deferred`)
// hands out one of these per capture. It holds the source's lock, so the server's pixels stay
// where they are while it exists: the caller destroys it on the thread that captured, before it
// calls the source again. Destroying it converts whatever is still left, so the kept image ends
// up equal to the screen whichever tiles the caller asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/damage.hpp"
#include "capture/image.hpp"
#include "capture/pixels.hpp"

namespace capture {

// Side of the tiles a conversion is asked for, in pixels: the tile encoder's grid, anchored at the
// image's top-left corner.
inline constexpr std::uint32_t CONVERSION_TILE = 64;

class Conversion {
  public:
    // Converts into `kept`, whose size is final before the first `add`, pixels in `order`.
    Conversion(Image& kept, pixels::Order order) : kept_(kept), order_(order) {}
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
    ~Conversion() { finish(); }

    // An area of the kept image whose server pixels are at `data`, rows `stride` bytes apart.
    // They must stay there, unchanged, until this conversion is finished.
    void add(const Area& area, const std::uint8_t* data, std::size_t stride);
    // Writes the pixels of the grid tiles that `tiles` covers (whole tiles, in one row of them)
    // wherever an area covers them; tiles already written, or that no area touches, cost a flag
    // test. Neighbouring tiles are converted row by row together: long runs of memory are what the
    // processor fetches ahead best. Several threads may convert at once, each tile on one.
    void tiles(const Area& tiles);
    // Writes every tile still left.
    void finish();
    // Keeps the source's lock until this conversion is gone.
    void hold(std::unique_lock<std::mutex> lock) { lock_ = std::move(lock); }

  private:
    struct Source {
        Area area;
        const std::uint8_t* data;
        std::size_t stride;
    };
    // Writes the tiles from `first` up to `end` (indexes in one row of tiles) and marks them done.
    void convert(std::size_t first, std::size_t end);

    Image& kept_;
    pixels::Order order_;
    std::uint32_t columns_ = 0;
    std::vector<Source> sources_;
    // One flag per grid tile: some of its pixels are still to be written.
    std::vector<std::uint8_t> left_;
    // Declared last: released only after everything above is done with the server's pixels.
    std::unique_lock<std::mutex> lock_;
};

// What a capture with the conversion left to the caller gives back: where the kept image changed,
// and the pixels of those places still to be written into it (none: the kept image is whole).
struct Deferred {
    Damage damage;
    std::unique_ptr<Conversion> conversion;
};

}  // namespace capture
