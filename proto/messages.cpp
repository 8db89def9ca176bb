/*
 * Maps enumeration values to fixed names by switch; the returned views point at string literals,
 * so they stay valid for the whole run.
 */
#include "proto/messages.hpp"

namespace proto::messages {

std::string_view to_string(AuthMode mode) {
    switch (mode) {
        case AuthMode::Code:
            return "Code";
        case AuthMode::Password:
            return "Password";
    }
    // Reached only by a value outside the enumerators, such as a cast from 2.
    return "?";
}

std::string_view to_string(RelayErrorCode code) {
    switch (code) {
        case RelayErrorCode::Offline:
            return "Offline";
        case RelayErrorCode::BadToken:
            return "BadToken";
        case RelayErrorCode::BadProof:
            return "BadProof";
        case RelayErrorCode::Protocol:
            return "Protocol";
        case RelayErrorCode::RateLimited:
            return "RateLimited";
        case RelayErrorCode::Unavailable:
            return "Unavailable";
        case RelayErrorCode::AccountRejected:
            return "AccountRejected";
        case RelayErrorCode::AccountsDisabled:
            return "AccountsDisabled";
    }
    // As above, a number with no enumerator, here 8 or more, still yields printable text.
    return "?";
}

}  // namespace proto::messages
