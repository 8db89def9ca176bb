// The X11 platform of the system screen source: RandR monitors, captured through MIT-SHM where the
// server can share memory with us, with plain GetImage otherwise.
//
// The platform keeps one connection (and a second one, below), and on it one shared-memory segment
// as large as the last capture needed, from one call to the next: a fresh segment costs the server
// and us a page fault per 4 KiB on every capture, which made a 1080p capture take several times
// longer than the copy itself. A connection that broke (the server went away) is replaced on the
// next listing.
//
// A kept image (capture_changes) lies in a segment of its own, which it shares, in the server's
// own pixel layout: the server writes the picture, and every row of tiles drawn on across the whole
// monitor, straight into place, and the tile encoder reorders the pixels as it gathers each tile.
// Converting the picture here first meant writing it all once more and reading it back.
//
// On that connection the platform asks for RandR's notices of layout changes, so that callers
// list the monitors again only after one (`changes`), and, where the server has the DAMAGE
// extension, for a notice of every rectangle drawn on the screen. A capture into a kept image
// then reads back only the 64 × 64 tiles that were drawn on since the previous one, and none at
// all on a still screen: one round trip brings in the notices of everything drawn before the
// capture, and whatever is drawn while the tiles are read back comes in as a notice of its own
// for the next capture, so nothing drawn is ever missed. A capture that finds nothing drawn on its
// monitor may wait, on the connection, for the next drawing there and take it once the drawing
// pauses, which a second connection, opened at the first such wait and kept with the first,
// tells. Without DAMAGE, or when the kept image cannot continue (first capture, another monitor,
// a moved one, too many rectangles), the capture is whole and says that everything may have
// changed. After a flood of notices (a repaint of thousands of small rectangles) the platform
// stops them for a number of captures, which are whole, since taking such a repaint from the
// notices costs the server and us more than a whole capture.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// A new segment of `size` bytes, attached on the server; none when the server cannot map it (one
// on another machine). libxcb closes the descriptor it sends, so it sends a copy, which programs
// this process starts do not inherit: the memory holds the screen.
std::expected<std::optional<Segment>, PlatformError> make_segment(
    xcb_connection_t* c, std::size_t size, pixels::SharedBuffer::Access access) {
    auto memory = pixels::SharedBuffer::create(size, access);
    if (!memory) return failure(std::move(memory.error()));
    const int sent = fcntl(memory->fd(), F_DUPFD_CLOEXEC, 0);
    if (sent < 0) return failure("cannot duplicate the shared-memory descriptor");
    const xcb_shm_seg_t id = xcb_generate_id(c);
    if (!x11::check(c, xcb_shm_attach_fd_checked(c, id, sent, 0))) return std::nullopt;
    return Segment{std::move(*memory), id};
}

// Side of the tiles a capture into a kept image reads back; the tile encoder's tile.
constexpr std::uint32_t TILE = 64;
using SteadyClock = std::chrono::steady_clock;
// After waiting for a drawing: how long the server must then stay quiet before the capture, and
// how long the capture waits for that at most. A repaint usually comes as several requests (a
// toolkit's few, or hundreds of rectangles), and the first of them wakes the capture: settling
// lets one frame carry the whole repaint instead of its first part, with the rest a frame later.
//
// The notices of the drawing are left unread while settling: each one the server writes while our
// end of the connection has room costs it a write of its own (and us a socket buffer and often a
// wake-up), and once the connection is full, it keeps them and writes them out together. But then
// they come out on the server's schedule, and a pause on the connection no longer shows when the
// drawing stopped (timing the pause on them took repaints into frames 10-35 ms late in some
// runs). So the pause is timed on a second connection, where the server tells once that drawing
// resumed after each time we asked (a record that only says whether anything was drawn, which it
// keeps for the settling only: one that merges many rectangles costs it much); a round trip on
// the main connection then brings every notice of what was drawn before it. Asking again at once
// after each such notice would wake both of us for each few rectangles: NEXT_ASK apart bounds that.
constexpr std::chrono::microseconds SETTLE{3000};
constexpr std::chrono::milliseconds SETTLE_LIMIT{20};
constexpr std::chrono::microseconds NEXT_ASK{200};
// Notices read as they come, besides the one that woke the capture, before the rest of a
// repaint's are left to gather: a drawing of one request (a cursor, a clock) then costs no more
// than before, while the second connection costs both of us a few requests per settling.
constexpr std::size_t BURST = 1;
// Drawn rectangles kept between two captures; past this many the next capture is a whole one.
constexpr std::size_t MAX_DRAWN = std::size_t{1} << 16;
// A capture that took more notices than this stops the notices for the next REST captures, which
// are whole. A repaint of thousands of small rectangles (text drawn glyph by glyph over the whole
// screen) makes the server send, and us parse, one notice each, which costs both more than
// a whole capture; the server offers no cheaper record (one that merges the rectangles costs it
// far more for such repaints: measured).
constexpr std::size_t FLOOD = 4096;
constexpr std::uint32_t REST = 20;

