/*
 * Replaces the global operator new and delete so that requests through them update atomic
 * counters, which the proto_test functions reset and read. Requested sizes feed the largest
 * allocation, while usable block sizes feed the bytes held, added on allocation and taken off on
 * release. A test resets a counter, runs its code, then reads the counter.
 */
#include "tests/proto/alloc_probe.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> count{0};
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> held_at_reset{0};

void release(void* p) {
    // The size has to be read before the free, which ends the block's life.
    if (p != nullptr) held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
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
void reset_peak_held() {
    held_at_reset = held.load();
    peak = held.load();
}
std::size_t peak_held() {
    return peak.load() - held_at_reset.load();
}
}  // namespace proto_test

void* operator new(std::size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a larger
    // size.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        const std::size_t now = held.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                                malloc_usable_size(p);
        std::size_t top = peak.load(std::memory_order_relaxed);
        while (now > top && !peak.compare_exchange_weak(top, now)) {
        }
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
