#include "app/state.hpp"

#include <glib.h>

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
    return "velto Remote";
}

}  // namespace velto_remote