// The monitor a capture into a kept image was of, and where it was then.
struct Place {
    xcb_atom_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Place&) const = default;
};

// What the server drew since the last capture into a kept image.
struct Drawn {
    // Whether the server reports drawing; asked once per connection, at the first capture into a
    // kept image.
    std::optional<bool> reported;
    // The rectangles, in root window pixels.
    std::vector<xcb_rectangle_t> rectangles;
    // More came in than are kept.
    bool overflow = false;
    // The server's record of drawing; none while resting or when the server reports none.
    xcb_damage_damage_t damage = 0;
    // Captures left before the notices are asked for again, after a flood of them.
    std::uint32_t resting = 0;
    // The picture the kept image holds; none when it holds nothing that can be continued.
    std::optional<Place> kept;
};

// The connection and its segment; shared by the platform and the monitors it listed.
struct Session {
    Session(x11::Display opened, std::shared_ptr<std::atomic<std::uint64_t>> counter)
        : display(std::move(opened)), changes(std::move(counter)) {
        // The display the connection was opened on, for the second one.
        if (const char* name = std::getenv("DISPLAY")) display_name = name;
    }

    xcb_connection_t* connection() const { return display.connection.get(); }
    xcb_window_t root() const { return display.screen->root; }
    bool broken() const { return xcb_connection_has_error(connection()) != 0; }

    // Takes every notice the connection has received, reading what has arrived: layout changes
    // are counted, drawn rectangles kept, anything else dropped. Called with `mutex` held.
    void absorb();
    // Whether the server reports what is drawn, asking it to on the first call. Called with
    // `mutex` held.
    bool watch_drawing();
    // Stops the notices for the next REST captures; what the kept image holds cannot be continued.
    // Called with `mutex` held.
    void rest_from_drawing();
    // Waits until something arrives on the connection or `until` passes, and takes it (absorb);
    // false when `until` had passed already or the connection is broken. Called with `mutex`
    // held.
    bool read_until(SteadyClock::time_point until);
    // Waits until the drawing has paused for SETTLE, from `last` on and not past `limit`, on the
    // second connection, and then takes the notices of all that was drawn (absorb); `last`
    // becomes when the drawing was last seen going on. False, having done nothing, when there is
    // no second connection. Called with `mutex` held.
    bool settle_watching(SteadyClock::time_point& last, SteadyClock::time_point limit);
    // The second connection, opened on the first call; none when it cannot be opened, the
    // server does not report drawing on it, or it broke (it is not opened again: captures then
    // settle on the notices of the main connection, as without it). Called with `mutex` held.
    xcb_connection_t* watcher();

    x11::Display display;
    // The platform's count of layout changes, which RandR's notices on this connection move.
    std::shared_ptr<std::atomic<std::uint64_t>> changes;
    // Whether the server's RandR has monitors; asked once per connection, under the platform's
    // lock, rather than once per capture.
    bool has_monitors = false;
    // The first event number of RandR, known once `has_monitors` is.
    std::uint8_t randr_events = 0;
    // Guards what follows; captures from two listings may overlap.
    std::mutex mutex;
    // Whether the server can attach our memory; unknown until the first capture.
    std::optional<bool> shares_memory;
    std::optional<Segment> segment;
    // The memory of the kept image that the last capture into one left there, attached under
    // `picture_id`; shared with that kept image.
    std::shared_ptr<pixels::SharedBuffer> picture;
    xcb_shm_seg_t picture_id = 0;
    std::uint8_t damage_events = 0;
    Drawn drawn;
    std::string display_name;
    // The second connection, which tells that drawing goes on while the notices on this one
    // gather unread; asked for once.
    std::optional<x11::Connection> watch;
    std::uint8_t watch_events = 0;
    bool watch_asked = false;
};

