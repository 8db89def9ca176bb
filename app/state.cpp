#include "app/state.hpp"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace velto_remote {

bool AppState::is_sharing() {
    const auto slot = sharing.acquire();
    return slot && (*slot)->has_value();
}

std::string hostname() {
    for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && g_utf8_validate(value, -1, nullptr)) {
            return value;
        }
    }
    // A shell keeps HOSTNAME to itself, so a program started from one usually
    // finds neither variable; the system's own name tells computers apart.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) == 0 && name.front() != '\0' &&
        g_utf8_validate(name.data(), -1, nullptr)) {
        return name.data();
    }
    return "velto Remote";
}

}  // namespace velto_remote
