// The portal platform of the system screen source: one monitor per picture stream of a desktop
// portal session, its frames read from PipeWire in shared memory.
//
// The platform connects to PipeWire through the descriptor the portal hands out and reads every
// stream on a PipeWire thread loop of its own. The newest frame of each stream stays dequeued
// (older ones go back at once) until a newer one replaces it, so a capture copies it exactly once,
// straight from the memory the compositor wrote, and never waits for a frame it already has. The
// compositor sends frames only when the picture changes, so no new frame means no change; it says
// nothing about where a frame changed (mutter 43 sends no damage), so every new frame may have
// changed everywhere and the tile comparison decides. Only shared-memory buffers are asked for: a
// stream that still brings GPU buffers (DMA-BUF) fails with a clear text instead of a black
// picture. A new size, a stream that stops, or the portal ending the session counts as a layout
// change (`changes`); a stream that has ended fails every later capture with the portal's text.

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/platform.hpp"
#include "capture/portal_session.hpp"
#include "logging/log.hpp"

namespace capture::system {

namespace {

constexpr const char* TARGET = "capture::portal";

// How long a capture waits for a stream's first frame; a stream that never brings one must not
// hold the capture forever.
constexpr std::chrono::milliseconds first_frame_limit{5000};

std::unexpected<PlatformError> failure(std::string_view text) {
    return std::unexpected(PlatformError{std::string(text)});
}

void initialise_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The pixel layouts asked for, all four bytes a pixel.
constexpr std::uint32_t formats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                     SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
                                     SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR};

bool known_format(std::uint32_t format) {
    return std::find(std::begin(formats), std::end(formats), format) != std::end(formats);
}

// Copies one frame of `format` into `image`, converting into one of the image layouts.
void copy_frame(const std::uint8_t* source, std::size_t stride, std::uint32_t format,
                std::uint32_t width, std::uint32_t height, Image& image) {
    const std::size_t row = std::size_t{width} * 4;
    image.width = width;
    image.height = height;
    image.pixels.resize(row * height);
    std::uint8_t* target = image.pixels.data();
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            image.layout = Layout::Bgrx;
            if (stride == row) {
                std::memcpy(target, source, row * height);
                return;
            }
            for (std::uint32_t y = 0; y < height; ++y) {
                std::memcpy(target + y * row, source + y * stride, row);
            }
            return;
        case SPA_VIDEO_FORMAT_xBGR:
            // One byte further on, the same order as BGRx.
            image.layout = Layout::Bgrx;
            for (std::uint32_t y = 0; y < height; ++y) {
                std::memcpy(target + y * row, source + y * stride + 1, row - 1);
                target[y * row + row - 1] = 0xff;
            }
            return;
        default:
            break;
    }
    // RGBx, RGBA, xRGB: red, green and blue from where the format puts them, opaque.
    image.layout = Layout::Rgba;
    const std::size_t skip = format == SPA_VIDEO_FORMAT_xRGB ? 1 : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* from = source + y * stride + skip;
        std::uint8_t* to = target + y * row;
        for (std::uint32_t x = 0; x < width; ++x, from += 4, to += 4) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to[3] = 0xff;
        }
    }
}

class Cast;

// One picture stream: what the portal said about it and what PipeWire brings.
struct Feed {
    Cast* cast = nullptr;
    portal::Stream given;
    pw_stream* stream = nullptr;
    spa_hook listener{};

    // Guarded by the cast's mutex.
    std::optional<spa_video_info_raw> format;
    // The newest frame, dequeued until a newer one comes.
    pw_buffer* held = nullptr;
    std::uint64_t serial = 0;
    // Why the stream can no longer be read.
    std::optional<std::string_view> broken;
    // The frame a capture into a kept image last took, and that image.
    std::uint64_t handed = 0;
    const KeptImage* kept = nullptr;
};

// The PipeWire side of a portal session, shared by the platform and its monitors.
class Cast {
  public:
    static Answer<std::shared_ptr<Cast>> connect(std::shared_ptr<portal::Session> session);
    Cast(const Cast&) = delete;
    Cast& operator=(const Cast&) = delete;
    ~Cast();

    std::uint64_t changes() const { return changes_ + (session_->closed() ? 1 : 0); }
    Answer<void> healthy() const {
        if (session_->closed()) return failure(portal::session_closed);
        return {};
    }
    const std::vector<std::unique_ptr<Feed>>& feeds() const { return feeds_; }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size(const Feed& feed) const;

    Answer<void> capture(Feed& feed, Image& image);
    Answer<Damage> capture_changes(Feed& feed, KeptImage& kept, std::chrono::milliseconds wait);