void Session::absorb() {
    // The second connection gets the notices every client does (keyboard mapping changes and the
    // like); they go with these.
    if (watch) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(watch->get())) std::free(event);
    }
    xcb_connection_t* c = connection();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const Reply<xcb_generic_event_t> owned(event);
        const std::uint8_t type = event->response_type & 0x7F;
        if (has_monitors && (type == randr_events + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                             type == randr_events + XCB_RANDR_NOTIFY)) {
            changes->fetch_add(1);
        } else if (drawn.damage != 0 && type == damage_events + XCB_DAMAGE_NOTIFY) {
            if (drawn.rectangles.size() < MAX_DRAWN) {
                drawn.rectangles.push_back(
                    reinterpret_cast<const xcb_damage_notify_event_t*>(event)->area);
            } else {
                drawn.overflow = true;
            }
        }
    }
}

bool Session::read_until(SteadyClock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - SteadyClock::now());
    if (left.count() <= 0 || broken()) return false;
    const timespec limit{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
    pollfd ready{.fd = xcb_get_file_descriptor(connection()), .events = POLLIN, .revents = 0};
    (void)ppoll(&ready, 1, &limit, nullptr);
    absorb();
    return true;
}

xcb_connection_t* Session::watcher() {
    if (!watch_asked) {
        watch_asked = true;
        x11::Connection opened(
            xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr));
        xcb_connection_t* w = opened.get();
        if (xcb_connection_has_error(w) != 0) return nullptr;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(w, &xcb_damage_id);
        if (extension == nullptr || extension->present == 0 ||
            !x11::wait(w, xcb_damage_query_version_reply, xcb_damage_query_version(w, 1, 1))) {
            return nullptr;
        }
        watch_events = extension->first_event;
        watch = std::move(opened);
    }
    return watch && xcb_connection_has_error(watch->get()) == 0 ? watch->get() : nullptr;
}

bool Session::settle_watching(SteadyClock::time_point& last, SteadyClock::time_point limit) {
    xcb_connection_t* w = watcher();
    if (w == nullptr) return false;
    // Window numbers are the server's: the root is the same on both connections.
    const xcb_damage_damage_t resumed = xcb_generate_id(w);
    xcb_damage_create(w, resumed, root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // A new record starts with the whole window in it, and its notice; both are dropped. An event
    // carries the number of the last request of ours the server had handled: one from before the
    // latest emptying tells nothing new.
    unsigned int emptied = xcb_damage_subtract(w, resumed, XCB_NONE, XCB_NONE).sequence;
    xcb_flush(w);
    pollfd ready{.fd = xcb_get_file_descriptor(w), .events = POLLIN, .revents = 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min(last + SETTLE, limit) - SteadyClock::now());
        if (left.count() <= 0) break;
        const timespec timeout{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                               .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
        const int polled = ppoll(&ready, 1, &timeout, nullptr);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        bool drew = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(w)) {
            const Reply<xcb_generic_event_t> owned(event);
            drew = drew ||
                   ((event->response_type & 0x7F) == watch_events + XCB_DAMAGE_NOTIFY &&
                    reinterpret_cast<const xcb_damage_notify_event_t*>(event)->damage == resumed &&
                    static_cast<std::int32_t>(event->full_sequence - emptied) >= 0);
        }
        if (xcb_connection_has_error(w) != 0) break;
        if (!drew) continue;
        std::this_thread::sleep_until(std::min(SteadyClock::now() + NEXT_ASK, limit));
        // Empties the record: the next drawing brings the next notice.
        emptied = xcb_damage_subtract(w, resumed, XCB_NONE, XCB_NONE).sequence;
        xcb_flush(w);
        last = SteadyClock::now();
    }
    xcb_damage_destroy(w, resumed);
    xcb_flush(w);
    // The answer comes after every notice the server had sent or kept back for us. It keeps them
    // back only while the connection is full, so an empty one holds all there is: none.
    xcb_connection_t* c = connection();
    int waiting = 0;
    if (ioctl(xcb_get_file_descriptor(c), FIONREAD, &waiting) != 0 || waiting > 0) {
        (void)x11::wait(c, xcb_get_input_focus_reply, xcb_get_input_focus(c));
    }
    absorb();
    return true;
}

