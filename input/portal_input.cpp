/*
 * Injects a viewer's input events into the desktop through a portal session. PortalInput::create
 * checks the session and wakes its virtual devices before any event is taken; apply then validates
 * each event and hands it to State::inject, which turns it into keysym, button, wheel or pointer
 * calls on the session. State remembers which keys and buttons are down, so that its destructor
 * can release them.
 */
#include "input/portal_input.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "input/system.hpp"
#include "input/validate.hpp"

namespace input::system {

namespace {

using capture::portal::PortalError;
using proto::messages::InputEvent;
using proto::messages::MouseButton;

// The evdev codes of the pointer buttons (linux/input-event-codes.h).
constexpr std::int32_t BTN_LEFT_CODE = 0x110;
constexpr std::int32_t BTN_RIGHT_CODE = 0x111;
constexpr std::int32_t BTN_MIDDLE_CODE = 0x112;

// How long mutter takes to make a session's virtual devices ready, generously.
constexpr std::chrono::milliseconds DEVICES_READY{300};

// The portal's wheel axes.
constexpr std::uint32_t VERTICAL = 0;
constexpr std::uint32_t HORIZONTAL = 1;

std::int32_t button_code(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return BTN_LEFT_CODE;
        case MouseButton::Right:
            return BTN_RIGHT_CODE;
        case MouseButton::Middle:
            return BTN_MIDDLE_CODE;
    }
    // Only a value outside the enumerators gets here; it counts as the left button.
    return BTN_LEFT_CODE;
}

InputError portal_failure(const PortalError& error) {
    return fail(std::string(error.text));
}

}  // namespace

// Lives behind a unique_ptr, so moving a PortalInput hands over the pointer and the releases in
// the destructor run once, for the final owner.
struct PortalInput::State {
    explicit State(std::shared_ptr<capture::portal::Session> opened) : session(std::move(opened)) {}
    ~State() {
        // The session is shared and may outlive this object, so what is still held has to be let
        // go here. A closed session is left alone.
        if (!session || session->closed()) return;
        // Results are dropped: a destructor has nobody to report them to, and one failed release
        // must not keep the others from being tried.
        for (const std::int32_t keysym : held_keys) (void)session->keysym(keysym, false);
        for (const std::int32_t code : held_buttons) (void)session->button(code, false);
    }

    std::expected<void, InputError> done(std::expected<void, PortalError> result) {
        if (!result) return std::unexpected(portal_failure(result.error()));
        return {};
    }

    std::expected<void, InputError> key(std::int32_t keysym, bool down) {
        // The set changes only after the session has accepted the event. A failed press is thus
        // not recorded, and a failed release stays recorded for the destructor to try again.
        // Repeated presses leave one entry, which one release clears.
        auto sent = done(session->keysym(keysym, down));
        if (!sent) return sent;
        if (down) {
            held_keys.insert(keysym);
        } else {
            held_keys.erase(keysym);
        }
        return {};
    }

    std::expected<void, InputError> move(std::uint16_t x, std::uint16_t y,
                                         const proto::messages::Geometry& monitor) {
        const DesktopPoint point = pointer_position(x, y, monitor);
        // The stream whose monitor holds the point; the first one when none does.
        const auto& streams = session->streams();
        // front() relies on create having refused a session without streams.
        const capture::portal::Stream* target = &streams.front();
        for (const auto& stream : streams) {
            // The right and bottom edges are exclusive: with monitors 1920 wide at x 0 and x 1920,
            // point 1920 belongs to the second. The sums are made in 64 bits so that they cannot
            // overflow.
            if (point.x >= stream.x && point.y >= stream.y &&
                point.x < std::int64_t{stream.x} + stream.width &&
                point.y < std::int64_t{stream.y} + stream.height) {
                target = &stream;
                break;
            }
        }
        // Turns a desktop coordinate into one inside the stream, held to its edges. With origin
        // 1920 and size 1920, 1930 becomes 10 and 4000 becomes 1919. Size 0 gives 0, since
        // std::clamp must not get an upper bound below the lower one.
        const auto inside = [](std::int64_t v, std::int64_t origin, std::uint32_t size) {
            const std::int64_t last = size == 0 ? 0 : std::int64_t{size} - 1;
            return static_cast<double>(std::clamp<std::int64_t>(v - origin, 0, last));
        };
        const double to_x = inside(point.x, target->x, target->width);
        const double to_y = inside(point.y, target->y, target->height);
        return done(session->pointer_to(target->node, to_x, to_y));
    }

