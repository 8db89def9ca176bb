// Reading and upsetting the program's entries in the secret store, for tests that run against a
// private keyring (tests/support/bus_environment.hpp): what an entry holds as one comparable
// string, and a second item with an entry's attributes, which makes every write and delete of
// that entry fail the way a store that someone else edited does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/vault.hpp"
#include "tests/support/keyring.hpp"

namespace velto_test {

// What the store holds under `entry`: its text, "none", or "error: " and the store's sentence.
inline std::string stored_secret(std::string_view entry) {
    namespace vault = velto_remote::vault;
    const auto read = vault::load_secret(entry);
    if (!read) return "error: " + vault::message(read.error());
    if (!*read) return "none";
    return std::string((*read)->view());
}

// Adds a second item with the attributes of `entry` (marked "copy" "2") to the keyring on `bus`.
inline void add_duplicate(const PrivateBus& bus, std::string_view entry) {
    namespace vault = velto_remote::vault;
    const auto made =
        run_program({"secret-tool", "store", "--label=copy", "service", std::string(vault::SERVICE),
                     "username", std::string(entry), "target", "default", "copy", "2"},
                    bus.environment(), "kopya");
    ASSERT_EQ(made.status, 0) << made.output;
}

// Removes the item add_duplicate() made, if there is one.
inline void remove_duplicate(const PrivateBus& bus) {
    (void)run_program({"secret-tool", "clear", "copy", "2"}, bus.environment());
}

// Removes every item of `entry`, the duplicate included.
inline void clear_entry(const PrivateBus& bus, std::string_view entry) {
    namespace vault = velto_remote::vault;
    (void)run_program({"secret-tool", "clear", "service", std::string(vault::SERVICE), "username",
                       std::string(entry)},
                      bus.environment());
}

}  // namespace velto_test
