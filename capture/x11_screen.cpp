// The X11 platform of the system screen source: RandR monitors, captured through MIT-SHM where the
// server can share memory with us, with plain GetImage otherwise.
//
// The platform keeps one connection, and on it one shared-memory segment as large as the last
// capture needed, from one call to the next: a fresh segment costs the server and us a page fault
// per 4 KiB on every capture, which made a 1080p capture take several times longer than the copy
// itself. Monitors are still listed afresh on every call. A connection that broke (the server
// went away) is replaced on the next listing.

#include <fmt/format.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "capture/edid.hpp"
#include "capture/pixels.hpp"
#include "capture/platform.hpp"
#include "capture/x11.hpp"

namespace capture::system {

namespace {

using x11::Reply;

std::unexpected<PlatformError> failure(std::string text) {
    return std::unexpected(PlatformError{std::move(text)});
}

// A shared-memory segment attached on the server under `id`.
struct Segment {
    pixels::SharedBuffer memory;
    xcb_shm_seg_t id = 0;
};

// The connection and its segment; shared by the platform and the monitors it listed.
struct Session {
    explicit Session(x11::Display opened) : display(std::move(opened)) {}

    xcb_connection_t* connection() const { return display.connection.get(); }
    xcb_window_t root() const { return display.screen->root; }
    bool broken() const { return xcb_connection_has_error(connection()) != 0; }

    x11::Display display;
    // Whether the server's RandR has monitors; asked once per connection, under the platform's
    // lock, rather than once per capture.
    bool has_monitors = false;
    // Guards what follows; captures from two listings may overlap.
    std::mutex mutex;
    // Whether the server can attach our memory; unknown until the first capture.
    std::optional<bool> shares_memory;
    std::optional<Segment> segment;
};

// Checks that the server's pixels of `depth` are 32-bit words in little-endian order holding red,
// green and blue in the usual bytes, which is what the conversion expects.
std::expected<void, PlatformError> check_format(const xcb_setup_t* setup,
                                                const xcb_screen_t* screen, std::uint8_t depth,
                                                xcb_visualid_t visual) {
    const auto unsupported = [depth] {
        return failure(
            fmt::format("the X server's pixel format (depth {}) is not supported", depth));
    };
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return unsupported();
    bool word_pixels = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) word_pixels = it.data->bits_per_pixel == 32;
    }
    if (!word_pixels) return unsupported();
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != visual) continue;
            if (v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                v.data->blue_mask == 0xFF) {
                return {};
            }
            return unsupported();
        }
    }
    return unsupported();
}

class X11Monitor final : public PlatformMonitor {
  public:
    X11Monitor(std::shared_ptr<Session> session, const xcb_randr_monitor_info_t& info)
        : session_(std::move(session)),
          name_atom_(info.name),
          primary_(info.primary != 0),
          x_(info.x),
          y_(info.y),
          width_(info.width),
          height_(info.height) {
        const auto* outputs = xcb_randr_monitor_info_outputs(&info);
        outputs_.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(&info));
    }

    // The name atom: unique among the monitors and never reused by the server.
    std::uint32_t id() const override { return name_atom_; }

    Answer<std::string> friendly_name() const override;
    Answer<std::string> name() const override;
    Answer<std::int32_t> x() const override { return x_; }
    Answer<std::int32_t> y() const override { return y_; }
    Answer<std::uint32_t> width() const override { return width_; }
    Answer<std::uint32_t> height() const override { return height_; }
    Answer<bool> is_primary() const override { return primary_; }
    Answer<Image> capture_image() const override;
    Answer<void> capture_into(Image& image) const override;

  private:
    // Through the session's shared-memory segment; no result when the server cannot share
    // memory with us.
    std::optional<Answer<void>> capture_shared(Image& image) const;
    // Makes sure the session has a segment of at least `size` bytes attached; false when the
    // server cannot share memory with us. Called with the session's mutex held.
    Answer<bool> prepare_segment(std::size_t size) const;
    Answer<void> capture_plain(Image& image) const;
    // Converts the server's pixels of this monitor into `image`, reusing its buffer.
    Answer<void> convert(std::uint8_t depth, xcb_visualid_t visual,
                         std::span<const std::uint8_t> data, Image& image) const;

    std::shared_ptr<Session> session_;
    xcb_atom_t name_atom_;
    bool primary_;
    std::int32_t x_;
    std::int32_t y_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<xcb_randr_output_t> outputs_;
};