    std::expected<void, InputError> inject(const InputEvent& event,
                                           const proto::messages::Geometry& monitor) {
        if (const auto* moved = std::get_if<InputEvent::Move>(&event)) {
            return move(moved->x, moved->y, monitor);
        }
        if (const auto* pressed = std::get_if<InputEvent::Button>(&event)) {
            const std::int32_t code = button_code(pressed->button);
            // Unlike a key's, a button's release is passed on even when no press of it is recorded
            // here.
            auto sent = done(session->button(code, pressed->down));
            if (!sent) return sent;
            if (pressed->down) {
                held_buttons.insert(code);
            } else {
                held_buttons.erase(code);
            }
            return {};
        }
        if (const auto* scroll = std::get_if<InputEvent::Scroll>(&event)) {
            // An axis with no movement sends nothing. The vertical step goes first, and if it
            // fails the horizontal one is not sent.
            if (scroll->dy != 0) {
                if (auto turned = done(session->wheel(VERTICAL, scroll->dy)); !turned) {
                    return turned;
                }
            }
            // mutter turns positive horizontal steps to the left, against the portal's word.
            if (scroll->dx != 0) return done(session->wheel(HORIZONTAL, -scroll->dx));
            return {};
        }
        if (const auto* typed = std::get_if<InputEvent::Key>(&event)) {
            std::uint32_t keysym = 0;
            if (const auto* named = std::get_if<proto::messages::Key::Named>(&typed->key)) {
                auto known = named_keysym(named->key);
                // An unknown key name ends here, before anything reaches the session.
                if (!known) return std::unexpected(std::move(known.error()));
                keysym = *known;
            } else {
                keysym = character_keysym(std::get<proto::messages::Key::Char>(typed->key).ch);
            }
            // Only releases are checked; a press of a key already held goes through again.
            if (!typed->down && !held_keys.contains(static_cast<std::int32_t>(keysym))) {
                // Releasing a key that was never pressed here has nothing to release.
                return {};
            }
            return key(static_cast<std::int32_t>(keysym), typed->down);
        }
        // The other kinds of event have returned by now, so the variant must hold Text; std::get
        // throws if it holds anything else.
        for (const char32_t c : decode_utf8(std::get<InputEvent::Text>(event).text)) {
            const auto keysym = static_cast<std::int32_t>(character_keysym(c));
            // Each character is pressed and released before the next. The first failure ends the
            // text, and the characters before it stay typed.
            if (auto pressed = key(keysym, true); !pressed) return pressed;
            if (auto released = key(keysym, false); !released) return released;
        }
        return {};
    }

    std::shared_ptr<capture::portal::Session> session;
    std::set<std::int32_t> held_keys;
    std::set<std::int32_t> held_buttons;
};

PortalInput::PortalInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
PortalInput::PortalInput(PortalInput&&) noexcept = default;
PortalInput& PortalInput::operator=(PortalInput&&) noexcept = default;
// Defaulted here, as the moves are, because unique_ptr needs the full definition of State to
// delete it.
PortalInput::~PortalInput() = default;

std::expected<PortalInput, InputError> PortalInput::create(
    std::shared_ptr<capture::portal::Session> session) {
    // The null test has to come first, as the other two call through the pointer.
    if (!session || !session->controls() || session->streams().empty()) {
        return std::unexpected(fail(std::string(capture::portal::not_allowed)));
    }
    // mutter makes a session's keyboard and pointer when they are first used and drops what
    // reaches them before they are ready (the first key, the first pointer events): a harmless
    // modifier tap and a nudge of the pointer there and back make them, and a moment lets them
    // get ready before the viewer's first event (at worst the pointer ends one pixel aside).
    for (auto woken :
         {session->keysym(XKB_KEY_Shift_L, true), session->keysym(XKB_KEY_Shift_L, false),
          session->pointer_by(1, 0), session->pointer_by(-1, 0)}) {
        // All four calls in the list are made, in order, before this first check. A failed Shift
        // press therefore does not hold back its release, and the earliest error is the one
        // returned.
        if (!woken) return std::unexpected(portal_failure(woken.error()));
    }
    // Blocks the calling thread, once per sink and only when all four calls succeeded.
    std::this_thread::sleep_for(DEVICES_READY);
    return PortalInput(std::make_unique<State>(std::move(session)));
}

std::expected<void, InputError> PortalInput::apply(const InputEvent& event,
                                                   const proto::messages::Geometry& monitor) {
    // Validation comes first so that a refused event injects nothing, not even a part of it. A
    // PortalInput that was moved from has no state and must not be used here.
    if (auto valid = validate(event); !valid) return valid;
    return state_->inject(event, monitor);
}

}  // namespace input::system
