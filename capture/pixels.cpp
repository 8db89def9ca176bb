/*
 * Converts and copies 32-bit pixels and manages the shared memory they may lie in. Both converters
 * run through shuffle_pixels with a different byte order, and rows_to_rgba and to_rgba build on
 * them, adding strides, row direction and allocation. The pixel routines check no sizes, so the
 * caller vouches for the buffers; shared_picture_size is the check for a described picture, and
 * its result is a size SharedBuffer::create can take.
 */
#include "capture/pixels.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace capture::pixels {

namespace {

using Lanes = std::uint8_t __attribute__((vector_size(16)));

// Built for several instruction sets and picked at load time: the byte shuffle is one instruction
// from SSSE3 on and keeps the conversion about as fast as copying the memory. ThreadSanitizer's
// runtime is not ready when the loader runs the resolver that picks the clone (the program dies
// at load), so its builds have the one default version.
#if defined(__SANITIZE_THREAD__)
#define VELTO_PIXEL_CLONES
#else
#define VELTO_PIXEL_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#endif

// Reorders the bytes of each pixel by `order` and sets alpha, four pixels per step.
VELTO_PIXEL_CLONES void shuffle_pixels(const std::uint8_t* source, std::uint8_t* target,
                                       std::size_t count, Lanes order) {
    const Lanes alpha = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        // The copies through memcpy allow source and target at any alignment; a direct vector load
        // would need 16-byte alignment.
        Lanes lanes;
        std::memcpy(&lanes, source + i * 4, sizeof lanes);
        // Each entry of order is the source position for that target byte. The OR with 255 forces
        // alpha whatever the unused byte held, and the zeros leave the colours as they are.
        lanes = __builtin_shuffle(lanes, order) | alpha;
        std::memcpy(target + i * 4, &lanes, sizeof lanes);
    }
    // The last one to three pixels go singly, since a full step would run past the buffers: 7
    // pixels take one step of four and then three here. The first three entries of order serve for
    // every pixel, as the pattern repeats.
    for (; i < count; ++i) {
        for (int byte = 0; byte < 3; ++byte) target[i * 4 + byte] = source[i * 4 + order[byte]];
        target[i * 4 + 3] = 255;
    }
}

}  // namespace

void bgrx_to_rgba(const std::uint8_t* source, std::uint8_t* target, std::size_t count) {
    // Swaps bytes 0 and 2 of each pixel: 10, 20, 30, x becomes 30, 20, 10, 255.
    shuffle_pixels(source, target, count,
                   Lanes{2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15});
}

void rgbx_to_rgba(const std::uint8_t* source, std::uint8_t* target, std::size_t count) {
    // The order changes nothing here; the pass is still needed to set alpha to 255.
    shuffle_pixels(source, target, count,
                   Lanes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
}

void rows_to_rgba(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, Order order, bool bottom_up, std::uint8_t* target,
                  std::size_t target_stride) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    if (target_stride == 0) target_stride = row_bytes;
    // Only rows without gaps on both sides and in the same direction form one run; otherwise
    // padding would be converted as pixels.
    if (stride == row_bytes && target_stride == row_bytes && !bottom_up) {
        // One run over the whole picture.
        (order == Order::Bgrx ? bgrx_to_rgba : rgbx_to_rgba)(source, target,
                                                             std::size_t{width} * height);
        return;
    }
    for (std::uint32_t row = 0; row < height; ++row) {
        // With height 3 and bottom_up, target rows 0, 1 and 2 read source rows 2, 1 and 0.
        const std::uint32_t from = bottom_up ? height - 1 - row : row;
        (order == Order::Bgrx ? bgrx_to_rgba : rgbx_to_rgba)(
            source + std::size_t{from} * stride, target + std::size_t{row} * target_stride, width);
    }
}

void copy_rows(const std::uint8_t* source, std::size_t stride, std::size_t row_bytes,
               std::uint32_t height, std::uint8_t* target, std::size_t target_stride) {
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(target + std::size_t{row} * target_stride, source + std::size_t{row} * stride,
                    row_bytes);
    }
}

Image to_rgba(const ImageView& view) {
    Image image{.width = view.width, .height = view.height, .pixels = {}, .layout = Layout::Rgba};
    image.pixels.resize(view.pixels.size());
    if (view.layout == Layout::Rgba) {
        std::memcpy(image.pixels.data(), view.pixels.data(), view.pixels.size());
    } else {
        bgrx_to_rgba(view.pixels.data(), image.pixels.data(), view.pixels.size() / 4);
    }
    return image;
}

std::optional<std::size_t> shared_picture_size(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t stride) {
    // Dividing the stride avoids width * 4, which could overflow 32 bits and let a huge width
    // through.
    if (width == 0 || height == 0 || stride / 4 < width) return std::nullopt;
    const std::size_t size = std::size_t{stride} * height;
    if (size > std::size_t{std::numeric_limits<std::int32_t>::max()}) return std::nullopt;
    return size;
}

std::expected<SharedBuffer, std::string> SharedBuffer::create(std::size_t size, Access access) {
    const int fd = memfd_create("velto-capture", MFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(
            fmt::format("cannot create shared memory: {}", std::strerror(errno)));
    }
    // A new memory file is empty, and touching mapped pages beyond its end would kill the process
    // with SIGBUS, so it gets its size before it is mapped.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        close(fd);
        return std::unexpected(fmt::format("cannot size shared memory: {}", std::strerror(error)));
    }
    const int protection = access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    // MAP_SHARED makes what the display server writes through the descriptor visible here. A size
    // of zero fails at this call and is reported like any other mapping error.
    void* data = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        close(fd);
        return std::unexpected(fmt::format("cannot map shared memory: {}", std::strerror(error)));
    }
    return SharedBuffer(fd, static_cast<std::uint8_t*>(data), size, access);
}

// The source is left with no descriptor and no mapping, so its destructor releases nothing and
// each resource has one owner.
SharedBuffer::SharedBuffer(SharedBuffer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      access_(other.access_) {}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
    // Without this test, moving a buffer onto itself would release the very mapping it is meant to
    // keep.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        access_ = other.access_;
    }
    return *this;
}

SharedBuffer::~SharedBuffer() {
    release();
}

// Resetting both handles makes a second call harmless.
void SharedBuffer::release() {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
    data_ = nullptr;
    fd_ = -1;
}

}  // namespace capture::pixels
