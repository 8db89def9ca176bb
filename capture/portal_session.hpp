// A session with the desktop portal (xdg-desktop-portal): the way a sandbox-friendly Wayland
// desktop (GNOME, KDE) lets a program see its screen and drive its pointer and keyboard, each
// only after the person at the computer agreed in the desktop's own dialog.
//
// Two kinds: a ScreenCast session, which gives picture streams and may be remembered by the
// desktop (a restore token, so that a later session starts with no dialog), and a RemoteDesktop
// session, which gives picture streams and, where the person ticked it, pointer and keyboard;
// the portal refuses to remember a RemoteDesktop session, so it asks every time.
//
// `Session::open` runs the whole conversation (create, select, start) and waits, bounded, for the
// person's answer; on a time-out it withdraws its request and closes the session, so the dialog
// goes away cleanly (a portal whose client vanished with its dialog open has been seen to crash).
// The open session is shared by the screen (which reads its streams through PipeWire) and the
// input sink; the last owner closes it. States: open → closed, either by the last owner or by the
// desktop (its `Closed` signal, or the portal leaving the bus), which `closed` then reports and
// `closings` counts.
//
// It owns a private connection to the session bus and a thread that delivers the portal's
// signals to it; calls block their caller and may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture::portal {

// The fixed texts of portal failures.
inline constexpr std::string_view no_portal = "the desktop portal is not running";
inline constexpr std::string_view portal_refused = "the desktop portal refused to share the screen";
inline constexpr std::string_view declined =
    "the person at the computer declined to share the screen";
inline constexpr std::string_view unanswered =
    "nobody answered the desktop's sharing dialog in time";
inline constexpr std::string_view no_streams = "the desktop portal gave no screen";
inline constexpr std::string_view session_closed = "the desktop portal ended the screen sharing";
inline constexpr std::string_view no_pipewire = "cannot reach the desktop's PipeWire";
inline constexpr std::string_view gpu_buffers =
    "the desktop hands out the screen only in GPU memory (DMA-BUF), which this program cannot read";
inline constexpr std::string_view no_frame = "the desktop sent no picture in time";
inline constexpr std::string_view not_allowed = "the desktop did not grant control";
inline constexpr std::string_view event_failed = "the desktop portal did not take an input event";

// A portal failure by one of the fixed texts above.
struct PortalError {
    std::string_view text;
    bool operator==(const PortalError&) const = default;
};

enum class Kind : std::uint8_t {
    // Picture streams only; may be remembered with a restore token.
    ScreenCast,
    // Picture streams and, where granted, pointer and keyboard; asks every time.
    RemoteDesktop,
};

// One picture stream the portal gave: the PipeWire node and the monitor's place on the desktop.
struct Stream {
    std::uint32_t node = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Options {
    Kind kind = Kind::ScreenCast;
    // The session bus; empty means the one the environment names.
    std::string bus_address;
    // ScreenCast: a token an earlier session returned, to start without a dialog.
    std::optional<std::string> restore_token;
    // How long the person at the computer has to answer the dialog.
    std::chrono::milliseconds answer_limit{std::chrono::seconds(30)};
};

class Session {
  public:
    static std::expected<std::shared_ptr<Session>, PortalError> open(const Options& options);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the session with the portal.
    ~Session();

    Kind kind() const;
    const std::vector<Stream>& streams() const;
    // Whether the person granted both pointer and keyboard (RemoteDesktop).
    bool controls() const;
    // ScreenCast: the token that starts the next session with no dialog; never to be logged.
    const std::optional<std::string>& restore_token() const;

    // A new connection to the PipeWire daemon that carries this session's streams.
    std::expected<int, PortalError> open_pipewire_remote();

    // Whether the desktop ended the session, and how many times it was seen to (0 or 1).
    bool closed() const;

    // Input on a RemoteDesktop session that controls: the pointer at (x, y) of the stream's
    // picture, a button by its evdev code, wheel steps on an axis (0 vertical, 1 horizontal;
    // positive is down or right), a key by its X key symbol.
    std::expected<void, PortalError> pointer_to(std::uint32_t node, double x, double y);
    // The pointer moved by (dx, dy) pixels from where it is.
    std::expected<void, PortalError> pointer_by(double dx, double dy);
    std::expected<void, PortalError> button(std::int32_t code, bool down);
    std::expected<void, PortalError> wheel(std::uint32_t axis, std::int32_t steps);
    std::expected<void, PortalError> keysym(std::int32_t keysym, bool down);

    struct State;

  private:
    explicit Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace capture::portal
