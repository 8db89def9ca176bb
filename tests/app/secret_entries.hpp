// Reading and upsetting the program's entries in the secret store, for tests that run against a
// private keyring (tests/support/bus_environment.hpp) or the test desktop's: what an entry holds as
// one comparable string, and a second item with an entry's attributes, which makes every write and
// delete of that entry fail the way a store that someone else edited does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

// Adds a second item with the attributes of `entry` (marked "copy" "2") to the keyring of the
// session bus in `environment` ("NAME=value" entries, current_environment() for this process's).
inline void add_duplicate(const std::vector<std::string>& environment, std::string_view entry) {
    namespace vault = velto_remote::vault;
    const auto made =
        run_program({"secret-tool", "store", "--label=copy", "service", std::string(vault::SERVICE),
                     "username", std::string(entry), "target", "default", "copy", "2"},
                    environment, "kopya");
    ASSERT_EQ(made.status, 0) << made.output;
}

// The same on the keyring on `bus`.
inline void add_duplicate(const PrivateBus& bus, std::string_view entry) {
    add_duplicate(bus.environment(), entry);
}

// Removes the item add_duplicate() made, if there is one.
inline void remove_duplicate(const PrivateBus& bus) {
    (void)run_program({"secret-tool", "clear", "copy", "2"}, bus.environment());
}

// Removes every item of `entry`, the duplicate included, from the keyring of the session bus in
// `environment`.
inline void clear_entry(const std::vector<std::string>& environment, std::string_view entry) {
    namespace vault = velto_remote::vault;
    (void)run_program({"secret-tool", "clear", "service", std::string(vault::SERVICE), "username",
                       std::string(entry)},
                      environment);
}

// The same on the keyring on `bus`.
inline void clear_entry(const PrivateBus& bus, std::string_view entry) {
    clear_entry(bus.environment(), entry);
}

}  // namespace velto_test
