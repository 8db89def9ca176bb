#include "codec/encoder.hpp"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "codec/gather.hpp"

namespace codec {
namespace {

// Worst-case LZ4 block of one full tile; compressing into this much room cannot fail.
constexpr int TILE_BOUND = LZ4_COMPRESSBOUND(MAX_TILE_BYTES);
// Frames with fewer taken tiles are compressed on the calling thread alone: handing them out
// would cost more than it saves.
constexpr std::size_t PARALLEL_FROM = 48;
// LZ4's acceleration for Effort::Fast. On screen content (text, windows, photos) it takes about
// 0.9x the default's time for no more bytes, often fewer; much higher settings give both back.
constexpr int FAST_ACCELERATION = 4;
// The LZ4HC level of Effort::Dense: on screen content about half the bytes of the default
// compressor at several times its work; the higher levels cost far more for little more.
constexpr int DENSE_LEVEL = 2;
// Tiles a thread claims at a time; small enough to even out tiles that compress slowly.
constexpr std::size_t BATCH = 4;
// Most threads compressing one frame, the caller included. The copies are bound by memory
// bandwidth, so more threads gain little and take cores from capture and the session.
constexpr unsigned MAX_THREADS = 4;

// One thread's buffers: the packed tile, its compressed block and the compressors' states.
struct Scratch {
    std::vector<std::uint8_t> packed = std::vector<std::uint8_t>(MAX_TILE_BYTES);
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(TILE_BOUND);
    // LZ4's working state, kept so that it is not set up again on the stack for every tile.
    std::unique_ptr<LZ4_stream_t> fast_state = std::make_unique<LZ4_stream_t>();
    // LZ4HC's working state, made on the first dense frame.
    std::vector<std::uint8_t> dense_state;
    // A block decompressed for comparison, made on first need.
    std::vector<std::uint8_t> unpacked;

    // Whether the packed tile is what `sent` holds: the blocks are compared when both were made
    // with one effort, else the sent block is decompressed and compared with the tile.
    bool same_as(const Rect& rect, std::span<const std::uint8_t> made,
                 const std::vector<std::uint8_t>& sent, bool same_effort) {
        if (same_effort) {
            return std::ranges::equal(made, sent);
        }
        const int raw = static_cast<int>(std::size_t{rect.w} * rect.h * PIXEL_BYTES);
        unpacked.resize(MAX_TILE_BYTES);
        return LZ4_decompress_safe(reinterpret_cast<const char*>(sent.data()),
                                   reinterpret_cast<char*>(unpacked.data()),
                                   static_cast<int>(sent.size()), raw) == raw &&
               std::memcmp(unpacked.data(), packed.data(), static_cast<std::size_t>(raw)) == 0;
    }

    // Gathers the tile as RGBA and compresses it into `block`; returns the block's size.
    std::size_t compress(const Rect& rect, const Picture& picture, Effort effort) {
        gather_tile(picture, rect, packed.data());
        const int raw = static_cast<int>(std::size_t{rect.w} * rect.h * PIXEL_BYTES);
        const auto* from = reinterpret_cast<const char*>(packed.data());
        auto* to = reinterpret_cast<char*>(block.data());
        int size = 0;
        if (effort == Effort::Dense) {
            if (dense_state.empty()) {
                dense_state.resize(static_cast<std::size_t>(LZ4_sizeofStateHC()));
            }
            size = LZ4_compress_HC_extStateHC(dense_state.data(), from, to, raw, TILE_BOUND,
                                              DENSE_LEVEL);
        } else {
            size = LZ4_compress_fast_extState(fast_state.get(), from, to, raw, TILE_BOUND,
                                              FAST_ACCELERATION);
        }
        return static_cast<std::size_t>(size);
    }
};

// A fixed set of helper threads that join the caller on one job, round by round. A helper that
// wakes only after the caller has finished the round's work itself sits the round out, so a busy
// machine slows a round down to one thread at worst, never further. The caller returns only when
// no helper is inside the job any more, so a job may refer to the caller's stack.
class Team {
  public:
    explicit Team(unsigned helpers) {
        for (unsigned index = 1; index <= helpers; ++index) {
            threads_.emplace_back([this, index](std::stop_token stop) { serve(stop, index); });
        }
    }

    // Runs job(0) on the calling thread and job(i) on each helper i that starts in time; returns
    // when all of them have returned. The job must not throw.
    template <class Job>
    void run(Job& job) {
        {
            const std::lock_guard guard(lock_);
            job_ = [](void* context, unsigned index) { (*static_cast<Job*>(context))(index); };
            context_ = &job;
            open_ = true;
            ++round_;
        }
        start_.notify_all();
        job(0);
        std::unique_lock guard(lock_);
        open_ = false;
        finished_.wait(guard, [this] { return active_ == 0; });
    }

