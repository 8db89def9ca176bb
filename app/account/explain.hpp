// The Turkish sentence the page shows for an account-server failure. The only place where such
// failures become user text: only the error's kind, status, machine-readable code and
// Retry-After hint choose the sentence, never the server's own wording. Pure function.
#pragma once

#include <cstdint>
#include <string>

#include "app/account/error.hpp"

namespace velto_remote::account {

std::string explain(const AccountError& error);

// How long to wait, in the unit that fits: "N saniye", "N dakika" or "N saat", rounded up.
std::string waiting_time(std::uint64_t seconds);

}  // namespace velto_remote::account
