#include "tests/app/alloc_limit.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
std::atomic<std::size_t> largest{std::numeric_limits<std::size_t>::max()};
}  // namespace

namespace app_test {
void limit_allocations(std::size_t bytes) {
    largest = bytes;
}
void unlimit_allocations() {
    largest = std::numeric_limits<std::size_t>::max();
}
}  // namespace app_test

void* operator new(std::size_t size) {
    if (size <= largest.load(std::memory_order_relaxed)) {
        if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
