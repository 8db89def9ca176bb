// A limit on the size of one operator-new request in the test program, off until a test sets it:
// with it, a test makes one large allocation fail the way it fails on a computer that is short of
// memory, while everything smaller goes on as usual. Linking alloc_limit.cpp replaces the
// program's operator new and delete.
#pragma once

#include <cstddef>

namespace app_test {

// From now on a request of more than `largest` bytes throws std::bad_alloc.
void limit_allocations(std::size_t largest);
// Lifts the limit.
void unlimit_allocations();

// Holds the limit for its lifetime.
class AllocationLimit {
  public:
    explicit AllocationLimit(std::size_t largest) { limit_allocations(largest); }
    ~AllocationLimit() { unlimit_allocations(); }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace app_test
