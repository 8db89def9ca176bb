// The encrypted record channel between viewer and host, in two halves.
//
// After the sign-in handshake every session message travels as one record:
// one frame whose body is the ChaCha20-Poly1305 sealing of the message's
// envelope, under the direction's key, with the record counter as nonce and
// the protocol's record label as associated data. A record that is replayed,
// dropped, reordered, altered or reflected makes the next decryption fail.
//
// The handshake builds both halves over one connection (a shared socket) and
// sends and receives record 0 itself; then the `Sender` goes to the session
// loop and the `Receiver` to the reader task. Both halves of a connection are
// built before either is used (building one prepares the shared socket). Each half is used by one
// task at a time; the two may run at once, since a socket allows one read and one write in flight
// together. Halves move but never copy (a copied counter would reuse a nonce). Destroying a half
// wipes its key and drops its share of the socket; the socket closes when both halves are gone.
// After any error the owner stops using the half.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "proto/envelope.hpp"
#include "proto/messages.hpp"
#include "session/error.hpp"
#include "session/record_pool.hpp"
#include "session/wipe.hpp"

namespace session {

// The byte stream a sign-in runs on and the record channel lives on.
using Stream = boost::asio::ip::tcp::socket;

}  // namespace session

namespace session::channel {

// Bytes of a direction key, and of the tag every record carries.
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t TAG_BYTES = 16;

using Key = SecretBytes<KEY_BYTES>;
using Nonce = std::array<std::uint8_t, 12>;

namespace detail {
// What each half owns: its share of the connection, its key and its counter.
// Moving leaves the source without a connection, with a wiped key and a
// used-up counter, so a moved-from half can never reuse a nonce.
struct HalfState {
    HalfState(std::shared_ptr<Stream> connection, const Key& key);
    HalfState(HalfState&& other) noexcept;
    HalfState& operator=(HalfState&& other) noexcept;
    ~HalfState() = default;  // the key wipes itself

    std::shared_ptr<Stream> connection;
    Key key;
    std::uint64_t counter = 0;
};
}  // namespace detail

// The nonce of record `counter`: four zero bytes, then the counter big-endian.
Nonce nonce(std::uint64_t counter);

class Sender {
  public:
    // The sending half over `connection` with the direction's key; counter 0.
    Sender(std::shared_ptr<Stream> connection, const Key& key)
        : state_(std::move(connection), key) {}

    // Seals `message` as the next record and writes it as one frame. Errors:
    // Proto (the message does not encode or its record is over the frame
    // limit, or the write failed) and Exhausted (the counter reached 2^64 - 1;
    // nothing is written). Once the counter has moved, a failed write keeps
    // it moved: the half is not to be used again after an error.
    boost::asio::awaitable<std::expected<void, SessionError>> send(
        const proto::messages::SessionMsg& message);

    // The same for a message whose envelope is already written out (a screen frame, see
    // proto::FrameEnvelope): `record` is the envelope followed by TAG_BYTES of room for the tag,
    // and is sealed in place, so its bytes are overwritten. An envelope over the frame limit is
    // refused with nothing written and the counter unmoved. `record` must stay alive until the
    // returned awaitable completes.
    boost::asio::awaitable<std::expected<void, SessionError>> send_envelope(
        std::span<std::uint8_t> record);

    // The counter of the next record to send.
    std::uint64_t counter() const { return state_.counter; }

    // Bytes handed to the connection so far, growing while a send is under way: a send whose
    // count stands still is waiting for a peer that does not read.
    std::uint64_t bytes_written() const { return written_; }

    // Test seam: jump the counter, to reach its end without 2^64 records.
    void set_counter_for_testing(std::uint64_t counter) { state_.counter = counter; }

  private:
    detail::HalfState state_;
    std::uint64_t written_ = 0;
};

class Receiver {
  public:
    // The receiving half over `connection` with the direction's key; counter 0. Records are read
    // into memory of `pool` (a pool of its own unless given, to watch what it lends).
    Receiver(std::shared_ptr<Stream> connection, const Key& key,
             std::shared_ptr<RecordPool> pool = RecordPool::create());

    // Reads and opens the next record. No message when the peer closed the
    // connection between records. Errors: Proto (read failure, frame over the
    // limit, close inside a record, plaintext that is not a session message),
    // Decrypt (the record does not authenticate; the counter stays) and
    // Exhausted (the counter reached 2^64 - 1). A caller that expects a small
    // record lowers `max_length`, the limit of its frame (see read_frame).
    // The record is read into memory kept from earlier records and opened in
    // place; a frame's tiles stay views into it (see RecordPool), so it is
    // reused only once the message is gone.
    boost::asio::awaitable<std::expected<std::optional<proto::messages::SessionMsg>, SessionError>>
    recv(std::size_t max_length = proto::frame::MAX_FRAME);

    // The memory the message `recv` returned last keeps alive: its record's buffer while the
    // message holds views into it, else nothing.
    std::size_t held_bytes() const { return held_; }

    // The counter of the next record expected.
    std::uint64_t counter() const { return state_.counter; }

    // Test seam: jump the counter, to reach its end without 2^64 records.
    void set_counter_for_testing(std::uint64_t counter) { state_.counter = counter; }

  private:
    detail::HalfState state_;
    std::shared_ptr<RecordPool> pool_;
    std::size_t held_ = 0;
};

}  // namespace session::channel
