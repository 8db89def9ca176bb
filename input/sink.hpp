// The input sink: how the host applies the viewer's keyboard and mouse events.
//
// A narrow interface so that the host session never touches the display server; the system
// implementation lives in input/system.hpp, tests supply their own. One sink belongs to one host
// session, which owns it through a std::unique_ptr, calls `apply` from its loop one event at a
// time, and drops it when the session ends; dropping it lets go of every key and button that the
// viewer left pressed.
#pragma once

#include <expected>

#include "input/error.hpp"
#include "proto/messages.hpp"

namespace input {

class InputSink {
  public:
    virtual ~InputSink() = default;

    // Checks the event with `validate` and injects it; `monitor` is where the shared monitor lies
    // on the desktop, which pointer positions are scaled onto.
    virtual std::expected<void, InputError> apply(const proto::messages::InputEvent& event,
                                                  const proto::messages::Geometry& monitor) = 0;
};

}  // namespace input
