// Poisons one of the application's locks the way a holder that fails while holding it does, for
// the tests of what a command answers once its state is poisoned.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/mutex.hpp"

namespace app_test {

template <class T>
void poison(velto_remote::Mutex<T>& mutex) {
    try {
        auto guard = mutex.acquire();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(mutex.poisoned());
}

}  // namespace app_test
