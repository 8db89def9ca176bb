// The picture a screen source keeps up to date for its caller from one capture to the next
// (ScreenSource::capture_changes), and where its pixels lie.
//
// Owned by the caller (the host's screen, for one session) and written only by the source it is
// passed to; what a capture left in it stays unchanged until the next capture into it. The pixels
// lie where the source chose: in an image the kept image owns, which the source writes into, or in
// memory the source shares with the display server, which the server writes into directly, so that
// bringing the picture up to date costs this process no copy. The kept image then holds a share of
// that memory, which stays mapped for as long as the kept image lives; a source writes into such
// memory again only while no copy of the kept image shares it as well. Moving or copying a kept
// image moves or copies its share of such memory (not those pixels), and its own image with it.
// A source brings up to date only the kept image it captured into last: a caller keeps one kept
// image per source, as the host's screen does.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/image.hpp"
#include "capture/pixels.hpp"

namespace capture {

class KeptImage {
  public:
    // The picture the last capture left; no pixels before the first.
    ImageView view() const {
        if (!shared_) return own_.view();
        return ImageView{
            width_, height_, layout_, {shared_->data(), std::size_t{width_} * height_ * 4}};
    }

    // The picture as an image of the kept image's own, for the source to write into; memory it
    // shared before is let go. The image's buffer is kept from one call to the next.
    Image& own() {
        shared_.reset();
        return own_;
    }

    // The picture as `width` × `height` pixels in `layout` at the start of `memory`, which must
    // hold that many; the own image's buffer is kept for later.
    void share(std::shared_ptr<const pixels::SharedBuffer> memory, std::uint32_t width,
               std::uint32_t height, Layout layout) {
        shared_ = std::move(memory);
        width_ = width;
        height_ = height;
        layout_ = layout;
    }

    // The shared memory the picture lies in; null while it is an image of its own.
    const pixels::SharedBuffer* shared() const { return shared_.get(); }

  private:
    Image own_;
    std::shared_ptr<const pixels::SharedBuffer> shared_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    Layout layout_ = Layout::Rgba;
};

}  // namespace capture