bool Session::watch_drawing() {
    xcb_connection_t* c = connection();
    if (!drawn.reported) {
        drawn.reported = false;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
        if (extension == nullptr || extension->present == 0) return false;
        if (!x11::wait(c, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1))) {
            return false;
        }
        damage_events = extension->first_event;
        drawn.reported = true;
    }
    if (!*drawn.reported) return false;
    if (drawn.resting > 0) {
        --drawn.resting;
        return false;
    }
    if (drawn.damage != 0) return true;
    // Raw rectangles: one notice per drawing, with nothing to acknowledge.
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    if (!x11::check(c, xcb_damage_create_checked(c, damage, root(),
                                                 XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
        drawn.reported = false;
        return false;
    }
    drawn.damage = damage;
    // Drawing before the record began is unknown: the next capture is whole.
    drawn.kept.reset();
    return true;
}

void Session::rest_from_drawing() {
    if (drawn.damage != 0) {
        xcb_damage_destroy(connection(), drawn.damage);
        xcb_flush(connection());
    }
    drawn.damage = 0;
    drawn.resting = REST;
    drawn.rectangles.clear();
    drawn.overflow = false;
    drawn.kept.reset();
}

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
    Answer<Damage> capture_changes(KeptImage& kept, std::chrono::milliseconds wait) const override;

  private:
    Place place() const { return Place{name_atom_, x_, y_, width_, height_}; }
    // Asks where the monitors are now. Sent along with a picture's requests, it costs no round
    // trip of its own.
    xcb_randr_get_monitors_cookie_t ask_layout() const;
    // Moves the layout count when this monitor is no longer where the listing put it, so that the
    // caller takes the picture again from a fresh listing. RandR tells of changes to real outputs
    // but not of monitors that a client defines or removes, which only this check notices.
    void check_layout(xcb_randr_get_monitors_cookie_t cookie) const;
    // Whether the rectangle reaches into this monitor.
    bool covers(const xcb_rectangle_t& r) const;
    // Waits up to `wait` until something is drawn on this monitor (or takes what was drawn
    // before the call), then until the drawing pauses. Called with the session's mutex held.
    void wait_for_drawing(std::chrono::milliseconds wait) const;
    // The whole picture into `image`. Called with the session's mutex held.
    Answer<void> capture_locked(Image& image) const;
    // The tile runs of this monitor that the rectangles touch, row by row of tiles.
    std::vector<Area> touched(const std::vector<xcb_rectangle_t>& rectangles) const;
    // Whether `kept` holds, where this monitor writes, the picture that the last capture into a
    // kept image left, so that it can be continued. Called with the session's mutex held.
    bool holds_picture(const KeptImage& kept) const;
    // The whole picture into `kept`, in the server's layout. Called with the session's mutex held.
    Answer<void> capture_kept(KeptImage& kept) const;
    // Reads `areas` of the monitor back into `kept`, which holds_picture. Called with the
    // session's mutex held.
    Answer<void> capture_areas(const std::vector<Area>& areas, KeptImage& kept) const;
    // Whether the server can attach our memory, asking on the first call. Called with the
    // session's mutex held.
    Answer<bool> can_share_memory() const;
    // Through the session's shared-memory segment; no result when the server cannot share
    // memory with us.
    std::optional<Answer<void>> capture_shared(Image& image) const;
    // Makes sure the session has a segment of at least `size` bytes attached; false when the
    // server cannot share memory with us. Called with the session's mutex held.
    Answer<bool> prepare_segment(std::size_t size) const;
    // Makes sure the session's picture memory has at least `size` bytes and is shared with no
    // other kept image than `kept`; false when the server cannot share memory with us. Called
    // with the session's mutex held.
    Answer<bool> prepare_picture(std::size_t size, const KeptImage& kept) const;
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
    const std::lock_guard lock(session_->mutex);
    return capture_locked(image);
}

