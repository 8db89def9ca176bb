// Conversion of the display servers' 32-bit pixels into packed RGBA, copies of rows between
// pictures, and a shared-memory buffer that display servers copy screen contents into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "capture/image.hpp"

namespace capture::pixels {

// Converts `count` pixels whose bytes run blue, green, red, unused (X11's 24-bit TrueColor and
// Wayland's XRGB8888/ARGB8888 on little-endian machines) into red, green, blue, 255.
void bgrx_to_rgba(const std::uint8_t* source, std::uint8_t* target, std::size_t count);
// Converts `count` pixels whose bytes run red, green, blue, unused (Wayland's XBGR8888 and
// ABGR8888) into red, green, blue, 255.
void rgbx_to_rgba(const std::uint8_t* source, std::uint8_t* target, std::size_t count);

// The byte order of a display server's 32-bit pixels.
enum class Order : std::uint8_t {
    // Blue, green, red, unused: bgrx_to_rgba.
    Bgrx,
    // Red, green, blue, unused: rgbx_to_rgba.
    Rgbx,
};

// Converts a picture of `height` rows `stride` bytes apart, each starting with `width` pixels in
// `order`, into RGBA rows at `target`, `target_stride` bytes apart (0: packed, `width` * 4), so
// that a part of a picture can be written into a larger one. With `bottom_up` the source's last
// row is the picture's top row.
void rows_to_rgba(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, Order order, bool bottom_up, std::uint8_t* target,
                  std::size_t target_stride = 0);

// Copies `height` rows of `row_bytes` bytes, `stride` bytes apart at `source`, into rows
// `target_stride` bytes apart at `target`.
void copy_rows(const std::uint8_t* source, std::size_t stride, std::size_t row_bytes,
               std::uint32_t height, std::uint8_t* target, std::size_t target_stride);

// The picture `view` shows, as an RGBA image of its own (alpha 255 where the layout has none).
Image to_rgba(const ImageView& view);

// The bytes of a picture of `height` rows `stride` bytes apart, each starting with `width` 32-bit
// pixels, when a display server described one; nothing when the description is unusable: no
// pixels, rows shorter than their pixels, or more bytes than a shared buffer can have (the
// protocols count them in signed 32 bits).
std::optional<std::size_t> shared_picture_size(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t stride);

// An anonymous shared-memory file mapped into this process, for a display server to write into.
// Owns both the file descriptor and the mapping; moving it moves both.
class SharedBuffer {
  public:
    // Whether this process may write into the mapping as well.
    enum class Access : std::uint8_t {
        // Only the display server writes.
        Read,
        // This process writes too, such as parts of a picture that the server put elsewhere.
        ReadWrite,
    };

    static std::expected<SharedBuffer, std::string> create(std::size_t size,
                                                           Access access = Access::Read);

    SharedBuffer(SharedBuffer&& other) noexcept;
    SharedBuffer& operator=(SharedBuffer&& other) noexcept;
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer();

    int fd() const { return fd_; }
    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return data_; }
    // The mapping for writing; null when it was made for reading only.
    std::uint8_t* writable_data() { return access_ == Access::ReadWrite ? data_ : nullptr; }

  private:
    SharedBuffer(int fd, std::uint8_t* data, std::size_t size, Access access)
        : fd_(fd), data_(data), size_(size), access_(access) {}
    void release();

    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    Access access_ = Access::Read;
};

}  // namespace capture::pixels