Answer<std::string> X11Monitor::name() const {
    xcb_connection_t* c = session_->connection();
    auto reply = x11::wait(c, xcb_get_atom_name_reply, xcb_get_atom_name(c, name_atom_));
    if (!reply) return failure(std::move(reply.error()));
    return std::string(xcb_get_atom_name_name(reply->get()),
                       xcb_get_atom_name_name_length(reply->get()));
}

Answer<std::string> X11Monitor::friendly_name() const {
    if (outputs_.empty()) return failure("the monitor has no output");
    xcb_connection_t* c = session_->connection();
    constexpr std::string_view edid_name = "EDID";
    auto atom = x11::wait(c, xcb_intern_atom_reply,
                          xcb_intern_atom(c, 1, edid_name.size(), edid_name.data()));
    if (!atom) return failure(std::move(atom.error()));
    if ((*atom)->atom == XCB_ATOM_NONE) return failure("the X server knows no EDID");
    // 128 words cover the base block with its descriptors.
    auto property = x11::wait(c, xcb_randr_get_output_property_reply,
                              xcb_randr_get_output_property(c, outputs_.front(), (*atom)->atom,
                                                            XCB_ATOM_ANY, 0, 128, 0, 0));
    if (!property) return failure(std::move(property.error()));
    const auto* data = xcb_randr_get_output_property_data(property->get());
    const auto length = xcb_randr_get_output_property_data_length(property->get());
    auto model = edid_model_name(std::span(data, static_cast<std::size_t>(length)));
    if (!model) return failure("the monitor reports no model name");
    return std::move(*model);
}

Answer<Image> X11Monitor::capture_image() const {
    Image image;
    if (auto captured = capture_into(image); !captured) {
        return std::unexpected(std::move(captured.error()));
    }
    return image;
}

Answer<void> X11Monitor::capture_into(Image& image) const {
    if (width_ == 0 || height_ == 0) return failure("the monitor has no area");
    if (auto shared = capture_shared(image)) return std::move(*shared);
    return capture_plain(image);
}

Answer<bool> X11Monitor::prepare_segment(std::size_t size) const {
    Session& session = *session_;
    xcb_connection_t* c = session.connection();
    if (!session.shares_memory) {
        session.shares_memory = false;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
        if (extension == nullptr || extension->present == 0) return false;
        auto version = x11::wait(c, xcb_shm_query_version_reply, xcb_shm_query_version(c));
        if (!version) return false;
        // Passing the segment as a file needs version 1.2.
        const auto major = (*version)->major_version;
        const auto minor = (*version)->minor_version;
        session.shares_memory = major > 1 || (major == 1 && minor >= 2);
    }
    if (!*session.shares_memory) return false;
    if (session.segment && session.segment->memory.size() >= size) return true;

    if (session.segment) xcb_shm_detach(c, session.segment->id);
    session.segment.reset();
    auto memory = pixels::SharedBuffer::create(size);
    if (!memory) return failure(std::move(memory.error()));
    // libxcb closes the descriptor it sends; the buffer keeps its own.
    const int sent = dup(memory->fd());
    if (sent < 0) return failure("cannot duplicate the shared-memory descriptor");
    const xcb_shm_seg_t id = xcb_generate_id(c);
    if (!x11::check(c, xcb_shm_attach_fd_checked(c, id, sent, 0))) {
        // A server on another machine cannot map our memory.
        session.shares_memory = false;
        return false;
    }
    session.segment = Segment{std::move(*memory), id};
    return true;
}