    // Stream events, on the PipeWire thread.
    static void on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void on_param(void* data, std::uint32_t id, const spa_pod* param);
    static void on_process(void* data);
    static void on_remove_buffer(void* data, pw_buffer* buffer);
    static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);

  private:
    explicit Cast(std::shared_ptr<portal::Session> session) : session_(std::move(session)) {}

    // Waits until the feed has a frame newer than `after`, the stream broke or `limit` passed.
    bool wait_for_frame(std::unique_lock<std::mutex>& lock, const Feed& feed, std::uint64_t after,
                        std::chrono::milliseconds limit);
    Answer<void> take(const Feed& feed, Image& image) const;
    void fail_all(std::string_view why);

    std::shared_ptr<portal::Session> session_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook core_listener_{};
    std::vector<std::unique_ptr<Feed>> feeds_;
    mutable std::mutex mutex_;
    std::condition_variable frames_;
    std::atomic<std::uint64_t> changes_{0};
};

const pw_stream_events stream_events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &Cast::on_state;
    events.param_changed = &Cast::on_param;
    events.process = &Cast::on_process;
    events.remove_buffer = &Cast::on_remove_buffer;
    return events;
}();

const pw_core_events core_events = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &Cast::on_core_error;
    return events;
}();

void Cast::fail_all(std::string_view why) {
    {
        const std::lock_guard lock(mutex_);
        for (auto& feed : feeds_) {
            if (!feed->broken) feed->broken = why;
        }
    }
    ++changes_;
    frames_.notify_all();
}

void Cast::on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* cast = static_cast<Cast*>(data);
    VLOG_WARN(TARGET, "PipeWire error on {}: {} ({})", id, message != nullptr ? message : "",
              spa_strerror(res));
    if (id == PW_ID_CORE) cast->fail_all(portal::session_closed);
}

void Cast::on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* feed = static_cast<Feed*>(data);
    Cast& cast = *feed->cast;
    VLOG_DEBUG(TARGET, "stream {}: {} -> {}", feed->given.node, pw_stream_state_as_string(old),
               pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        if (error != nullptr) VLOG_WARN(TARGET, "stream {} failed: {}", feed->given.node, error);
        {
            const std::lock_guard lock(cast.mutex_);
            if (!feed->broken) feed->broken = portal::session_closed;
        }
        cast.frames_.notify_all();
    }
    if (old == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_ERROR) ++cast.changes_;
}

void Cast::on_param(void* data, std::uint32_t id, const spa_pod* param) {
    auto* feed = static_cast<Feed*>(data);
    Cast& cast = *feed->cast;
    if (param == nullptr || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || !known_format(info.format)) return;
    bool resized = false;
    {
        const std::lock_guard lock(cast.mutex_);
        resized = feed->format && (feed->format->size.width != info.size.width ||
                                   feed->format->size.height != info.size.height);
        feed->format = info;
    }
    if (resized) ++cast.changes_;
    VLOG_DEBUG(TARGET, "stream {}: format {} {}x{}", feed->given.node, info.format, info.size.width,
               info.size.height);

    // Shared memory only: this program reads the pixels with the processor.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(struct spa_meta_header))));
    pw_stream_update_params(feed->stream, params, 2);
}

void Cast::on_process(void* data) {
    auto* feed = static_cast<Feed*>(data);
    Cast& cast = *feed->cast;
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(feed->stream)) {
        if (newest != nullptr) pw_stream_queue_buffer(feed->stream, newest);
        newest = next;
    }
    if (newest == nullptr) return;
    const spa_data& plane = newest->buffer->datas[0];
    if (plane.type == SPA_DATA_DmaBuf) {
        pw_stream_queue_buffer(feed->stream, newest);
        {
            const std::lock_guard lock(cast.mutex_);
            if (!feed->broken) feed->broken = portal::gpu_buffers;
        }
        ++cast.changes_;
        cast.frames_.notify_all();
        return;
    }
    // An empty or damaged buffer carries no picture (a moved cursor alone, a skipped frame).
    if (plane.data == nullptr || plane.chunk == nullptr || plane.chunk->size == 0 ||
        (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
        pw_stream_queue_buffer(feed->stream, newest);
        return;
    }
    {
        const std::lock_guard lock(cast.mutex_);
        if (feed->held != nullptr) pw_stream_queue_buffer(feed->stream, feed->held);
        feed->held = newest;
        ++feed->serial;
    }
    cast.frames_.notify_all();
}

