// Records the largest single operator-new request of the test program, so
// tests can show that announced lengths do not turn into allocations.
#pragma once

#include <cstddef>

namespace proto_test {

void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace proto_test
