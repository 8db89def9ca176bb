// Errors of the wire protocol: why the compact-encoding reader refused its
// input (WireError) and why framing, the message envelope or the connection
// failed (ProtoError). Both are plain values with fixed display texts; the
// session and relay layers wrap ProtoError and show its text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace proto {

// Why the reader of the compact encoding refused its input.
enum class WireError {
    Truncated,       // the input ended inside a value, or bytes were left after a message
    VarintOverflow,  // a varint did not end within its width
    InvalidBool,     // a bool byte other than 0 and 1
    InvalidChar,     // a char of length 0 or over 4, or not UTF-8
    InvalidUtf8,     // a string that is not UTF-8
    InvalidOption,   // an optional value's tag other than 0 and 1
    UnknownTag,      // an enumeration index past the last variant
    TooMany,         // a count larger than its message allows (more tiles than the frame's grid,
                     // or more elements than the bytes left could decode into at a sane cost)
};

// The fixed text of a wire error, shown after "malformed message: ".
std::string_view message(WireError error);

// What kind of I/O failure ended a read or write; the peer engine tells a
// peer that went away from other failures by it.
enum class IoKind {
    UnexpectedEof,      // the stream ended inside a read that needed more bytes
    ConnectionReset,    // ECONNRESET
    ConnectionAborted,  // ECONNABORTED
    NotConnected,       // ENOTCONN
    BrokenPipe,         // EPIPE
    Other,              // anything else (time-outs, cancellation, system errors)
};

namespace proto_error {
// A frame body or an envelope over the frame limit, or a frame over the smaller limit its
// reader set.
struct FrameTooLarge {
    std::uint64_t length = 0;        // the refused length
    std::uint64_t limit = 16777216;  // the limit it is over (the frame limit unless lowered)
    bool operator==(const FrameTooLarge&) const = default;
};
// decode was given no bytes at all.
struct Empty {
    bool operator==(const Empty&) const = default;
};
// The envelope's version byte is not the one this build speaks.
struct UnsupportedVersion {
    std::uint8_t version = 0;  // the received byte
    bool operator==(const UnsupportedVersion&) const = default;
};
// The message after the version byte did not decode.
struct Malformed {
    WireError error = WireError::Truncated;
    bool operator==(const Malformed&) const = default;
};
// The connection failed.
struct Io {
    IoKind kind = IoKind::Other;
    std::string text;  // the platform's text, or "early eof"
    bool operator==(const Io&) const = default;
};
}  // namespace proto_error

// Error of the frame layer and of the message envelope.
struct ProtoError
    : std::variant<proto_error::FrameTooLarge, proto_error::Empty, proto_error::UnsupportedVersion,
                   proto_error::Malformed, proto_error::Io> {
    using FrameTooLarge = proto_error::FrameTooLarge;
    using Empty = proto_error::Empty;
    using UnsupportedVersion = proto_error::UnsupportedVersion;
    using Malformed = proto_error::Malformed;
    using Io = proto_error::Io;
    using variant::variant;

    // The display text, e.g. "malformed message: Found a bool that wasn't 0 or 1".
    std::string message() const;
};

}  // namespace proto
