/*
 * Serves the program's heap requests from malloc and aligned_alloc and turns down a single request
 * above a settable size. The forms of operator new meet in one helper that compares the size with
 * a shared limit; the throwing ones turn its null into bad_alloc, the nothrow ones return it. The
 * forms of operator delete end in free, so memory from one form can be released through another.
 */
#include "tests/app/alloc_limit.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
// Atomic because other threads may allocate while a test changes it. Its start value is a
// constant, so it is set before any dynamic initialisation that already allocates.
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

// Every form of operator new and delete is replaced, not only the plain ones: the library's own
// (or a sanitizer's) nothrow, array or aligned forms would hand out memory from another allocator
// that ours then frees, or the other way round.
namespace {
void* allocate(std::size_t size, std::size_t alignment) {
    // The size of this one request counts, not the total in use, and a request of exactly the
    // limit still passes. Relaxed order is enough, as no other data depends on the value.
    if (size > largest.load(std::memory_order_relaxed)) return nullptr;
    // operator new must give a non-null pointer for zero bytes too, while malloc(0) may return
    // null.
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    // For 100 bytes aligned to 64 the rounded size is 163 / 64 * 64 = 128. Near the top of size_t
    // the sum wraps round to a small number, and the comparison turns that into a failure.
    return rounded < size ? nullptr : std::aligned_alloc(alignment, rounded);
}
// Throws at the first failure; an installed new-handler is not called.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (void* p = allocate(size, alignment)) return p;
    throw std::bad_alloc();
}
// The alignment malloc gives anyway, so the forms without an alignment take the malloc branch.
constexpr std::size_t kPlain = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
    return allocate_or_throw(size, kPlain);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align));
}

// free takes memory from malloc and aligned_alloc alike and accepts null, so the size and
// alignment handed to the other forms are not needed.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
// The language calls the nothrow forms when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
