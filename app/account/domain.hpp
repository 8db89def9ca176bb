// The account domain: the host name of the built-in account server, fixed when the program is
// built (CMake setting VELTO_ACCOUNT_DOMAIN). It forms the default base address, the suffix that
// the user-name rule removes and every account address. The default, "velto.example", is a
// reserved name: a build that sets no domain of its own reaches no real server.
#pragma once

#include <string>
#include <string_view>

namespace velto_remote::account {

inline constexpr std::string_view ACCOUNT_DOMAIN = VELTO_ACCOUNT_DOMAIN;

// "https://" followed by the account domain.
inline std::string default_base() {
    return "https://" + std::string(ACCOUNT_DOMAIN);
}

}  // namespace velto_remote::account
