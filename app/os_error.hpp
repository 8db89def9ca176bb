// How an operating-system error reads in the page: the system's description followed by a
// space and "(os error N)", e.g. "Permission denied (os error 13)". Shared by every module of
// the application that reports file failures.
#pragma once

#include <string>

namespace velto_remote {

// The text of the errno value `code`.
std::string os_error_text(int code);

}  // namespace velto_remote
