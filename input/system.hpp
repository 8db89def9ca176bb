// The system input sink: the viewer's keyboard and mouse events injected into this computer's X
// server through the XTEST extension.
//
// Made by the host's device factory for each host session with `SystemInput::create`, which opens
// the display that DISPLAY names; owned by that session behind the `InputSink` interface and
// dropped with it. It keeps the connection and a record of what it holds down: the keys and
// buttons pressed and not yet released, and the spare key codes it gave characters that the
// keyboard layout lacks. A character missing from the layout is typed through a key code that has
// no symbols: the code gets the character's symbol before the press and keeps it until the code
// is needed for another character, so applications that read the layout late still see the right
// character. A text gives the characters it lacks their codes together, one mapping change per run
// of adjacent codes, as many at a time as there are spare codes; and since every change is a
// notice to every client of the server, the sink makes at most a burst of them and a few a second
// after that (text that needs more is dropped with an error). A borrowed code that types something
// else since (another layout was loaded) belongs to that layout and is never touched again.
// Dropping the sink releases every key and button still held and gives the borrowed key codes
// back their empty layout.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "input/mapping_budget.hpp"
#include "input/sink.hpp"

namespace input::system {

class SystemInput final : public InputSink {
  public:
    // Opens the X display with XTEST.
    static std::expected<SystemInput, InputError> create();

    SystemInput(SystemInput&&) noexcept;
    SystemInput& operator=(SystemInput&&) noexcept;
    ~SystemInput() override;

    std::expected<void, InputError> apply(const proto::messages::InputEvent& event,
                                          const proto::messages::Geometry& monitor) override;

    struct State;

  private:
    explicit SystemInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A failure of the injector, by its own text.
InputError fail(std::string platform_text);

}  // namespace input::system
