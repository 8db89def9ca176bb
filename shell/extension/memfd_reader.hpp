// How the web-process extension reads a channel message out of its memfd: without WebKit, so
// that the checks on a memfd it is handed are tested on their own.
//
// A memfd whose size is sealed against shrinking and growing (as the window's are) is mapped
// read-only and kept mapped under the token of the channel that sent it, the most recently used
// last, so that a later message in the same memory is copied from the mapping already in place.
// Any other memfd is read with pread, which stops short, not faults, where the file ends. The
// seals are checked before the size is taken: seals never come off, so the size of a memfd seen
// sealed cannot change after it, and a mapping by that size is never read past the file's end.
// States per memfd: unmapped, or mapped until its channel ends, its channel is gone from the
// page, or newer memfds push it out: at most kPerChannel per channel (the memories a channel
// reuses) and kMapped in all. Not thread-safe: the extension uses it on the web process's main
// thread only.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace shell::extension {

class MemfdReader {
  public:
    MemfdReader() = default;
    MemfdReader(const MemfdReader&) = delete;
    MemfdReader& operator=(const MemfdReader&) = delete;
    ~MemfdReader() {
        while (!kept_.empty()) drop(0);
    }

    // Copies the first `size` bytes of the memfd `fd` of channel `token` into the `size` bytes
    // that `room()` gives (it is asked only once the memfd was found long enough). False, with
    // nothing read past the memfd's end, when the memfd is shorter, `room` gives nothing or a read
    // fails.
    template <class Room>
    bool read(std::string_view token, int fd, std::size_t size, Room&& room) {
        const int seals = fcntl(fd, F_GET_SEALS);
        constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
        const bool sized = seals >= 0 && (seals & kSizeSeals) == kSizeSeals;
        struct stat info {};
        if (fstat(fd, &info) != 0 || info.st_size < 0 ||
            static_cast<std::uint64_t>(info.st_size) < size) {
            return false;
        }
        std::uint8_t* const data = room();
        if (data == nullptr) return false;
        if (sized && size > 0) {
            if (const std::uint8_t* mapped = bytes(token, fd, info); mapped != nullptr) {
                std::memcpy(data, mapped, size);
                return true;
            }
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Unmaps the memfds of the channel `token`.
    void forget(std::string_view token) {
        for (std::size_t i = kept_.size(); i-- > 0;) {
            if (kept_[i].token == token) drop(i);
        }
    }

    // Memfds mapped now.
    std::size_t mapped() const { return kept_.size(); }

  private:
    static constexpr std::size_t kPerChannel = 2;
    static constexpr std::size_t kMapped = 4;

    struct Kept {
        std::string token;
        dev_t dev;
        ino_t ino;
        std::uint8_t* bytes;
        std::size_t size;
    };

    // The bytes of the memfd `fd`, whose size `info` was taken after its size was found sealed,
    // mapped; nullptr when it cannot be mapped.
    const std::uint8_t* bytes(std::string_view token, int fd, const struct stat& info) {
        const auto same = [&](const Kept& k) {
            return k.dev == info.st_dev && k.ino == info.st_ino;
        };
        if (const auto it = std::ranges::find_if(kept_, same); it != kept_.end()) {
            std::rotate(it, it + 1, kept_.end());
            return kept_.back().bytes;
        }
        const auto size = static_cast<std::size_t>(info.st_size);
        void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (at == MAP_FAILED) return nullptr;
        if (static_cast<std::size_t>(std::ranges::count(kept_, token, &Kept::token)) >=
            kPerChannel) {
            drop(static_cast<std::size_t>(std::ranges::find(kept_, token, &Kept::token) -
                                          kept_.begin()));
        }
        if (kept_.size() >= kMapped) drop(0);
        kept_.push_back(Kept{std::string(token), info.st_dev, info.st_ino,
                             static_cast<std::uint8_t*>(at), size});
        return kept_.back().bytes;
    }

    void drop(std::size_t i) {
        munmap(kept_[i].bytes, kept_[i].size);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    std::vector<Kept> kept_;
};

}  // namespace shell::extension
