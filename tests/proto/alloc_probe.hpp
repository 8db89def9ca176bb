// Watches the test program's operator-new requests: the largest single one,
// so tests can show that announced lengths do not turn into allocations, and
// how many there were, so tests can show that a secret is not copied into
// buffers nobody wipes.
#pragma once

#include <cstddef>

namespace proto_test {

void reset_largest_allocation();
std::size_t largest_allocation();

void reset_allocation_count();
std::size_t allocation_count();

// The most bytes held at once by operator new since the last reset, beyond what was held at the
// reset.
void reset_peak_held();
std::size_t peak_held();

}  // namespace proto_test
