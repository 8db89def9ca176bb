#pragma once

// Every refusal code the relay can send, with the name it is shown by. Shared by the wire tests,
// which pin the names, and the relay client tests, which check that a refusal carries its name.
// Header-only constant data.

#include <string_view>
#include <utility>
#include <vector>

#include "proto/messages.hpp"

namespace velto_test {

inline const std::vector<std::pair<proto::messages::RelayErrorCode, std::string_view>>&
relay_error_names() {
    using proto::messages::RelayErrorCode;
    static const std::vector<std::pair<RelayErrorCode, std::string_view>> names = {
        {RelayErrorCode::Offline, "Offline"},
        {RelayErrorCode::BadToken, "BadToken"},
        {RelayErrorCode::BadProof, "BadProof"},
        {RelayErrorCode::Protocol, "Protocol"},
        {RelayErrorCode::RateLimited, "RateLimited"},
        {RelayErrorCode::Unavailable, "Unavailable"},
        {RelayErrorCode::AccountRejected, "AccountRejected"},
        {RelayErrorCode::AccountsDisabled, "AccountsDisabled"},
    };
    return names;
}

}  // namespace velto_test
