// A whole test program on a private session bus: a GoogleTest environment that starts a
// PrivateKeyring (or a bare PrivateBus with no Secret Service) before the first test, makes it
// the process's session bus, and stops it after the last test.
//
// GLib connects to the session bus once per process, so the bus has to be in place before any
// test talks to D-Bus; that is why it is an environment and not a fixture. A test file registers
// one at namespace scope; GoogleTest owns it:
//
//     const auto& keyring = velto_test::add_bus_environment<velto_test::PrivateKeyring>();
//
// and reaches the bus (to give a child process its address) through keyring.bus() while tests
// run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "tests/support/keyring.hpp"

namespace velto_test {

template <class Bus>
class BusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        auto bus = std::make_unique<Bus>();
        if constexpr (std::is_same_v<Bus, PrivateKeyring>) {
            ASSERT_TRUE(bus->ready()) << bus->failure();
        } else {
            ASSERT_FALSE(bus->address().empty()) << bus->failure();
        }
        bus->use_for_process();
        bus_ = std::move(bus);
    }
    void TearDown() override { bus_.reset(); }

    // Whether the bus is up: false before the first test, after the last, and when it did not
    // start.
    bool ready() const { return bus_ != nullptr; }
    // The bus; only while ready().
    const Bus& bus() const { return *bus_; }

  private:
    std::unique_ptr<Bus> bus_;
};

template <class Bus>
const BusEnvironment<Bus>& add_bus_environment() {
    return *static_cast<BusEnvironment<Bus>*>(
        ::testing::AddGlobalTestEnvironment(new BusEnvironment<Bus>));
}

}  // namespace velto_test
