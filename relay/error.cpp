/*
 * Turns a client error into display text by visiting the variant with one overload per
 * alternative.
 */
#include "relay/error.hpp"

#include <fmt/format.h>

namespace relay::client {
namespace {

// A new alternative in ClientError needs an overload here, or the visit in message() does not
// compile.
struct Text {
    std::string operator()(const ClientError::Io& e) const {
        // Only the text is shown; the error code stays with the caller, since it may be empty.
        return fmt::format("cannot reach the relay: {}", e.text);
    }
    std::string operator()(const ClientError::Proto& e) const { return e.error.message(); }
    std::string operator()(const ClientError::Closed&) const {
        return "the relay closed the connection";
    }
    std::string operator()(const ClientError::Refused& e) const {
        return fmt::format("the relay refused: {}", proto::messages::to_string(e.code));
    }
    std::string operator()(const ClientError::Unexpected&) const {
        return "unexpected answer from the relay";
    }
    std::string operator()(const ClientError::Timeout&) const {
        return "the relay did not answer in time";
    }
};

}  // namespace

std::string ClientError::message() const {
    return std::visit(Text{}, *this);
}

}  // namespace relay::client
