/*
 * Puts the version byte in front of an encoded message and takes it off again. Reading goes in a
 * fixed order: the version is checked first, a wire::Reader is set up over the bytes behind it,
 * and read_message decodes and insists that nothing is left over. The decoding functions differ
 * mainly in how they prepare that reader, while response_kind stops after the tag.
 */
#include "proto/envelope.hpp"

#include "proto/wire.hpp"

namespace proto {

template <Message T>
std::expected<Bytes, ProtoError> encode(const T& message, std::size_t spare) {
    // The 1 is the version byte, so a message of 16'777'215 encoded bytes just fits and one byte
    // more is refused before anything is allocated.
    const std::size_t size = 1 + wire::encoded_size(message);
    if (size > frame::MAX_FRAME) {
        return std::unexpected(ProtoError::FrameTooLarge{size});
    }
    // One allocation: a screen frame is megabytes of tiles, and growing the
    // buffer as they are appended would copy them over and over.
    Bytes out;
    out.reserve(size + spare);
    out.push_back(VERSION);
    wire::write(out, message);
    return out;
}

namespace {

// Success also guarantees at least one byte, which the callers' subspan(1) relies on.
std::expected<void, ProtoError> check_version(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(ProtoError::Empty{});
    if (bytes[0] != VERSION) return std::unexpected(ProtoError::UnsupportedVersion{bytes[0]});
    return {};
}

// The message of type T in the envelope `in` reads after its version byte, which must be all of it.
template <Message T>
std::expected<T, ProtoError> read_message(wire::Reader& in) {
    // The reader keeps its error instead of throwing it, so the value returned here means nothing
    // until in.error() has been checked.
    T message = wire::read<T>(in);
    if (auto error = in.error()) return std::unexpected(ProtoError::Malformed{*error});
    // Trailing bytes are refused like a message cut short.
    if (!in.rest().empty()) return std::unexpected(ProtoError::Malformed{WireError::Truncated});
    return message;
}

}  // namespace

template <Message T>
std::expected<T, ProtoError> decode(std::span<const std::uint8_t> bytes) {
    if (auto checked = check_version(bytes); !checked) return std::unexpected(checked.error());
    wire::Reader in(bytes.subspan(1));
    return read_message<T>(in);
}

template <Message T>
std::expected<T, ProtoError> decode_shared(std::span<const std::uint8_t> bytes,
                                           std::shared_ptr<const void> owner) {
    if (auto checked = check_version(bytes); !checked) return std::unexpected(checked.error());
    wire::Reader in(bytes.subspan(1), std::move(owner));
    return read_message<T>(in);
}

std::expected<messages::RelayResponse, ProtoError> decode_response(
    std::span<const std::uint8_t> bytes, std::uint64_t max_devices) {
    if (auto checked = check_version(bytes); !checked) return std::unexpected(checked.error());
    wire::Reader in(bytes.subspan(1));
    // Must be set before the read, because the limit applies while the list is being decoded.
    in.set_device_limit(max_devices);
    return read_message<messages::RelayResponse>(in);
}

std::expected<std::size_t, ProtoError> response_kind(std::span<const std::uint8_t> bytes) {
    if (auto checked = check_version(bytes); !checked) return std::unexpected(checked.error());
    wire::Reader in(bytes.subspan(1));
    // The variant's size bounds the tag, so the result is a valid index; the bytes behind it stay
    // unchecked and may still fail to decode.
    const std::uint32_t kind = in.tag(std::variant_size_v<messages::RelayResponse::variant>);
    if (auto error = in.error()) return std::unexpected(ProtoError::Malformed{*error});
    return kind;
}

#define VELTO_ENVELOPE_INSTANTIATE(Type)                                                        \
    template std::expected<Bytes, ProtoError> encode<Type>(const Type&, std::size_t);           \
    template std::expected<Type, ProtoError> decode<Type>(std::span<const std::uint8_t>);       \
    template std::expected<Type, ProtoError> decode_shared<Type>(std::span<const std::uint8_t>, \
                                                                 std::shared_ptr<const void>);

// The templates are defined in this source file, so other files can link only to the types
// instantiated here; a type added to Message needs its line too.
VELTO_ENVELOPE_INSTANTIATE(messages::SessionMsg)
VELTO_ENVELOPE_INSTANTIATE(messages::AuthHello)
VELTO_ENVELOPE_INSTANTIATE(messages::AuthSalt)
VELTO_ENVELOPE_INSTANTIATE(messages::RelayRequest)
VELTO_ENVELOPE_INSTANTIATE(messages::RelayResponse)

#undef VELTO_ENVELOPE_INSTANTIATE

}  // namespace proto
