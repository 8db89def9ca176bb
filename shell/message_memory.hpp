// One page-channel message in shared memory: an anonymous memfd of exactly the message's size
// (never in a file system, so no other user can open it; only a process handed the descriptor
// can read it), mapped writable here so that the sender builds the message straight into it.
// The window hands the descriptor to the web process, which copies the message into the page's
// ArrayBuffer before it answers; only then may the channel give the same memory to a later
// message of its size (see ChannelQueue::recycle), so that writing a message costs one copy and
// no fresh pages. Its size is sealed, so no mapping of it can lose pages.
//
// States: empty (a zero-length message: no memfd, no mapping) or holding a mapped memfd. Owns
// both; moving leaves the source empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "shell/error.hpp"

namespace shell {

namespace detail {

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

}  // namespace detail

class MessageBuffer {
  public:
    // A message of `size` bytes, all zero until written; ChannelClosed when the system gives no
    // memory for it (nothing sent on a channel could then reach the page).
    static std::expected<MessageBuffer, ShellError> create(std::size_t size);
    // A message holding a copy of `bytes`.
    static std::expected<MessageBuffer, ShellError> copy_of(std::span<const std::uint8_t> bytes);

    MessageBuffer() = default;
    MessageBuffer(MessageBuffer&& other) noexcept;
    MessageBuffer& operator=(MessageBuffer&& other) noexcept;
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    ~MessageBuffer();

    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The memfd, or -1 for an empty message.
    int fd() const { return fd_.get(); }

  private:
    void unmap();

    detail::Fd fd_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace shell
