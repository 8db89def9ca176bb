// The memory received records are read into, kept from one record to the next.
//
// A viewer receives a whole-screen frame of megabytes many times a second. Read into a fresh
// buffer each time, every record would cost the system's zeroing of new pages and a page fault
// for each of them; the pool instead hands out the memory of records that are done with.
//
// `take(size)` returns a record of `size` bytes whose contents are left from earlier use (the
// caller overwrites them) and which is shared: the receiver reads and opens it, and the blocks of
// the decoded message keep views into it. When the last share goes, on whichever thread, its
// memory goes back to the pool, which keeps the KEPT buffers given back last and frees older
// ones. A record is read into the smallest spare buffer that fits it closely (at most twice its
// size), so that a small record, whose views keep its whole buffer alive, never holds a large
// one; with none, into a new buffer of the asked size and an eighth more. The pool is shared by
// its receiver and the records it handed out, so records may outlive the receiver; it is safe to
// use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace session {

class RecordPool : public std::enable_shared_from_this<RecordPool> {
  public:
    // Buffers kept for reuse: the record being read and the one being applied, while a third may
    // wait between them.
    static constexpr std::size_t KEPT = 3;

    // One received record: `bytes` of the asked size, in memory of `capacity` bytes that `owner`
    // keeps alive.
    struct Record {
        std::span<std::uint8_t> bytes;
        std::shared_ptr<const void> owner;
        std::size_t capacity = 0;
    };

    static std::shared_ptr<RecordPool> create();

    // A record of `size` bytes (contents unspecified). Throws std::bad_alloc like a vector of the
    // same size would, when the memory cannot be had or its capacity cannot be counted.
    Record take(std::size_t size);

    // Buffers kept for reuse now, and the bytes they hold.
    std::size_t kept() const;
    std::size_t kept_bytes() const;

    // Bytes of the buffers handed out and not given back yet.
    std::size_t lent_bytes() const;

  private:
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
    };

    RecordPool();
    void give_back(std::unique_ptr<Buffer> buffer);

    mutable std::mutex mutex_;
    // Oldest first; reserved for one more than KEPT, so that giving a buffer back never
    // allocates.
    std::vector<std::unique_ptr<Buffer>> spare_;
    std::size_t lent_ = 0;
};

}  // namespace session
