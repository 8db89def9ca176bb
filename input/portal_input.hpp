// The portal input sink: the viewer's keyboard and mouse events handed to the desktop through a
// desktop portal RemoteDesktop session (GNOME, KDE on Wayland), where no program may inject input
// on its own.
//
// Made by the host's device factory for each host session from a RemoteDesktop session whose
// person granted pointer and keyboard; owned by that session behind the `InputSink` interface and
// dropped with it. It keeps the portal session (shared with nobody, or with the screen) and what
// it holds down: keys by their key symbol and buttons by their evdev code. The pointer goes to the
// picture stream whose monitor holds the viewer's point, in that stream's own pixels; keys and
// text go as key symbols, which the compositor types only where its current keyboard layout has
// them: mutter 43 drops, without an error, a symbol its layout lacks (Turkish letters on a US
// layout), and the portal offers no way to add one. Dropping the sink lets go of everything still
// held.
#pragma once

#include <expected>
#include <memory>

#include "capture/portal_session.hpp"
#include "input/sink.hpp"

namespace input::system {

class PortalInput final : public InputSink {
  public:
    // A sink on a session that controls; "the desktop did not grant control" otherwise. Taps a
    // modifier, nudges the pointer and waits a moment first: the compositor drops what reaches
    // a session's keyboard and pointer before it has made them.
    static std::expected<PortalInput, InputError> create(
        std::shared_ptr<capture::portal::Session> session);

    PortalInput(PortalInput&&) noexcept;
    PortalInput& operator=(PortalInput&&) noexcept;
    ~PortalInput() override;

    std::expected<void, InputError> apply(const proto::messages::InputEvent& event,
                                          const proto::messages::Geometry& monitor) override;

    struct State;

  private:
    explicit PortalInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace input::system