Answer<void> X11Monitor::capture_locked(Image& image) const {
    if (width_ == 0 || height_ == 0) return failure("the monitor has no area");
    const auto layout = ask_layout();
    auto shared = capture_shared(image);
    Answer<void> captured = shared ? std::move(*shared) : capture_plain(image);
    check_layout(layout);
    return captured;
}

xcb_randr_get_monitors_cookie_t X11Monitor::ask_layout() const {
    return xcb_randr_get_monitors(session_->connection(), session_->root(), 1);
}

void X11Monitor::check_layout(xcb_randr_get_monitors_cookie_t cookie) const {
    auto listed = x11::wait(session_->connection(), xcb_randr_get_monitors_reply, cookie);
    bool same = false;
    if (listed) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(listed->get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            if (it.data->name != name_atom_) continue;
            same = it.data->x == x_ && it.data->y == y_ && it.data->width == width_ &&
                   it.data->height == height_;
        }
    }
    if (!same) session_->changes->fetch_add(1);
}

bool X11Monitor::covers(const xcb_rectangle_t& r) const {
    return std::int64_t{r.x} + r.width > x_ && r.x < std::int64_t{x_} + width_ &&
           std::int64_t{r.y} + r.height > y_ && r.y < std::int64_t{y_} + height_;
}

void X11Monitor::wait_for_drawing(std::chrono::milliseconds wait) const {
    Session& session = *session_;
    std::size_t seen = 0;
    // Whether something was drawn on this monitor since the last look.
    const auto drawn_here = [&] {
        const auto& drawn = session.drawn.rectangles;
        const bool found =
            session.drawn.overflow ||
            std::any_of(drawn.begin() + static_cast<std::ptrdiff_t>(seen), drawn.end(),
                        [this](const xcb_rectangle_t& r) { return covers(r); });
        seen = drawn.size();
        return found;
    };
    const auto give_up = SteadyClock::now() + wait;
    while (!drawn_here()) {
        if (!session.read_until(give_up)) return;
    }
    // A drawing that began before this call may have had its last request an instant ago, so the
    // pause is counted from now in any case.
    auto last = SteadyClock::now();
    const auto limit = last + SETTLE_LIMIT;
    const std::size_t first = session.drawn.rectangles.size();
    for (;;) {
        const std::size_t before = session.drawn.rectangles.size();
        if (session.drawn.overflow || !session.read_until(std::min(last + SETTLE, limit))) break;
        if (session.drawn.rectangles.size() != before) last = SteadyClock::now();
        if (session.drawn.rectangles.size() - first >= BURST &&
            session.settle_watching(last, limit)) {
            break;
        }
    }
}

Answer<Damage> X11Monitor::capture_changes(KeptImage& kept, std::chrono::milliseconds wait) const {
    Session& session = *session_;
    const std::lock_guard lock(session.mutex);
    const bool watching = session.watch_drawing();
    if (watching) {
        // One round trip brings in the notice of everything the server drew before this call,
        // and tells whether the monitor is still where it was.
        check_layout(ask_layout());
    }
    session.absorb();
    const bool continues =
        watching && !session.drawn.overflow && session.drawn.kept == place() && holds_picture(kept);
    if (continues && wait.count() > 0) wait_for_drawing(wait);
    // Taken before reading back: whatever is drawn from here on comes in as a notice of its own
    // and goes to the next capture.
    const bool flood =
        watching && (session.drawn.overflow || session.drawn.rectangles.size() > FLOOD);
    const std::vector<xcb_rectangle_t> drawn = std::exchange(session.drawn.rectangles, {});
    session.drawn.overflow = false;
    session.drawn.kept.reset();
    if (flood) session.rest_from_drawing();
    if (!continues || flood) {
        if (auto whole = capture_kept(kept); !whole) return std::unexpected(whole.error());
        if (watching && !flood) session.drawn.kept = place();
        return Damage{};
    }
    Damage damage{.everything = false, .areas = touched(drawn)};
    if (!damage.areas.empty()) {
        if (auto read = capture_areas(damage.areas, kept); !read) {
            return std::unexpected(read.error());
        }
    }
    session.drawn.kept = place();
    return damage;
}

