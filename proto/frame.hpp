// The frame layer: every connection is a byte stream cut into frames, each a
// 4-byte big-endian length (at most MAX_FRAME) followed by that many body
// bytes. Works on any Asio async byte stream (TCP sockets, their halves,
// local socket pairs in tests).
//
// The layer keeps no state between frames and never resynchronises: after a
// FrameTooLarge on reading, the refused body is still in the stream, so the
// caller must end the connection on any error. One task may read while
// another writes; each direction has one user at a time. A read abandoned
// part-way loses the bytes it took, so a stream whose read was cancelled is
// not read again.
//
// This is the only header of the module that pulls in Asio.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "proto/envelope.hpp"
#include "proto/error.hpp"

namespace proto::frame {

namespace detail {

// A completion token that marks its handler as a continuation of the code that starts the
// operation. A read or write that can be done at once (the data is there, the socket has room)
// completes inside its start; a coroutine awaiting it is about to suspend, so its completion is
// queued on the starting thread and runs there next, instead of waking another thread to run it
// while this one goes idle.
template <class Token>
struct Continuation {
    Token token;
};

template <class Handler>
struct ContinuationHandler {
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

    Handler handler;
};

// The awaitable token of frame I/O: results as a tuple, completion as a continuation.
inline auto awaited() {
    return Continuation{boost::asio::as_tuple(boost::asio::use_awaitable)};
}

}  // namespace detail

// The ProtoError::Io for a failed read or write.
ProtoError io_error(const boost::system::error_code& error);

// The ProtoError::Io for a stream that ended inside a frame body: "early eof".
ProtoError early_eof();

// Reads one frame into memory the caller provides. Once the header has arrived and its length has
// passed the limits, `room(length)` is called once and returns where the body goes, exactly
// `length` bytes that need not be zeroed (the read overwrites them); a caller that keeps a buffer
// from one frame to the next hands it out again. Returns the body's length; std::nullopt when
// the stream ended cleanly before a frame was complete enough to have a length (0 to 3 header
// bytes); or FrameTooLarge (body left unread, `room` not called) or Io. A reader whose frames
// are known to be small passes a lower `max_length`: the room is asked for as soon as the header
// arrives, so a header alone would otherwise commit up to MAX_FRAME bytes for as long as the peer
// waits.
template <class AsyncReadStream, class Room>
requires std::is_invocable_r_v<std::span<std::uint8_t>, Room&, std::size_t>
    boost::asio::awaitable<std::expected<std::optional<std::size_t>, ProtoError>> read_frame_into(
        AsyncReadStream& stream, Room room, std::size_t max_length = MAX_FRAME) {
    namespace asio = boost::asio;
    using Result = std::expected<std::optional<std::size_t>, ProtoError>;
    std::array<std::uint8_t, 4> header{};
    const auto [header_error, header_read] =
        co_await asio::async_read(stream, asio::buffer(header), detail::awaited());
    (void)header_read;
    if (header_error == asio::error::eof) {
        co_return Result{std::nullopt};
    }
    if (header_error) {
        co_return std::unexpected(io_error(header_error));
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > MAX_FRAME) {
        co_return std::unexpected(ProtoError::FrameTooLarge{length});
    }
    if (length > max_length) {
        co_return std::unexpected(ProtoError::FrameTooLarge{length, max_length});
    }
    // Asked for only now that the length has passed the limit.
    const std::span<std::uint8_t> body = room(std::size_t{length});
    if (length == 0) {
        co_return Result{std::size_t{0}};
    }
    // A body that came in with its header (a small message usually does) is taken at once. As
    // an asynchronous read it would complete all the same, but only after a pass through the
    // scheduler, which hands its other work to an idle thread, waking it, each time.
    std::size_t taken = 0;
    if constexpr (requires(boost::system::error_code & e) {
                      stream.available(e);
                      stream.read_some(asio::buffer(body), e);
                  }) {
        boost::system::error_code error;
        // With the whole body waiting, the read cannot block.
        if (stream.available(error) >= length && !error) {
            taken = stream.read_some(asio::buffer(body), error);
            if (error) taken = 0;
        }
    }
    boost::system::error_code body_error;
    if (taken < length) {
        const auto [error, read] =
            co_await asio::async_read(stream, asio::buffer(body) + taken, detail::awaited());
        (void)read;
        body_error = error;
    }
    if (body_error == asio::error::eof) {
        co_return std::unexpected(early_eof());
    }
    if (body_error) {
        co_return std::unexpected(io_error(body_error));
    }
    co_return Result{std::size_t{length}};
}

// Reads one frame into a body of its own. Results and limits as read_frame_into.
template <class AsyncReadStream>
boost::asio::awaitable<std::expected<std::optional<Bytes>, ProtoError>> read_frame(
    AsyncReadStream& stream, std::size_t max_length = MAX_FRAME) {
    Bytes body;
    const auto room = [&body](std::size_t length) {
        body.resize(length);
        return std::span<std::uint8_t>(body);
    };
    auto read = co_await read_frame_into(stream, room, max_length);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        co_return std::optional<Bytes>{};
    }
    co_return std::optional<Bytes>{std::move(body)};
}

// Writes one frame carrying `body`, header and body in one gathered write.
// FrameTooLarge (nothing written) or Io. `body` must stay alive until the
// returned awaitable completes. When `progress` is given, every byte handed
// to the stream is added to it as the write goes on, so a watcher on the same
// task can tell a slow write from one that has stopped moving.
template <class AsyncWriteStream>
boost::asio::awaitable<std::expected<void, ProtoError>> write_frame(
    AsyncWriteStream& stream, std::span<const std::uint8_t> body,
    std::uint64_t* progress = nullptr) {
    namespace asio = boost::asio;
    if (body.size() > MAX_FRAME) {
        co_return std::unexpected(ProtoError::FrameTooLarge{body.size()});
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::array<std::uint8_t, 4> header{
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                    asio::buffer(body.data(), body.size())};
    std::size_t counted = 0;
    const auto count = [&](const boost::system::error_code& error, std::size_t done) {
        if (progress != nullptr) {
            *progress += done - counted;
            counted = done;
        }
        return asio::transfer_all()(error, done);
    };
    const auto [error, written] =
        co_await asio::async_write(stream, buffers, count, detail::awaited());
    if (progress != nullptr) *progress += written - counted;
    if (error) {
        co_return std::unexpected(io_error(error));
    }
    co_return std::expected<void, ProtoError>{};
}

}  // namespace proto::frame

template <class Token, class... Signatures>
struct boost::asio::async_result<proto::frame::detail::Continuation<Token>, Signatures...>
    : boost::asio::async_result<Token, Signatures...> {
    template <class Initiation>
    struct Wrapped {
        template <class Handler, class... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(
                proto::frame::detail::ContinuationHandler<std::decay_t<Handler>>{
                    std::forward<Handler>(handler)},
                std::forward<Args>(args)...);
        }

        Initiation initiation;
    };

    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return boost::asio::async_result<Token, Signatures...>::initiate(
            Wrapped<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
            std::forward<RawToken>(token).token, std::forward<Args>(args)...);
    }
};

// The continuation handler has every association (executor, allocator, cancellation slot) of the
// handler it wraps.
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, proto::frame::detail::ContinuationHandler<Handler>,
                               Default> : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(
        const proto::frame::detail::ContinuationHandler<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const proto::frame::detail::ContinuationHandler<Handler>& h,
                    const Default& fallback) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, fallback)) {
        return Associator<Handler, Default>::get(h.handler, fallback);
    }
};
