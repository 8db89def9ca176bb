#include "session/record_pool.hpp"

#include <algorithm>
#include <utility>

namespace session {

RecordPool::RecordPool() {
    spare_.reserve(KEPT);
}

std::shared_ptr<RecordPool> RecordPool::create() {
    return std::shared_ptr<RecordPool>(new RecordPool());
}

RecordPool::Record RecordPool::take(std::size_t size) {
    std::unique_ptr<Buffer> buffer;
    {
        const std::lock_guard lock(mutex_);
        // The largest spare: records of one connection are alike in size, and a small one gives
        // its buffer back as soon as it is decoded.
        const auto largest = std::ranges::max_element(
            spare_, [](const auto& a, const auto& b) { return a->capacity < b->capacity; });
        if (largest != spare_.end()) {
            buffer = std::move(*largest);
            spare_.erase(largest);
        }
    }
    if (!buffer) buffer = std::make_unique<Buffer>();
    if (buffer->capacity < size) {
        // Dropped first, so the old and the new buffer are never held together.
        buffer->bytes.reset();
        buffer->capacity = 0;
        // With some room to spare: the frames of a moving screen differ in size by a few bytes,
        // and a buffer just too small for the next one would be replaced every time.
        const std::size_t capacity = size + size / 8;
        buffer->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        buffer->capacity = capacity;
    }
    const std::span<std::uint8_t> bytes(buffer->bytes.get(), size);
    // Whoever drops the last share gives the memory back; a pool already gone lets it go.
    std::weak_ptr<RecordPool> pool = weak_from_this();
    std::shared_ptr<Buffer> shared(buffer.release(), [pool](Buffer* done) {
        std::unique_ptr<Buffer> owned(done);
        if (const auto alive = pool.lock()) alive->give_back(std::move(owned));
    });
    return Record{bytes, std::move(shared)};
}

void RecordPool::give_back(std::unique_ptr<Buffer> buffer) {
    std::unique_ptr<Buffer> dropped;
    {
        const std::lock_guard lock(mutex_);
        if (spare_.size() < KEPT) {
            spare_.push_back(std::move(buffer));
            return;
        }
        // Freed outside the lock.
        dropped = std::move(buffer);
    }
}

std::size_t RecordPool::kept() const {
    const std::lock_guard lock(mutex_);
    return spare_.size();
}

std::size_t RecordPool::kept_bytes() const {
    const std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& buffer : spare_) total += buffer->capacity;
    return total;
}

}  // namespace session
