/*
 * Creates, fills and frees the shared memory of one message. A buffer is built in steps (memfd,
 * size, seals, mapping) and takes ownership only after the last succeeds, so an early return
 * leaves no descriptor open. Moves hand over descriptor, address and size together, because
 * unmapping needs the address and size to match.
 */
#include "shell/message_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace shell {
namespace detail {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The source is emptied first, then its descriptor is stored here and the temporary takes
        // the old one, closing it at the end of this block.
        Fd old(std::exchange(fd_, other.release()));
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Fd::release() {
    return std::exchange(fd_, -1);
}

}  // namespace detail

std::expected<MessageBuffer, ShellError> MessageBuffer::create(std::size_t size) {
    MessageBuffer buffer;
    // mmap rejects a length of zero, so an empty message gets no memfd.
    if (size == 0) {
        return buffer;
    }
    detail::Fd fd(memfd_create("velto-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size must be set before the seals, which forbid resizing. Writes stay unsealed because
    // the mapping below is writable.
    if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::unexpected(ShellError::ChannelClosed);
    }
    // Populated at once: one call gives every page instead of a fault per page while the
    // message is written.
    void* data =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (data == MAP_FAILED) {
        return std::unexpected(ShellError::ChannelClosed);
    }
    buffer.fd_ = std::move(fd);
    buffer.data_ = static_cast<std::uint8_t*>(data);
    buffer.size_ = size;
    return buffer;
}

std::expected<MessageBuffer, ShellError> MessageBuffer::copy_of(
    std::span<const std::uint8_t> bytes) {
    auto buffer = create(bytes.size());
    if (buffer && !bytes.empty()) {
        std::memcpy(buffer->data_, bytes.data(), bytes.size());
    }
    return buffer;
}

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : fd_(std::move(other.fd_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
    if (this != &other) {
        // Must run before size_ is overwritten, since munmap needs the old length.
        unmap();
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MessageBuffer::~MessageBuffer() {
    unmap();
}

void MessageBuffer::unmap() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
}

}  // namespace shell
