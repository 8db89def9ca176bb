#include "tests/proto/alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> count{0};
}  // namespace

namespace proto_test {
void reset_largest_allocation() {
    largest = 0;
}
std::size_t largest_allocation() {
    return largest;
}
void reset_allocation_count() {
    count = 0;
}
std::size_t allocation_count() {
    return count;
}
}  // namespace proto_test

void* operator new(std::size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
