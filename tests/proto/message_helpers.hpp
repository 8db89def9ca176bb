// Test helpers: any top-level message as one value, hex parsing, and
// encode/decode dispatched on the message type.
#pragma once

#include <cctype>
#include <expected>
#include <span>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "proto/envelope.hpp"
#include "proto/messages.hpp"

namespace proto_test {

using AnyMessage =
    std::variant<proto::messages::SessionMsg, proto::messages::AuthHello, proto::messages::AuthSalt,
                 proto::messages::RelayRequest, proto::messages::RelayResponse>;

// Which top-level type a byte string is decoded as; same order as AnyMessage.
enum class Kind { Session, Hello, Salt, Request, Response };

// Relies on Kind listing the types in the order of the AnyMessage alternatives. Index 3 is
// RelayRequest and becomes Kind::Request; reordering one list alone would decode messages as the
// wrong type.
inline Kind kind_of(const AnyMessage& message) {
    return static_cast<Kind>(message.index());
}

// "01 0A FF" -> bytes; spaces are ignored.
inline proto::Bytes hex(std::string_view text) {
    proto::Bytes out;
    // Holds the first digit of a pair until the second arrives; -1 means no digit is waiting.
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("hex");
        const int nibble = std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            // For "AC" this joins 10 and 12 as 10 << 4 | 12 = 172. Spaces are skipped before
            // pairing, so a pair may even be split by one.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // A leftover digit throws, so a mistyped table row fails loudly instead of losing half a byte.
    if (high >= 0) throw std::invalid_argument("odd hex");
    return out;
}

// The visit picks encode for the type held, so the result carries no mark of which type it was;
// decoding needs the Kind alongside.
inline std::expected<proto::Bytes, proto::ProtoError> encode_any(const AnyMessage& message) {
    return std::visit([](const auto& m) { return proto::encode(m); }, message);
}

template <class T>
std::expected<AnyMessage, proto::ProtoError> decode_as(std::span<const std::uint8_t> bytes) {
    auto decoded = proto::decode<T>(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    // Names the alternative outright, so the variant's index matches the type that was asked for.
    return AnyMessage{std::in_place_type<T>, std::move(*decoded)};
}

inline std::expected<AnyMessage, proto::ProtoError> decode_any(
    Kind kind, std::span<const std::uint8_t> bytes) {
    switch (kind) {
        case Kind::Session:
            return decode_as<proto::messages::SessionMsg>(bytes);
        case Kind::Hello:
            return decode_as<proto::messages::AuthHello>(bytes);
        case Kind::Salt:
            return decode_as<proto::messages::AuthSalt>(bytes);
        case Kind::Request:
            return decode_as<proto::messages::RelayRequest>(bytes);
        case Kind::Response:
            return decode_as<proto::messages::RelayResponse>(bytes);
    }
    // Reached just for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new Kind is not handled.
    return std::unexpected(proto::ProtoError::Empty{});
}

}  // namespace proto_test
