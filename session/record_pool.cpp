#include "session/record_pool.hpp"

#include <limits>
#include <new>
#include <utility>

namespace session {

RecordPool::RecordPool() {
    spare_.reserve(KEPT + 1);
}

std::shared_ptr<RecordPool> RecordPool::create() {
    return std::shared_ptr<RecordPool>(new RecordPool());
}

RecordPool::Record RecordPool::take(std::size_t size) {
    // With some room to spare: the frames of a moving screen differ in size by a few bytes, and a
    // buffer just too small for the next one would be replaced every time.
    if (size > std::numeric_limits<std::size_t>::max() - size / 8) throw std::bad_alloc();
    const std::size_t roomy = size + size / 8;
    std::unique_ptr<Buffer> buffer;
    {
        const std::lock_guard lock(mutex_);
        auto best = spare_.end();
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            const std::size_t capacity = (*it)->capacity;
            const bool fits = capacity >= size && capacity / 2 <= size;
            if (fits && (best == spare_.end() || capacity < (*best)->capacity)) best = it;
        }
        if (best != spare_.end()) {
            buffer = std::move(*best);
            spare_.erase(best);
        }
    }
    if (!buffer) {
        buffer = std::make_unique<Buffer>();
        buffer->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(roomy);
        buffer->capacity = roomy;
    }
    const std::size_t capacity = buffer->capacity;
    const std::span<std::uint8_t> bytes(buffer->bytes.get(), size);
    {
        const std::lock_guard lock(mutex_);
        lent_ += capacity;
    }
    // Whoever drops the last share gives the memory back; a pool already gone lets it go.
    std::weak_ptr<RecordPool> pool = weak_from_this();
    std::shared_ptr<Buffer> shared(buffer.release(), [pool](Buffer* done) {
        std::unique_ptr<Buffer> owned(done);
        if (const auto alive = pool.lock()) alive->give_back(std::move(owned));
    });
    return Record{bytes, std::move(shared), capacity};
}

void RecordPool::give_back(std::unique_ptr<Buffer> buffer) {
    std::unique_ptr<Buffer> dropped;
    {
        const std::lock_guard lock(mutex_);
        lent_ -= buffer->capacity;
        spare_.push_back(std::move(buffer));
        if (spare_.size() > KEPT) {
            // Freed outside the lock.
            dropped = std::move(spare_.front());
            spare_.erase(spare_.begin());
        }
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

std::size_t RecordPool::lent_bytes() const {
    const std::lock_guard lock(mutex_);
    return lent_;
}

}  // namespace session