  private:
    void serve(const std::stop_token& stop, unsigned index) {
        std::uint64_t seen = 0;
        for (;;) {
            void (*job)(void*, unsigned) = nullptr;
            void* context = nullptr;
            {
                std::unique_lock guard(lock_);
                if (!start_.wait(guard, stop, [&] { return round_ != seen; })) {
                    return;
                }
                seen = round_;
                if (!open_) {
                    continue;
                }
                ++active_;
                job = job_;
                context = context_;
            }
            job(context, index);
            const std::lock_guard guard(lock_);
            if (--active_ == 0) {
                finished_.notify_one();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable_any start_;
    std::condition_variable finished_;
    std::uint64_t round_ = 0;
    bool open_ = false;
    unsigned active_ = 0;
    void (*job_)(void*, unsigned) = nullptr;
    void* context_ = nullptr;
    // Last, so the threads are stopped and joined before anything they use goes away.
    std::vector<std::jthread> threads_;
};

unsigned thread_count(std::size_t tiles) {
    if (tiles < PARALLEL_FROM) {
        return 1;
    }
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
}

}  // namespace

// Compresses the taken tiles of a frame, on the caller's thread and, for large frames, on a few
// helper threads of its own, started on first need and kept for the encoder's life. Every tile's
// result goes to its own slot, so the order of the frame does not depend on the threads. The
// helpers are the encoder's own rather than the blocking pool's: the encoder itself runs as a
// blocking job, and waiting there for further jobs of the same pool could wait forever once the
// pool is busy.
struct Encoder::Compressor {
    std::vector<Scratch> scratch = std::vector<Scratch>(1);
    std::optional<Team> team;

    // Compresses one job's tile and keeps its block in `sent`, with the image copy now behind;
    // the frame takes it from there. A checked tile whose block equals the one sent with the same
    // effort has not changed: its pixels, as the picture has them, are copied into the image copy
    // instead, and it is not taken.
    static void one(Scratch& own, const Job& job, const Picture& picture, std::uint8_t* stored,
                    Effort effort, Sent& sent, std::uint8_t& taken) {
        const std::size_t size = own.compress(job.rect, picture, effort);
        const std::span<const std::uint8_t> block(own.block.data(), size);
        if (job.check && sent.behind &&
            own.same_as(job.rect, block, sent.block, sent.effort == effort)) {
            if (picture.layout == Layout::Rgba) {
                // The gathered tile is these very bytes, and still in the cache.
                unpack_tile(own.packed.data(), job.rect, stored, picture.width);
            } else {
                copy_tile_rows(picture.pixels.data(), stored, picture.width, job.rect);
            }
            sent.behind = false;
            taken = 0;
            return;
        }
        sent.block.assign(block.begin(), block.end());
        sent.effort = effort;
        sent.behind = true;
        taken = 1;
    }

    void run(std::span<const Job> jobs, const Picture& picture, std::uint8_t* stored, Effort effort,
             std::span<Sent> sent, std::span<std::uint8_t> taken) {
        const unsigned threads = thread_count(jobs.size());
        if (threads == 1) {
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                one(scratch[0], jobs[i], picture, stored, effort, sent[jobs[i].tile], taken[i]);
            }
            return;
        }
        if (!team) {
            team.emplace(threads - 1);
            scratch.resize(threads);
        }

        std::atomic<std::size_t> next{0};
        std::mutex failure_lock;
        std::exception_ptr failure;
        auto work = [&](unsigned index) {
            Scratch& own = scratch[index];
            try {
                for (;;) {
                    const std::size_t first = next.fetch_add(BATCH, std::memory_order_relaxed);
                    if (first >= jobs.size()) {
                        return;
                    }
                    const std::size_t end = std::min(first + BATCH, jobs.size());
                    for (std::size_t i = first; i < end; ++i) {
                        one(own, jobs[i], picture, stored, effort, sent[jobs[i].tile], taken[i]);
                    }
                }
            } catch (...) {
                // Only allocation can fail here; the caller sees it as it would on one thread.
                const std::lock_guard lock(failure_lock);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        };
        team->run(work);
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

Encoder::Previous::Previous(std::uint32_t width_in, std::uint32_t height_in, Layout layout_in)
    : width(width_in),
      height(height_in),
      layout(layout_in),
      pixels(std::make_unique_for_overwrite<std::uint8_t[]>(image_bytes(width, height))) {}

Encoder::Encoder() : compressor_(std::make_unique<Compressor>()) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::expected<std::optional<proto::messages::Frame>, CodecError> Encoder::encode(
    const Picture& picture, bool force_keyframe, Effort effort) {
    return encode_frame(picture, force_keyframe, nullptr, effort);
}

std::expected<std::optional<proto::messages::Frame>, CodecError> Encoder::encode_changed(
    const Picture& picture, bool force_keyframe, std::span<const Rect> changed, Effort effort) {
    return encode_frame(picture, force_keyframe, &changed, effort);
}

std::expected<std::optional<proto::messages::Frame>, CodecError> Encoder::encode_frame(
    const Picture& picture, bool force_keyframe, const std::span<const Rect>* changed,
    Effort effort) {
    auto key = take_tiles(picture, force_keyframe, changed, effort);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::optional<proto::messages::Frame>{};
    proto::messages::Frame frame{.seq = seq_ + 1,
                                 .width = picture.width,
                                 .height = picture.height,
                                 .key = **key,
                                 .tiles = {}};
    emit([&](const Job& job, std::span<const std::uint8_t> block) {
        // Reserved here, so that a failure to allocate drops what was kept of the tiles too.
        if (frame.tiles.capacity() == 0) frame.tiles.reserve(jobs_.size());
        frame.tiles.push_back({.x = job.rect.x,
                               .y = job.rect.y,
                               .w = job.rect.w,
                               .h = job.rect.h,
                               .data = proto::Bytes(block.begin(), block.end())});
    });
    return frame;
}

std::expected<bool, CodecError> Encoder::encode_into(proto::FrameEnvelope& out,
                                                     const Picture& picture, bool force_keyframe,
                                                     std::optional<std::span<const Rect>> changed,
                                                     Effort effort) {
    out.start(picture.width, picture.height, false);
    auto key = take_tiles(picture, force_keyframe, changed ? &*changed : nullptr, effort);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return false;
    out.start(picture.width, picture.height, **key);
    emit([&](const Job& job, std::span<const std::uint8_t> block) {
        out.add_tile(job.rect.x, job.rect.y, job.rect.w, job.rect.h, block);
    });
    return true;
}

template <class Write>
void Encoder::emit(Write write) {
    try {
        for (const Job& job : jobs_) {
            write(job, sent_[job.tile].block);
        }
    } catch (...) {
        forget();
        throw;
    }
    ++seq_;
}

void Encoder::forget() {
    previous_.reset();
    sent_.clear();
}

std::expected<std::optional<bool>, CodecError> Encoder::take_tiles(
    const Picture& picture, bool force_keyframe, const std::span<const Rect>* changed,
    Effort effort) {
    const std::uint32_t width = picture.width;
    const std::uint32_t height = picture.height;
    if (!valid_size(width, height)) {
        return std::unexpected(CodecError::BadSize{width, height});
    }
    const std::uint64_t expected = image_bytes(width, height);
    if (picture.pixels.size() != expected) {
        return std::unexpected(CodecError::BufferSize{picture.pixels.size(), expected});
    }
    // The image copy holds pixels in the layout it was made for; another cannot be compared.
    const bool resized = !previous_ || previous_->width != width || previous_->height != height ||
                         previous_->layout != picture.layout;
    const bool key = force_keyframe || resized;

    if (resized) {
        forget();
        previous_.emplace(width, height, picture.layout);
        sent_.resize(std::size_t{tiles_along(width)} * tiles_along(height));
    }
    jobs_.clear();
    if (key) {
        take_all(width, height);
    } else if (changed != nullptr) {
        find_changed_in(picture, *changed);
    } else {
        find_changed(picture);
    }
    if (jobs_.empty()) {
        return std::optional<bool>{};
    }

    try {
        taken_.assign(jobs_.size(), 0);
        compressor_->run(jobs_, picture, previous_->pixels.get(), effort, sent_, taken_);
    } catch (...) {
        // What was kept of some tiles now belongs to a frame nobody will see; without it all the
        // next frame is a keyframe.
        forget();
        throw;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        if (taken_[i] != 0) {
            jobs_[kept++] = jobs_[i];
        }
    }
    jobs_.resize(kept);
    if (jobs_.empty()) {
        return std::optional<bool>{};
    }
    return std::optional<bool>{key};
}

void Encoder::take_all(std::uint32_t width, std::uint32_t height) {
    jobs_.reserve(sent_.size());
    std::size_t tile = 0;
    for (std::uint32_t y = 0; y < height; y += TILE_SIDE) {
        const std::uint32_t h = std::min(TILE_SIDE, height - y);
        for (std::uint32_t x = 0; x < width; x += TILE_SIDE) {
            jobs_.push_back({{x, y, std::min(TILE_SIDE, width - x), h}, tile++, false});
        }
    }
}

// Compares band by band. Within a band, each row is compared in runs of the tile columns not yet
// known to differ, so an unchanged screen costs one long comparison per row; only a run that
// differs is looked at tile by tile, and a tile drops out at its first differing row.
void Encoder::find_changed(const Picture& picture) {
    const std::uint32_t width = picture.width;
    const std::uint32_t height = picture.height;
    const std::uint8_t* pixels = picture.pixels.data();
    const Layout layout = picture.layout;
    const std::uint8_t* before = previous_->pixels.get();
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    const std::size_t tile_row = std::size_t{TILE_SIDE} * PIXEL_BYTES;
    const std::uint32_t columns = tiles_along(width);
    differs_.resize(columns);

    for (std::uint32_t y = 0; y < height; y += TILE_SIDE) {
        const std::uint32_t h = std::min(TILE_SIDE, height - y);
        const std::size_t band = std::size_t{y / TILE_SIDE} * columns;
        // A tile whose copy is behind cannot be compared with it; its block is checked instead.
        std::uint32_t open = columns;
        for (std::uint32_t column = 0; column < columns; ++column) {
            differs_[column] = sent_[band + column].behind ? 1 : 0;
            open -= differs_[column];
        }
        for (std::uint32_t row = 0; row < h && open > 0; ++row) {
            const std::size_t offset = (std::size_t{y} + row) * stride;
            const std::uint8_t* now = pixels + offset;
            const std::uint8_t* then = before + offset;
            std::uint32_t first = 0;
            while (first < columns) {
                if (differs_[first] != 0) {
                    ++first;
                    continue;
                }
                std::uint32_t end = first + 1;
                while (end < columns && differs_[end] == 0) {
                    ++end;
                }
                const std::size_t from = first * tile_row;
                const std::size_t to = std::min<std::size_t>(end * tile_row, stride);
                if (!same_pixels(now + from, then + from, to - from, layout)) {
                    for (std::uint32_t column = first; column < end; ++column) {
                        const std::size_t start = column * tile_row;
                        const std::size_t length = std::min(tile_row, stride - start);
                        if (!same_pixels(now + start, then + start, length, layout)) {
                            differs_[column] = 1;
                            --open;
                        }
                    }
                }
                first = end;
            }
        }
        for (std::uint32_t column = 0; column < columns; ++column) {
            if (differs_[column] != 0) {
                const std::uint32_t x = column * TILE_SIDE;
                const std::size_t tile = band + column;
                jobs_.push_back(
                    {{x, y, std::min(TILE_SIDE, width - x), h}, tile, sent_[tile].behind});
            }
        }
    }
}

// Marks the tiles that touch a changed area, then compares those tile by tile in tile order, each
// dropping out at its first differing row.
void Encoder::find_changed_in(const Picture& picture, std::span<const Rect> changed) {
    const std::uint32_t width = picture.width;
    const std::uint32_t height = picture.height;
    const std::uint8_t* pixels = picture.pixels.data();
    const std::uint32_t columns = tiles_along(width);
    const std::uint32_t rows = tiles_along(height);
    touched_.assign(std::size_t{columns} * rows, 0);
    bool any = false;
    for (const Rect& area : changed) {
        if (area.w == 0 || area.h == 0 || area.x >= width || area.y >= height) {
            continue;
        }
        const std::uint32_t right = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{area.x} + area.w, width));
        const std::uint32_t bottom = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{area.y} + area.h, height));
        const std::uint32_t first_column = area.x / TILE_SIDE;
        const std::uint32_t last_column = (right - 1) / TILE_SIDE;
        for (std::uint32_t row = area.y / TILE_SIDE; row <= (bottom - 1) / TILE_SIDE; ++row) {
            std::fill_n(touched_.begin() + std::size_t{row} * columns + first_column,
                        last_column - first_column + 1, std::uint8_t{1});
        }
        any = true;
    }
    if (!any) {
        return;
    }
    std::uint8_t* before = previous_->pixels.get();
    const std::size_t stride = std::size_t{width} * PIXEL_BYTES;
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint32_t y = row * TILE_SIDE;
        const std::uint32_t h = std::min(TILE_SIDE, height - y);
        for (std::uint32_t column = 0; column < columns; ++column) {
            const std::size_t tile = std::size_t{row} * columns + column;
            const std::uint32_t x = column * TILE_SIDE;
            const std::uint32_t w = std::min(TILE_SIDE, width - x);
            const std::size_t length = std::size_t{w} * PIXEL_BYTES;
            Sent& sent = sent_[tile];
            if (touched_[tile] == 0) {
                continue;
            }
            if (sent.behind) {
                jobs_.push_back({{x, y, w, h}, tile, true});
                continue;
            }
            for (std::uint32_t line = 0; line < h; ++line) {
                const std::size_t offset = (std::size_t{y} + line) * stride + x * PIXEL_BYTES;
                if (!same_pixels(pixels + offset, before + offset, length, picture.layout)) {
                    jobs_.push_back({{x, y, w, h}, tile, false});
                    break;
                }
            }
        }
    }
}

}  // namespace codec