std::vector<Area> X11Monitor::touched(const std::vector<xcb_rectangle_t>& rectangles) const {
    const std::uint32_t columns = (width_ + TILE - 1) / TILE;
    const std::uint32_t rows = (height_ + TILE - 1) / TILE;
    std::vector<std::uint8_t> marks(std::size_t{columns} * rows);
    const std::int64_t right = std::int64_t{x_} + width_;
    const std::int64_t bottom = std::int64_t{y_} + height_;
    for (const xcb_rectangle_t& r : rectangles) {
        const std::int64_t left = std::max<std::int64_t>(r.x, x_);
        const std::int64_t top = std::max<std::int64_t>(r.y, y_);
        const std::int64_t end_x = std::min<std::int64_t>(std::int64_t{r.x} + r.width, right);
        const std::int64_t end_y = std::min<std::int64_t>(std::int64_t{r.y} + r.height, bottom);
        if (left >= end_x || top >= end_y) continue;
        const auto first_column = static_cast<std::uint32_t>((left - x_) / TILE);
        const auto last_column = static_cast<std::uint32_t>((end_x - 1 - x_) / TILE);
        const auto first_row = static_cast<std::uint32_t>((top - y_) / TILE);
        const auto last_row = static_cast<std::uint32_t>((end_y - 1 - y_) / TILE);
        for (std::uint32_t row = first_row; row <= last_row; ++row) {
            std::fill_n(marks.begin() + std::size_t{row} * columns + first_column,
                        last_column - first_column + 1, std::uint8_t{1});
        }
    }
    std::vector<Area> areas;
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint8_t* line = marks.data() + std::size_t{row} * columns;
        for (std::uint32_t column = 0; column < columns;) {
            if (line[column] == 0) {
                ++column;
                continue;
            }
            const std::uint32_t first = column;
            while (column < columns && line[column] != 0) ++column;
            const std::uint32_t x = first * TILE;
            const std::uint32_t y = row * TILE;
            areas.push_back(
                Area{x, y, std::min(column * TILE, width_) - x, std::min(TILE, height_ - y)});
        }
    }
    return areas;
}

bool X11Monitor::holds_picture(const KeptImage& kept) const {
    const ImageView view = kept.view();
    if (view.width != width_ || view.height != height_ || view.layout != Layout::Bgrx) {
        return false;
    }
    if (kept.shared() == nullptr) return true;
    // The session's picture memory, and no copy of the kept image shares it: a copy would see
    // its picture change under it.
    return kept.shared() == session_->picture.get() && session_->picture.use_count() == 2;
}

Answer<void> X11Monitor::capture_kept(KeptImage& kept) const {
    if (width_ == 0 || height_ == 0) return failure("the monitor has no area");
    xcb_connection_t* c = session_->connection();
    const auto layout = ask_layout();
    const std::size_t size = std::size_t{width_} * height_ * 4;
    const auto check = [&](std::uint8_t depth, xcb_visualid_t visual) {
        return check_format(xcb_get_setup(c), session_->display.screen, depth, visual);
    };
    const auto whole = [&]() -> Answer<void> {
        auto shared = prepare_picture(size, kept);
        if (!shared) return std::unexpected(std::move(shared.error()));
        if (*shared) {
            auto reply = x11::wait(
                c, xcb_shm_get_image_reply,
                xcb_shm_get_image(c, session_->root(), static_cast<std::int16_t>(x_),
                                  static_cast<std::int16_t>(y_), static_cast<std::uint16_t>(width_),
                                  static_cast<std::uint16_t>(height_), ~0U,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, session_->picture_id, 0));
            if (!reply) return failure(std::move(reply.error()));
            if (auto format = check((*reply)->depth, (*reply)->visual); !format) {
                return std::unexpected(std::move(format.error()));
            }
            if ((*reply)->size < size) return failure("the X server returned a short image");
            kept.share(session_->picture, width_, height_, Layout::Bgrx);
            return {};
        }
        auto reply =
            x11::wait(c, xcb_get_image_reply,
                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, session_->root(),
                                    static_cast<std::int16_t>(x_), static_cast<std::int16_t>(y_),
                                    static_cast<std::uint16_t>(width_),
                                    static_cast<std::uint16_t>(height_), ~0U));
        if (!reply) return failure(std::move(reply.error()));
        if (auto format = check((*reply)->depth, (*reply)->visual); !format) {
            return std::unexpected(std::move(format.error()));
        }
        const auto* data = xcb_get_image_data(reply->get());
        const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply->get()));
        // 32-bit pixels fill whole scanline units, so rows come without padding.
        if (length < size) return failure("the X server returned a short image");
        Image& image = kept.own();
        image.width = width_;
        image.height = height_;
        image.layout = Layout::Bgrx;
        image.pixels.resize(size);
        std::memcpy(image.pixels.data(), data, size);
        return {};
    };
    Answer<void> captured = whole();
    check_layout(layout);
    return captured;
}

