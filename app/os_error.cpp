#include "app/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace velto_remote {

std::string os_error_text(int code) {
    // The category's message is thread-safe, unlike strerror.
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace velto_remote
