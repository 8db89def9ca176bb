#include "session/wipe.hpp"

#include <sodium.h>

#include <cstdlib>

namespace session {

void wipe(void* data, std::size_t size) noexcept {
    sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
    // Growing to the capacity never reallocates, and makes every byte of the
    // buffer part of the string, so the whole buffer is wiped legally.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

void sodium_ready() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace session
