#include "shell/message_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace shell::detail {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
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

std::expected<void, ShellError> MessageMemory::write(std::span<const std::uint8_t> bytes) {
    if (fd_.get() < 0) {
        fd_ = Fd(memfd_create("velto-channel", MFD_CLOEXEC));
        if (fd_.get() < 0) {
            return std::unexpected(ShellError::ChannelClosed);
        }
    }
    // pwrite copies straight into the memfd's pages, which stay from the
    // channel's earlier messages: one copy, no mapping, no fresh pages.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(ShellError::ChannelClosed);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace shell::detail