Answer<void> X11Monitor::capture_areas(const std::vector<Area>& areas, KeptImage& kept) const {
    xcb_connection_t* c = session_->connection();
    const std::size_t stride = std::size_t{width_} * 4;
    // The kept picture's rows: in the session's picture memory, or in the kept image's own.
    std::uint8_t* const picture =
        kept.shared() != nullptr ? session_->picture->writable_data() : kept.own().pixels.data();
    const auto root_x = [this](const Area& area) {
        return static_cast<std::int16_t>(x_ + static_cast<std::int32_t>(area.x));
    };
    const auto root_y = [this](const Area& area) {
        return static_cast<std::int16_t>(y_ + static_cast<std::int32_t>(area.y));
    };
    const auto check = [&](std::uint8_t depth, xcb_visualid_t visual) {
        return check_format(xcb_get_setup(c), session_->display.screen, depth, visual);
    };
    // Copies one area's server pixels into the kept picture.
    const auto place_area = [&](const Area& area, std::uint8_t depth, xcb_visualid_t visual,
                                std::span<const std::uint8_t> data) -> Answer<void> {
        if (auto format = check(depth, visual); !format) {
            return std::unexpected(std::move(format.error()));
        }
        const std::size_t row_bytes = std::size_t{area.w} * 4;
        if (data.size() < row_bytes * area.h) return failure("the X server returned a short image");
        pixels::copy_rows(data.data(), row_bytes, row_bytes, area.h,
                          picture + std::size_t{area.y} * stride + std::size_t{area.x} * 4, stride);
        return {};
    };

    // Takes every answer off the connection in order, even after one failed; the first failure
    // is the outcome.
    const auto take_replies = [c](const auto& cookies, auto reply_of, auto place) -> Answer<void> {
        std::optional<PlatformError> failed;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            auto reply = x11::wait(c, reply_of, cookies[i]);
            if (failed) continue;
            if (!reply) {
                failed = PlatformError{std::move(reply.error())};
                continue;
            }
            if (auto placed = place(i, **reply); !placed) failed = std::move(placed.error());
        }
        if (failed) return std::unexpected(std::move(*failed));
        return {};
    };

    // A run across the whole monitor is a run of whole rows: the server writes it straight into
    // place. Other runs go to the session's segment first and are copied from there.
    const auto in_place = [&](const Area& area) { return area.x == 0 && area.w == width_; };
    bool shared = kept.shared() != nullptr;
    if (shared && std::any_of(areas.begin(), areas.end(), std::not_fn(in_place))) {
        auto prepared = prepare_segment(std::size_t{width_} * height_ * 4);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        shared = *prepared;
    }
    // The requests all go out before the first answer is awaited: one round trip for them all.
    if (shared) {
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        // Where each area's pixels are: in place, or at an offset in the session's segment.
        std::vector<std::optional<std::size_t>> offsets;
        std::size_t offset = 0;
        for (const Area& area : areas) {
            const bool direct = in_place(area);
            cookies.push_back(xcb_shm_get_image(
                c, session_->root(), root_x(area), root_y(area), static_cast<std::uint16_t>(area.w),
                static_cast<std::uint16_t>(area.h), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                direct ? session_->picture_id : session_->segment->id,
                static_cast<std::uint32_t>(direct ? std::size_t{area.y} * stride : offset)));
            if (direct) {
                offsets.emplace_back();
            } else {
                offsets.emplace_back(offset);
                offset += std::size_t{area.w} * area.h * 4;
            }
        }
        return take_replies(
            cookies, xcb_shm_get_image_reply,
            [&](std::size_t i, const xcb_shm_get_image_reply_t& reply) -> Answer<void> {
                const std::size_t bytes = std::size_t{areas[i].w} * areas[i].h * 4;
                if (reply.size < bytes) {
                    return failure("the X server returned a short image");
                }
                if (!offsets[i]) return check(reply.depth, reply.visual);
                return place_area(areas[i], reply.depth, reply.visual,
                                  std::span(session_->segment->memory.data() + *offsets[i], bytes));
            });
    }
    std::vector<xcb_get_image_cookie_t> cookies;
    for (const Area& area : areas) {
        cookies.push_back(xcb_get_image(
            c, XCB_IMAGE_FORMAT_Z_PIXMAP, session_->root(), root_x(area), root_y(area),
            static_cast<std::uint16_t>(area.w), static_cast<std::uint16_t>(area.h), ~0U));
    }
    return take_replies(
        cookies, xcb_get_image_reply,
        [&](std::size_t i, const xcb_get_image_reply_t& reply) -> Answer<void> {
            const auto* data = xcb_get_image_data(&reply);
            const auto length = static_cast<std::size_t>(xcb_get_image_data_length(&reply));
            return place_area(areas[i], reply.depth, reply.visual, std::span(data, length));
        });
}