void Cast::on_remove_buffer(void* data, pw_buffer* buffer) {
    auto* feed = static_cast<Feed*>(data);
    const std::lock_guard lock(feed->cast->mutex_);
    if (feed->held == buffer) feed->held = nullptr;
}

Answer<std::shared_ptr<Cast>> Cast::connect(std::shared_ptr<portal::Session> session) {
    initialise_pipewire();
    auto fd = session->open_pipewire_remote();
    if (!fd) return failure(fd.error().text);
    std::shared_ptr<Cast> cast(new Cast(std::move(session)));
    cast->loop_ = pw_thread_loop_new("velto-portal", nullptr);
    if (cast->loop_ == nullptr) {
        close(*fd);
        return failure(portal::no_pipewire);
    }
    cast->context_ = pw_context_new(pw_thread_loop_get_loop(cast->loop_), nullptr, 0);
    if (cast->context_ == nullptr || pw_thread_loop_start(cast->loop_) < 0) {
        close(*fd);
        return failure(portal::no_pipewire);
    }
    pw_thread_loop_lock(cast->loop_);
    // The core takes the descriptor, also when it fails.
    cast->core_ = pw_context_connect_fd(cast->context_, *fd, nullptr, 0);
    if (cast->core_ == nullptr) {
        pw_thread_loop_unlock(cast->loop_);
        return failure(portal::no_pipewire);
    }
    pw_core_add_listener(cast->core_, &cast->core_listener_, &core_events, cast.get());
    for (const portal::Stream& given : cast->session_->streams()) {
        auto feed = std::make_unique<Feed>();
        feed->cast = cast.get();
        feed->given = given;
        feed->stream =
            pw_stream_new(cast->core_, "velto-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (feed->stream == nullptr) {
            pw_thread_loop_unlock(cast->loop_);
            return failure(portal::no_pipewire);
        }
        pw_stream_add_listener(feed->stream, &feed->listener, &stream_events, feed.get());
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size = SPA_RECTANGLE(std::max(given.width, 1U), std::max(given.height, 1U));
        spa_rectangle smallest = SPA_RECTANGLE(1, 1);
        spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
        spa_fraction rate = SPA_FRACTION(0, 1);
        spa_fraction slowest = SPA_FRACTION(0, 1);
        spa_fraction fastest = SPA_FRACTION(240, 1);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(7, formats[0], formats[0], formats[1], formats[2], formats[3],
                                   formats[4], formats[5]),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        const int connected =
            pw_stream_connect(feed->stream, PW_DIRECTION_INPUT, given.node, flags, params, 1);
        cast->feeds_.push_back(std::move(feed));
        if (connected < 0) {
            pw_thread_loop_unlock(cast->loop_);
            VLOG_WARN(TARGET, "cannot connect to stream {}: {}", given.node,
                      spa_strerror(connected));
            return failure(portal::no_pipewire);
        }
    }
    pw_thread_loop_unlock(cast->loop_);
    return cast;
}