std::optional<Answer<void>> X11Monitor::capture_shared(Image& image) const {
    const std::lock_guard lock(session_->mutex);
    const std::size_t size = std::size_t{width_} * height_ * 4;
    auto prepared = prepare_segment(size);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!*prepared) return std::nullopt;

    xcb_connection_t* c = session_->connection();
    const Segment& segment = *session_->segment;
    auto reply = x11::wait(
        c, xcb_shm_get_image_reply,
        xcb_shm_get_image(c, session_->root(), static_cast<std::int16_t>(x_),
                          static_cast<std::int16_t>(y_), static_cast<std::uint16_t>(width_),
                          static_cast<std::uint16_t>(height_), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment.id, 0));
    if (!reply) return failure(std::move(reply.error()));
    if ((*reply)->size < size) return failure("the X server returned a short image");
    return convert((*reply)->depth, (*reply)->visual, std::span(segment.memory.data(), size),
                   image);
}

Answer<void> X11Monitor::capture_plain(Image& image) const {
    xcb_connection_t* c = session_->connection();
    auto reply = x11::wait(
        c, xcb_get_image_reply,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, session_->root(), static_cast<std::int16_t>(x_),
                      static_cast<std::int16_t>(y_), static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(height_), ~0U));
    if (!reply) return failure(std::move(reply.error()));
    const auto* data = xcb_get_image_data(reply->get());
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply->get()));
    return convert((*reply)->depth, (*reply)->visual, std::span(data, length), image);
}

Answer<void> X11Monitor::convert(std::uint8_t depth, xcb_visualid_t visual,
                                 std::span<const std::uint8_t> data, Image& image) const {
    if (auto format = check_format(xcb_get_setup(session_->connection()), session_->display.screen,
                                   depth, visual);
        !format) {
        return std::unexpected(std::move(format.error()));
    }
    const std::size_t count = std::size_t{width_} * height_;
    // 32-bit pixels fill whole scanline units, so rows come without padding.
    if (data.size() < count * 4) return failure("the X server returned a short image");
    // Every byte is written below, so a buffer of the right size is used as it is: only growth
    // clears, and only the part that grew.
    image.width = width_;
    image.height = height_;
    image.pixels.resize(count * 4);
    pixels::rows_to_rgba(data.data(), std::size_t{width_} * 4, width_, height_, pixels::Order::Bgrx,
                         false, image.pixels.data());
    return {};
}

// Lists the RandR monitors on the session's connection.
Answer<MonitorList> list_monitors(const std::shared_ptr<Session>& session) {
    xcb_connection_t* c = session->connection();
    if (!session->has_monitors) {
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr == nullptr || randr->present == 0) {
            return failure("the X server has no RandR extension");
        }
        auto version =
            x11::wait(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
        if (!version) return failure(std::move(version.error()));
        if ((*version)->major_version < 1 ||
            ((*version)->major_version == 1 && (*version)->minor_version < 5)) {
            return failure("the X server's RandR extension predates monitors (1.5)");
        }
        session->has_monitors = true;
    }
    auto listed =
        x11::wait(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, session->root(), 1));
    if (!listed) return failure(std::move(listed.error()));

    MonitorList monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(listed->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        monitors.push_back(std::make_unique<X11Monitor>(session, *it.data));
    }
    return monitors;
}

class X11Platform final : public Platform {
  public:
    Answer<MonitorList> monitors() const override {
        const std::lock_guard lock(mutex_);
        // A connection found broken is replaced once: the server may have restarted since.
        for (int attempt = 0;; ++attempt) {
            if (!session_ || session_->broken()) {
                auto display = x11::open_display();
                if (!display) return failure(std::move(display.error()));
                session_ = std::make_shared<Session>(std::move(*display));
            }
            auto listed = list_monitors(session_);
            // What came in since the last listing, among it the last capture's, is of no use.
            x11::discard_events(session_->connection());
            if (listed || !session_->broken() || attempt > 0) return listed;
        }
    }

  private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<Platform> x11_platform() {
    return std::make_unique<X11Platform>();
}

}  // namespace capture::system
