// The wlroots input sink: the viewer's keyboard and mouse events injected into a wlroots Wayland
// compositor (sway and its kin) through its virtual pointer (zwlr_virtual_pointer_v1) and virtual
// keyboard (zwp_virtual_keyboard_v1), so that native Wayland windows and Xwayland's alike get
// them.
//
// Made by the host's device factory for each host session whose desktop capture/desktop.hpp finds
// to be a wlroots one, with `WlrInput::create`, which connects to the compositor WAYLAND_DISPLAY
// names; owned by that session behind the `InputSink` interface and dropped with it. It keeps the
// connection, the compositor's outputs (where each lies on the desktop), one virtual pointer per
// output it has moved the pointer onto (made for that output, so absolute positions map onto it
// whatever the layout around it), the virtual keyboard with its keymap (input/wlr_keymap.hpp) and
// the modifier state that keymap gives, and a record of the keys and buttons held down. A
// character the keymap lacks gets a key code through a new keymap, handed to the compositor in a
// sealed memfd; such changes make every client read the keymap again, so they are bounded as on
// X11 (input/mapping_budget.hpp), and text that needs more is dropped with an error. Dropping the
// sink releases every key and button still held.
#pragma once

#include <expected>
#include <memory>

#include "input/error.hpp"
#include "input/sink.hpp"

namespace input::wlr {

class WlrInput final : public InputSink {
  public:
    // Connects to the compositor and makes the virtual keyboard; fails when the compositor offers
    // no seat, no virtual pointer of version 2 or no virtual keyboard.
    static std::expected<WlrInput, InputError> create();

    WlrInput(WlrInput&&) noexcept;
    WlrInput& operator=(WlrInput&&) noexcept;
    ~WlrInput() override;

    std::expected<void, InputError> apply(const proto::messages::InputEvent& event,
                                          const proto::messages::Geometry& monitor) override;

    struct State;

  private:
    explicit WlrInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace input::wlr