Cast::~Cast() {
    if (loop_ != nullptr) {
        pw_thread_loop_lock(loop_);
        for (auto& feed : feeds_) {
            if (feed->stream == nullptr) continue;
            if (feed->held != nullptr) pw_stream_queue_buffer(feed->stream, feed->held);
            feed->held = nullptr;
            spa_hook_remove(&feed->listener);
            pw_stream_destroy(feed->stream);
        }
        if (core_ != nullptr) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
    }
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Cast::size(const Feed& feed) const {
    const std::lock_guard lock(mutex_);
    if (feed.format) return std::pair(feed.format->size.width, feed.format->size.height);
    if (feed.given.width == 0 || feed.given.height == 0) return std::nullopt;
    return std::pair(feed.given.width, feed.given.height);
}

bool Cast::wait_for_frame(std::unique_lock<std::mutex>& lock, const Feed& feed, std::uint64_t after,
                          std::chrono::milliseconds limit) {
    return frames_.wait_for(lock, limit, [&] {
        return (feed.held != nullptr && feed.serial > after) || feed.broken.has_value() ||
               session_->closed();
    });
}

Answer<void> Cast::take(const Feed& feed, Image& image) const {
    if (feed.broken) return failure(*feed.broken);
    if (session_->closed()) return failure(portal::session_closed);
    if (feed.held == nullptr || !feed.format) return failure(portal::no_frame);
    const spa_data& plane = feed.held->buffer->datas[0];
    const std::uint32_t width = feed.format->size.width;
    const std::uint32_t height = feed.format->size.height;
    const std::int64_t stride = plane.chunk->stride;
    const std::uint64_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
    // The compositor's numbers are checked against its buffer before a byte is read.
    if (width == 0 || height == 0 || stride < std::int64_t{width} * 4 ||
        offset + static_cast<std::uint64_t>(stride) * (height - 1) + std::uint64_t{width} * 4 >
            plane.maxsize) {
        return failure(portal::no_frame);
    }
    copy_frame(static_cast<const std::uint8_t*>(plane.data) + offset,
               static_cast<std::size_t>(stride), feed.format->format, width, height, image);
    return {};
}

Answer<void> Cast::capture(Feed& feed, Image& image) {
    std::unique_lock lock(mutex_);
    if (feed.held == nullptr) wait_for_frame(lock, feed, 0, first_frame_limit);
    return take(feed, image);
}

Answer<Damage> Cast::capture_changes(Feed& feed, KeptImage& kept, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const bool continues = feed.kept == &kept && kept.shared() == nullptr &&
                           kept.view().width != 0 && feed.handed != 0;
    if (continues && feed.serial == feed.handed && !feed.broken) {
        wait_for_frame(lock, feed, feed.handed, wait);
        // The compositor sends a frame only when the picture changed: none means no change.
        if (feed.serial == feed.handed && !feed.broken && !session_->closed()) {
            return Damage{.everything = false, .areas = {}};
        }
    }
    if (feed.held == nullptr) wait_for_frame(lock, feed, 0, first_frame_limit);
    Image& image = kept.own();
    if (auto taken = take(feed, image); !taken) {
        feed.kept = nullptr;
        return std::unexpected(std::move(taken.error()));
    }
    feed.handed = feed.serial;
    feed.kept = &kept;
    return Damage{};
}

class PortalMonitor final : public PlatformMonitor {
  public:
    PortalMonitor(std::shared_ptr<Cast> cast, Feed& feed, std::size_t position)
        : cast_(std::move(cast)), feed_(&feed), position_(position) {}

    // The stream's PipeWire node, fixed for the life of the portal session.
    std::uint32_t id() const override { return feed_->given.node; }
    Answer<std::string> friendly_name() const override {
        return failure("the desktop portal names no monitor");
    }
    Answer<std::string> name() const override { return fmt::format("Monitor {}", position_ + 1); }
    Answer<std::int32_t> x() const override { return feed_->given.x; }
    Answer<std::int32_t> y() const override { return feed_->given.y; }
    Answer<std::uint32_t> width() const override {
        const auto size = cast_->size(*feed_);
        if (!size) return failure(portal::no_frame);
        return size->first;
    }
    Answer<std::uint32_t> height() const override {
        const auto size = cast_->size(*feed_);
        if (!size) return failure(portal::no_frame);
        return size->second;
    }
    // The portal does not say which monitor is the primary one.
    Answer<bool> is_primary() const override { return false; }
    Answer<Image> capture_image() const override {
        Image image;
        if (auto captured = capture_into(image); !captured) {
            return std::unexpected(std::move(captured.error()));
        }
        return image;
    }
    Answer<void> capture_into(Image& image) const override { return cast_->capture(*feed_, image); }
    Answer<Damage> capture_changes(KeptImage& kept, std::chrono::milliseconds wait) const override {
        return cast_->capture_changes(*feed_, kept, wait);
    }

  private:
    std::shared_ptr<Cast> cast_;
    Feed* feed_;
    std::size_t position_;
};

class PortalPlatform final : public Platform {
  public:
    explicit PortalPlatform(std::shared_ptr<portal::Session> session)
        : session_(std::move(session)) {}

    Answer<MonitorList> monitors() const override {
        const std::lock_guard lock(mutex_);
        if (!cast_) {
            auto connected = Cast::connect(session_);
            if (!connected) return std::unexpected(std::move(connected.error()));
            cast_ = std::move(*connected);
        }
        if (auto healthy = cast_->healthy(); !healthy) return std::unexpected(healthy.error());
        MonitorList list;
        for (std::size_t i = 0; i < cast_->feeds().size(); ++i) {
            list.push_back(std::make_unique<PortalMonitor>(cast_, *cast_->feeds()[i], i));
        }
        return list;
    }

    std::optional<std::uint64_t> changes() const override {
        const std::lock_guard lock(mutex_);
        if (!cast_) return 0;
        return cast_->changes();
    }

  private:
    std::shared_ptr<portal::Session> session_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<Cast> cast_;
};

}  // namespace

std::unique_ptr<Platform> portal_platform(std::shared_ptr<portal::Session> session) {
    return std::make_unique<PortalPlatform>(std::move(session));
}

}  // namespace capture::system
