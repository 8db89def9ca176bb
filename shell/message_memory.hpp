// Shared memory that carries one channel message from the window to the web
// process: an anonymous memfd (never in a file system, so no other user can
// open it; only a process that is handed the descriptor can read it) holding
// exactly the message's bytes, sealed against any change of size or content
// before it is handed over. The descriptor is owned by the returned value and
// closed with it; handing it to WebKit passes a duplicate.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "shell/error.hpp"

namespace shell::detail {

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release();

  private:
    int fd_ = -1;
};

// A sealed memfd holding a copy of `bytes` (which must not be empty);
// ChannelClosed when the system gives no memory for it.
std::expected<Fd, ShellError> message_memory(std::span<const std::uint8_t> bytes);

}  // namespace shell::detail
