// Shared memory that carries a channel's messages from the window to the web
// process: one anonymous memfd per channel (never in a file system, so no
// other user can open it; only a process handed the descriptor can read it),
// rewritten with each message. It is made on the first non-empty message and
// grows to the largest one; the window writes the next message only after the
// web process has answered the previous one, which it copies out before
// answering, so reusing it costs one copy of the bytes and no fresh pages.
// Owned by the window's record of the channel and freed with it.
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

class MessageMemory {
  public:
    // Puts `bytes` at the start of the memory; ChannelClosed when the system
    // gives no memory for it.
    std::expected<void, ShellError> write(std::span<const std::uint8_t> bytes);

    // The memfd, or -1 before the first write.
    int fd() const { return fd_.get(); }

  private:
    Fd fd_;
};

}  // namespace shell::detail