Answer<bool> X11Monitor::can_share_memory() const {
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
    return *session.shares_memory;
}

Answer<bool> X11Monitor::prepare_picture(std::size_t size, const KeptImage& kept) const {
    auto shares = can_share_memory();
    if (!shares || !*shares) return shares;
    Session& session = *session_;
    xcb_connection_t* c = session.connection();
    const auto& picture = session.picture;
    const bool only_here =
        picture &&
        (picture.use_count() == 1 || (picture.use_count() == 2 && kept.shared() == picture.get()));
    if (only_here && picture->size() >= size) return true;

    // Kept images that share the old memory keep their mapping; the server lets go of it.
    if (picture) xcb_shm_detach(c, session.picture_id);
    session.picture.reset();
    auto made = make_segment(c, size, pixels::SharedBuffer::Access::ReadWrite);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) {
        session.shares_memory = false;
        return false;
    }
    session.picture = std::make_shared<pixels::SharedBuffer>(std::move((*made)->memory));
    session.picture_id = (*made)->id;
    return true;
}

Answer<bool> X11Monitor::prepare_segment(std::size_t size) const {
    auto shares = can_share_memory();
    if (!shares || !*shares) return shares;
    Session& session = *session_;
    xcb_connection_t* c = session.connection();
    if (session.segment && session.segment->memory.size() >= size) return true;

    if (session.segment) xcb_shm_detach(c, session.segment->id);
    session.segment.reset();
    auto made = make_segment(c, size, pixels::SharedBuffer::Access::Read);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) {
        session.shares_memory = false;
        return false;
    }
    session.segment = std::move(**made);
    return true;
}

std::optional<Answer<void>> X11Monitor::capture_shared(Image& image) const {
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
    image.layout = Layout::Rgba;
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
        // Layout changes are told to this connection from now on; Session::absorb counts them.
        xcb_randr_select_input(
            c, session->root(),
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
        session->randr_events = randr->first_event;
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
                session_ = std::make_shared<Session>(std::move(*display), changes_);
                // Another connection may see another layout.
                changes_->fetch_add(1);
            }
            auto listed = list_monitors(session_);
            {
                // Notices that came in meanwhile are taken now, so that none piles up.
                const std::lock_guard taking(session_->mutex);
                session_->absorb();
            }
            if (listed || !session_->broken() || attempt > 0) return listed;
        }
    }

    std::optional<std::uint64_t> changes() const override {
        const std::lock_guard lock(mutex_);
        if (!session_ || session_->broken()) {
            // Never the same twice: a listing is needed, which opens a new connection.
            return changes_->fetch_add(1) + 1;
        }
        const std::lock_guard taking(session_->mutex);
        session_->absorb();
        return changes_->load();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<Session> session_;
    const std::shared_ptr<std::atomic<std::uint64_t>> changes_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

std::unique_ptr<Platform> x11_platform() {
    return std::make_unique<X11Platform>();
}

}  // namespace capture::system
