#include "shell/message_memory.hpp"

#include <fcntl.h>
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

std::expected<Fd, ShellError> message_memory(std::span<const std::uint8_t> bytes) {
    Fd fd(memfd_create("velto-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0) {
        return std::unexpected(ShellError::ChannelClosed);
    }
    // write() copies straight into the memfd's pages: one copy, no mapping.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(ShellError::ChannelClosed);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
        return std::unexpected(ShellError::ChannelClosed);
    }
    return fd;
}

}  // namespace shell::detail
