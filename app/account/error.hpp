// The error of every account-server operation, and how an answer that is not a success becomes
// one. AccountError carries no text of its own (explain.hpp turns it into the page's sentence),
// so no server wording and no secret can reach the user or a log through it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velto_remote::account {

// The request could not be sent or its answer not read completely: name resolution,
// connection, TLS, either time-out, an error while reading the body.
struct Transport {
    bool operator==(const Transport&) const = default;
};

// The server answered with a status outside 200 to 299.
struct Status {
    std::uint16_t status = 0;
    // The answer's machine-readable error code (1 to 64 bytes), or empty.
    std::string code;
    // The Retry-After hint in seconds, capped at 86400.
    std::optional<std::uint64_t> retry_after;

    bool operator==(const Status&) const = default;
};

// The answer cannot be used: a body over the size bound, a success body that is not JSON, or a
// value that lacks or fails what the operation requires.
struct Unexpected {
    bool operator==(const Unexpected&) const = default;
};

using AccountError = std::variant<Transport, Status, Unexpected>;

// The Status error for an answer: the status, the "error" member of a JSON object body as the
// code, and the Retry-After header text (as received, or none) read as seconds.
Status error_from(std::uint16_t status, std::span<const std::uint8_t> body,
                  std::optional<std::string_view> retry_after);

// The Retry-After rule alone: optional blanks, an optional "+", decimal digits that fit 64 bits,
// optional blanks; capped at 86400. Anything else gives none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view text);

}  // namespace velto_remote::account
