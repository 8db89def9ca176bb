// The compact binary encoding of the protocol's messages.
//
// Values carry no field names or type marks: each is written by its declared
// type, records field by field in declaration order. Unsigned integers are
// LEB128 varints (u16 at most 3 bytes, u32 at most 5, u64 at most 10),
// signed ones zigzag-mapped first; enumeration indexes are u32 varints;
// bools and option tags are single bytes; strings and byte vectors carry a
// u64 length; a char is a length byte (1 to 4) and its UTF-8 bytes.
//
// Writers append to a growing buffer and cannot fail; a string that is not
// UTF-8 goes out with U+FFFD for each undecodable run, so every message
// written is one a reader accepts. Readers take one value
// from the front of the input and never allocate more than the input could
// fill: announced lengths are checked against the bytes left before any
// copy, sequences reserve at most 1 MiB up front, and a count whose elements
// would cost more than twice the bytes left (beyond that 1 MiB) is refused,
// as is a frame with more tiles than its 64x64 grid has; a message thus
// decodes into at most a few times its size. Nothing here touches
// sockets; framing is proto/frame.hpp, the version envelope proto/envelope.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "proto/error.hpp"
#include "proto/messages.hpp"

namespace proto::wire {

// ---------------------------------------------------------------------------
// Primitives.

// Appends `value` as an unsigned varint in the fewest bytes.
void write_varint(Bytes& out, std::uint64_t value);
// The same at `at`, which has room for 10 bytes; returns the byte after the varint.
std::uint8_t* write_varint(std::uint8_t* at, std::uint64_t value);

// Zigzag map of a signed 32-bit value (0→0, −1→1, 1→2, ...), and back.
constexpr std::uint32_t zigzag(std::int32_t n) {
    const auto u = static_cast<std::uint32_t>(n);
    return (u << 1) ^ (n < 0 ? 0xFFFFFFFFu : 0u);
}
constexpr std::int32_t unzigzag(std::uint32_t u) {
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

// Cursor over an input range. The first refusal sticks: later reads return
// zero values and do not move, so a record reader can read all its fields
// and look at error() once. The input must outlive the reader.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> input) : rest_(input) {}
    // A reader whose blocks are views into `input`, which `owner` keeps alive, instead of copies.
    Reader(std::span<const std::uint8_t> input, std::shared_ptr<const void> owner)
        : rest_(input), owner_(std::move(owner)) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32();
    bool boolean();
    // An enumeration index below `count`, else UnknownTag.
    std::uint32_t tag(std::uint32_t count);
    // An optional value's tag byte: true when a value follows.
    bool option();
    // `n` raw bytes, or an empty span and Truncated.
    std::span<const std::uint8_t> take(std::uint64_t n);
    std::string string();
    char32_t character();
    Bytes bytes();
    // A byte vector's bytes as a block: a view sharing the owner's memory when the reader has an
    // owner, else a copy.
    Block block();
    // A sequence count, with how many elements may be reserved up front for
    // elements of `element_size` bytes in memory.
    std::uint64_t count(std::size_t element_size, std::size_t& reserve);

    // How many devices a device list keeps; later ones are checked and dropped. Unlimited unless
    // set, so that a relay's list is read whole.
    std::uint64_t device_limit() const { return device_limit_; }
    void set_device_limit(std::uint64_t limit) { device_limit_ = limit; }

    // Records a refusal unless one is already recorded.
    void fail(WireError error);
    bool ok() const { return !error_; }
    std::optional<WireError> error() const { return error_; }
    std::span<const std::uint8_t> rest() const { return rest_; }

  private:
    std::uint64_t varint(unsigned max_bytes, std::uint8_t last_max);

    std::span<const std::uint8_t> rest_;
    std::optional<WireError> error_;
    std::uint64_t device_limit_ = UINT64_MAX;
    std::shared_ptr<const void> owner_;
};

// ---------------------------------------------------------------------------
// Per-type writers and readers.

// Every type with a writer and a reader.
template <class T>
concept Value = std::same_as<T, messages::AuthMode> || std::same_as<T, messages::AuthHello> ||
    std::same_as<T, messages::AuthSalt> || std::same_as<T, messages::MonitorInfo> ||
    std::same_as<T, messages::HostInfo> || std::same_as<T, messages::Tile> ||
    std::same_as<T, messages::Frame> || std::same_as<T, messages::MouseButton> ||
    std::same_as<T, messages::NamedKey> || std::same_as<T, messages::Key> ||
    std::same_as<T, messages::InputEvent> || std::same_as<T, messages::PermissionKind> ||
    std::same_as<T, messages::DenyReason> || std::same_as<T, messages::SessionMsg> ||
    std::same_as<T, messages::RelayErrorCode> || std::same_as<T, messages::AccountState> ||
    std::same_as<T, messages::AccountClaim> || std::same_as<T, messages::AccountDevice> ||
    std::same_as<T, messages::RelayRequest> || std::same_as<T, messages::RelayResponse>;

// Appends the encoding of `value`.
template <Value T>
void write(Bytes& out, const T& value);

// How many bytes write() appends for `value`, found without writing them, so
// a buffer can be sized once for the whole message.
template <Value T>
std::size_t encoded_size(const T& value);

// Reads one value from the front of `in`. On error the reader holds it and
// the returned value is meaningless.
template <Value T>
T read(Reader& in);

// Reads one value from the front of `input` and, on success, advances
// `input` past it. Bytes after the value are not looked at.
template <Value T>
std::expected<T, WireError> read(std::span<const std::uint8_t>& input) {
    Reader in(input);
    T value = read<T>(in);
    if (auto error = in.error()) {
        return std::unexpected(*error);
    }
    input = in.rest();
    return value;
}

}  // namespace proto::wire
