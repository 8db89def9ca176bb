#include "session/channel.hpp"

#include <cassert>
#include <limits>
#include <utility>

#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "session/record_cipher.hpp"

namespace session::channel {

namespace {

constexpr std::uint64_t LAST_COUNTER = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Nonce nonce(std::uint64_t counter) {
    Nonce out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    }
    return out;
}

namespace detail {

HalfState::HalfState(std::shared_ptr<Stream> connection_in, const Key& key_in)
    : connection(std::move(connection_in)), key(key_in) {
    sodium_ready();
    // Asio switches a socket to non-blocking mode inside the first operation
    // that starts on it, writing the socket's state; the first read and the
    // first write of the two halves would race on that. Switching it here,
    // while the halves are still being built, leaves later operations only
    // reading that state. A failure shows up again in the first operation.
    if (connection && !connection->native_non_blocking()) {
        boost::system::error_code ignored;
        connection->native_non_blocking(true, ignored);
    }
}

HalfState::HalfState(HalfState&& other) noexcept
    : connection(std::move(other.connection)),
      key(other.key),
      counter(std::exchange(other.counter, LAST_COUNTER)) {
    wipe(other.key.data(), other.key.size());
}

HalfState& HalfState::operator=(HalfState&& other) noexcept {
    if (this != &other) {
        connection = std::move(other.connection);
        key = other.key;
        counter = std::exchange(other.counter, LAST_COUNTER);
        wipe(other.key.data(), other.key.size());
    }
    return *this;
}

}  // namespace detail

boost::asio::awaitable<std::expected<void, SessionError>> Sender::send(
    const proto::messages::SessionMsg& message) {
    // Room for the tag, so sealing in place does not move the buffer.
    auto encoded = proto::encode(message, TAG_BYTES);
    if (!encoded) {
        co_return std::unexpected(SessionError(std::move(encoded.error())));
    }
    proto::Bytes record = std::move(*encoded);
    record.resize(record.size() + TAG_BYTES);
    co_return co_await send_envelope(record);
}

boost::asio::awaitable<std::expected<void, SessionError>> Sender::send_envelope(
    std::span<std::uint8_t> record) {
    assert(record.size() >= TAG_BYTES);
    const std::size_t plain_size = record.size() - TAG_BYTES;
    if (plain_size > proto::frame::MAX_FRAME) {
        co_return std::unexpected(
            SessionError(proto::ProtoError(proto::ProtoError::FrameTooLarge{plain_size})));
    }
    if (state_.counter == LAST_COUNTER) {
        co_return std::unexpected(SessionError::Exhausted{});
    }
    const auto record_nonce = nonce(state_.counter);
    ++state_.counter;
    record_cipher::seal(state_.key, record_nonce, record.first(plain_size),
                        record.subspan(plain_size).first<TAG_BYTES>());
    auto written = co_await proto::frame::write_frame(*state_.connection, record, &written_);
    if (!written) {
        co_return std::unexpected(SessionError(std::move(written.error())));
    }
    co_return std::expected<void, SessionError>{};
}

Receiver::Receiver(std::shared_ptr<Stream> connection, const Key& key,
                   std::shared_ptr<RecordPool> pool)
    : state_(std::move(connection), key), pool_(std::move(pool)) {}

boost::asio::awaitable<std::expected<std::optional<proto::messages::SessionMsg>, SessionError>>
Receiver::recv(std::size_t max_length) {
    using Result = std::expected<std::optional<proto::messages::SessionMsg>, SessionError>;
    held_ = 0;
    RecordPool::Record record;
    const auto room = [this, &record](std::size_t length) {
        record = pool_->take(length);
        return record.bytes;
    };
    auto frame = co_await proto::frame::read_frame_into(*state_.connection, room, max_length);
    if (!frame) {
        co_return std::unexpected(SessionError(std::move(frame.error())));
    }
    if (!*frame) {
        co_return Result{std::nullopt};
    }
    const std::span<std::uint8_t> body = record.bytes;
    if (body.size() < TAG_BYTES) {
        co_return std::unexpected(SessionError::Decrypt{});
    }
    const std::size_t plain_size = body.size() - TAG_BYTES;
    const auto record_nonce = nonce(state_.counter);
    // Opened in place: the tiles of a frame are then read straight out of the record.
    if (!record_cipher::open(state_.key, record_nonce, body.first(plain_size),
                             body.subspan(plain_size).first<TAG_BYTES>())) {
        co_return std::unexpected(SessionError::Decrypt{});
    }
    if (state_.counter == LAST_COUNTER) {
        co_return std::unexpected(SessionError::Exhausted{});
    }
    ++state_.counter;
    const std::weak_ptr<const void> viewed = record.owner;
    auto message = proto::decode_shared<proto::messages::SessionMsg>(body.first(plain_size),
                                                                     std::move(record.owner));
    if (!message) {
        co_return std::unexpected(SessionError(std::move(message.error())));
    }
    // Only the message's views are left to share the record now.
    if (!viewed.expired()) held_ = record.capacity;
    co_return Result{std::move(*message)};
}

}  // namespace session::channel
