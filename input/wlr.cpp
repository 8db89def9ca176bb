/*
 * Injects pointer, button, wheel, key and text events into a Wayland compositor through virtual
 * pointers and a virtual keyboard. Creation connects, binds the globals, learns where the outputs
 * lie and sends a first keymap; after that each event is validated, turned into requests and
 * flushed. Keys travel as codes of a keymap kept here, so a symbol it lacks needs a new keymap
 * before it can be pressed. The shared state also remembers which keys and buttons are down, so
 * that releases match their presses and the destructor can let go of the rest.
 */
#include "input/wlr.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture/wayland_proxy.hpp"
#include "capture/wayland_wait.hpp"
#include "input/mapping_budget.hpp"
#include "input/validate.hpp"
#include "input/wlr_keymap.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace input::wlr {

namespace {

using proto::messages::InputEvent;
using proto::messages::MouseButton;
namespace wayland = capture::wayland;

// How long the compositor may take to answer; one that never answers must not hold the session.
constexpr std::chrono::milliseconds answer_limit{5000};
// One wheel click, in the pointer's axis units (what a mouse wheel reports per notch).
constexpr double wheel_step = 15.0;

InputError fail(std::string text) {
    return InputError::system(std::move(text));
}

using capture::wayland::Destroy;
using capture::wayland::Proxy;

using UnrefState = Destroy<xkb_state_unref>;
using UnrefKeymap = Destroy<xkb_keymap_unref>;
using UnrefContext = Destroy<xkb_context_unref>;

std::uint32_t button_code(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return BTN_LEFT;
        case MouseButton::Right:
            return BTN_RIGHT;
        case MouseButton::Middle:
            return BTN_MIDDLE;
    }
    return BTN_LEFT;
}

// An output of the compositor, where it lies on the desktop, and the virtual pointer made for it
// once the pointer was first moved onto it.
struct Output {
    // The registry's number for this output. Removal finds the output by it, and `current` stores
    // it instead of a pointer, so it cannot dangle when the output goes.
    std::uint32_t global = 0;
    Proxy<wl_output, wl_output_destroy> output;
    // Where the output lies in the layout: wl_output's own position is always 0,0 on wlroots.
    Proxy<zxdg_output_v1, zxdg_output_v1_destroy> xdg;
    // The box stays all zero until the xdg-output events arrive, and a box without size contains
    // no point.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Proxy<zwlr_virtual_pointer_v1, zwlr_virtual_pointer_v1_destroy> pointer;
};

// These callbacks run while events are dispatched, and each event overwrites the stored box, so a
// layout change takes effect for the next pointer move after it was read.
const zxdg_output_v1_listener xdg_output_listener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
            auto* out = static_cast<Output*>(data);
            out->x = x;
            out->y = y;
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
            auto* out = static_cast<Output*>(data);
            out->width = width;
            out->height = height;
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void*, zxdg_output_v1*, const char*) {},
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

// Cut to the 32 bits the protocols carry, so it wraps after about 49.7 days. It is meaningful as a
// difference between events, not as a time of day.
std::uint32_t now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A sealed memfd holding `text` with its terminating NUL, as the keymap request wants it.
std::expected<int, InputError> keymap_file(const std::string& text) {
    // Sealing has to be allowed at creation, or the seals added below would be refused.
    const int fd = memfd_create("velto-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected(fail(fmt::format("memfd: {}", std::strerror(errno))));
    // Counts the terminating NUL, which `c_str()` provides right after the text. The size
    // announced in the keymap request has to be this same number.
    const std::size_t size = text.size() + 1;
    std::size_t written = 0;
    // A write may take only part of the data, so the loop continues from `written` until the NUL
    // is out too.
    while (written < size) {
        const ssize_t n = write(fd, text.c_str() + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because `close` may overwrite `errno` before the message is built.
            const int error = errno;
            close(fd);
            return std::unexpected(fail(fmt::format("keymap file: {}", std::strerror(error))));
        }
        written += static_cast<std::size_t>(n);
    }
    // The compositor maps it: it must not change under it.
    (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

}  // namespace

struct WlrInput::State {
    State() = default;
    // The registry listener holds this object's address, so it must stay where it is. `WlrInput`
    // can still be moved, since that moves only the owning pointer.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
    static void global_remove(void* data, wl_registry* registry, std::uint32_t name);
    // Asks for the place of every output that has not been asked about yet.
    void describe_outputs();

    // Hands `next` to the compositor and makes it the keymap keys are tracked in.
    std::expected<void, InputError> send_keymap(const Keymap& next);
    // The pointer to move onto the monitor at `monitor`, with the box positions are relative to.
    std::expected<std::pair<Output*, proto::messages::Geometry>, InputError> output_for(
        const DesktopPoint& point, const proto::messages::Geometry& monitor);
    std::expected<zwlr_virtual_pointer_v1*, InputError> pointer_of(Output& output);
    // The pointer buttons and the wheel go to: the last one moved, else the first output's.
    std::expected<zwlr_virtual_pointer_v1*, InputError> current_pointer();
    std::expected<void, InputError> move(const InputEvent::Move& move,
                                         const proto::messages::Geometry& monitor);
    std::expected<void, InputError> button(std::uint32_t code, bool down);
    std::expected<void, InputError> wheel(std::uint32_t axis, std::int32_t clicks);
    std::expected<void, InputError> key_code(xkb_keycode_t code, bool down);
    std::expected<void, InputError> key(xkb_keysym_t keysym, bool down);
    std::expected<void, InputError> type(const std::string& text);
    std::expected<void, InputError> inject(const InputEvent& event,
                                           const proto::messages::Geometry& monitor);
    // Sends what is queued and reads what arrived; the connection's failure as an error.
    std::expected<void, InputError> flush();
    std::set<xkb_keycode_t> held_codes() const;

    // Declared first so that it is destroyed last: members go in reverse order, and the proxies
    // below must be destroyed while the connection still exists.
    std::unique_ptr<wl_display, Destroy<wl_display_disconnect>> display;
    Proxy<wl_registry, wl_registry_destroy> registry;
    Proxy<wl_seat, wl_seat_destroy> seat;
    Proxy<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> xdg_manager;
    Proxy<zwlr_virtual_pointer_manager_v1, zwlr_virtual_pointer_manager_v1_destroy> pointer_manager;
    std::uint32_t pointer_manager_version = 0;
    Proxy<zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy>
        keyboard_manager;
    Proxy<zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy> keyboard;
    // Held by pointer because the xdg-output listener keeps each output's address, which must
    // survive the vector growing or closing a gap.
    std::vector<std::unique_ptr<Output>> outputs;
    // The global of the output whose pointer moved last.
    std::optional<std::uint32_t> current;

    std::unique_ptr<xkb_context, UnrefContext> context;
    Keymap keymap;
    std::unique_ptr<xkb_keymap, UnrefKeymap> compiled;
    std::unique_ptr<xkb_state, UnrefState> state;
    // The modifiers last told to the compositor: depressed, latched, locked, group.
    std::array<std::uint32_t, 4> modifiers{};
    // Spent by keymap changes made while pressing keys or typing; the first keymap, sent at
    // creation, does not draw on it.
    MappingBudget budget;

    // Keys held down, by the key symbol they were pressed for, with the code that was pressed.
    std::map<xkb_keysym_t, xkb_keycode_t> held_keys;
    // Buttons held down, with the pointer that pressed them.
    std::map<std::uint32_t, zwlr_virtual_pointer_v1*> held_buttons;
};

void WlrInput::State::global(void* data, wl_registry* registry, std::uint32_t name,
                             const char* interface, std::uint32_t version) {
    // Runs once for each global announced, in whatever order the compositor lists them, and also
    // later when an output is plugged in. The first seat is kept and further ones are ignored.
    auto* self = static_cast<State*>(data);
    const std::string_view offered = interface;
    if (offered == wl_seat_interface.name && !self->seat) {
        self->seat.reset(static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 1u))));
    } else if (offered == wl_output_interface.name) {
        auto out = std::make_unique<Output>();
        out->global = name;
        out->output.reset(static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u))));
        self->outputs.push_back(std::move(out));
        self->describe_outputs();
    } else if (offered == zxdg_output_manager_v1_interface.name) {
        self->xdg_manager.reset(static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u))));
        self->describe_outputs();
    } else if (offered == zwlr_virtual_pointer_manager_v1_interface.name) {
        // Kept because creating a pointer for a given output needs version 2 of the manager;
        // `create` refuses anything lower.
        self->pointer_manager_version = std::min(version, 2u);
        self->pointer_manager.reset(static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface,
                             self->pointer_manager_version)));
    } else if (offered == zwp_virtual_keyboard_manager_v1_interface.name) {
        self->keyboard_manager.reset(static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1)));
    }
}

// Called both when an output and when the manager appears, since either may be announced first.
// Without a manager it does nothing, and outputs that already have their description object are
// skipped, so repeated calls are harmless.
void WlrInput::State::describe_outputs() {
    if (!xdg_manager) return;
    for (auto& out : outputs) {
        if (out->xdg) continue;
        out->xdg.reset(zxdg_output_manager_v1_get_xdg_output(xdg_manager.get(), out->output.get()));
        zxdg_output_v1_add_listener(out->xdg.get(), &xdg_output_listener, out.get());
    }
}

void WlrInput::State::global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<State*>(data);
    // The name may belong to any kind of global, so finding no output is normal.
    const auto it = std::find_if(self->outputs.begin(), self->outputs.end(),
                                 [name](const auto& out) { return out->global == name; });
    if (it == self->outputs.end()) return;
    // Buttons it holds go with its pointer: the compositor lets go of them itself.
    std::erase_if(self->held_buttons,
                  [&](const auto& held) { return held.second == (*it)->pointer.get(); });
    if (self->current == name) self->current.reset();
    // Comes last: `held_buttons` must drop this output's pointer before erasing destroys it, or a
    // later release would use a dead proxy. If the output never had a pointer, the comparison is
    // with null and matches no held button.
    self->outputs.erase(it);
}

const wl_registry_listener registry_listener = {
    .global = &WlrInput::State::global,
    .global_remove = &WlrInput::State::global_remove,
};

WlrInput::State::~State() {
    // With no connection, or one that has already failed, there is nobody to release anything for.
    // This is also the path when `create` could not connect.
    if (!display || wl_display_get_error(display.get()) != 0) return;
    // Let go of everything the viewer left pressed, and wait until the compositor has seen it:
    // a connection closed with requests unread may be dropped with them.
    const auto keys = held_keys;
    // Going through `key_code` also updates the modifiers, so a Shift left down is lifted as a
    // modifier and not just as a key.
    for (const auto& [keysym, code] : keys) (void)key_code(code, false);
    held_keys.clear();
    const std::uint32_t time = now_ms();
    for (const auto& [code, pointer] : held_buttons) {
        // The recorded pointers are still valid here, because removing an output also removes its
        // entries.
        zwlr_virtual_pointer_v1_button(pointer, time, code, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
    }
    held_buttons.clear();
    (void)wayland::roundtrip(display.get(), answer_limit);
}

std::set<xkb_keycode_t> WlrInput::State::held_codes() const {
    std::set<xkb_keycode_t> codes;
    for (const auto& [keysym, code] : held_keys) codes.insert(code);
    return codes;
}

// Called after each applied event, so it is also where output changes and protocol errors that
// came in since the last one are noticed.
std::expected<void, InputError> WlrInput::State::flush() {
    wl_display* d = display.get();
    if (!wayland::dispatch_arrived(d)) {
        return std::unexpected(fail(fmt::format("the Wayland connection failed: {}",
                                                std::strerror(wl_display_get_error(d)))));
    }
    return {};
}

// Everything that can fail happens before the request is queued: building the text, compiling it,
// making a state and filling the file. On an error the compositor and the members therefore still
// agree on the old keymap.
std::expected<void, InputError> WlrInput::State::send_keymap(const Keymap& next) {
    auto text = next.text(context.get());
    if (!text) return std::unexpected(fail(std::move(text.error())));
    // Compiled from the very text that is sent, so the modifiers computed here follow the same
    // keymap the compositor uses.
    std::unique_ptr<xkb_keymap, UnrefKeymap> made(xkb_keymap_new_from_string(
        context.get(), text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!made) return std::unexpected(fail("the virtual keyboard's keymap does not compile"));
    std::unique_ptr<xkb_state, UnrefState> fresh(xkb_state_new(made.get()));
    if (!fresh) return std::unexpected(fail("no keyboard state for the keymap"));
    auto fd = keymap_file(*text);
    if (!fd) return std::unexpected(std::move(fd.error()));
    zwp_virtual_keyboard_v1_keymap(keyboard.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, *fd,
                                   static_cast<std::uint32_t>(text->size() + 1));
    // The Wayland library duplicates a descriptor when it queues the request, so this one can be
    // closed before the flush.
    close(*fd);
    // Held keys keep their codes in the new keymap; its state learns they are down.
    for (const auto& [keysym, code] : held_keys)
        xkb_state_update_key(fresh.get(), code, XKB_KEY_DOWN);
    // These three change together. `keymap` answers which code types a symbol while `state` tracks
    // the keys by those codes, so one without the other would give wrong modifiers.
    keymap = next;
    compiled = std::move(made);
    state = std::move(fresh);
    return {};
}

std::expected<std::pair<Output*, proto::messages::Geometry>, InputError>
WlrInput::State::output_for(const DesktopPoint& point, const proto::messages::Geometry& monitor) {
    // The shared monitor is the output at its place; positions are relative to the monitor as
    // captured, which the pointer made for that output maps onto it whatever its scale.
    for (auto& out : outputs) {
        if (out->x == monitor.x && out->y == monitor.y) return std::pair(out.get(), monitor);
    }
    // Otherwise the output under the point, in its own box.
    for (auto& out : outputs) {
        // The far edges are excluded, so neighbours do not overlap: with outputs of width 1920 at
        // x 0 and x 1920, point 1919 is on the first and 1920 on the second.
        if (point.x >= out->x && point.y >= out->y && point.x < out->x + out->width &&
            point.y < out->y + out->height) {
            return std::pair(out.get(), proto::messages::Geometry{
                                            .x = out->x,
                                            .y = out->y,
                                            .width = static_cast<std::uint32_t>(out->width),
                                            .height = static_cast<std::uint32_t>(out->height)});
        }
    }
    return std::unexpected(fail("no output of the compositor lies under the pointer"));
}

// Creates the pointer on first use and then returns the same one for as long as the output exists.
// That lets `held_buttons` refer to it between events.
std::expected<zwlr_virtual_pointer_v1*, InputError> WlrInput::State::pointer_of(Output& output) {
    if (!output.pointer) {
        output.pointer.reset(zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(
            pointer_manager.get(), seat.get(), output.output.get()));
        if (!output.pointer) return std::unexpected(fail("no virtual pointer for the output"));
    }
    return output.pointer.get();
}

// Also chooses the first output when the current one has been unplugged, and remembers that
// choice, so later buttons and wheel clicks stay on one pointer.
std::expected<zwlr_virtual_pointer_v1*, InputError> WlrInput::State::current_pointer() {
    for (auto& out : outputs) {
        if (current && out->global == *current) return pointer_of(*out);
    }
    if (outputs.empty()) return std::unexpected(fail("the compositor has no output"));
    current = outputs.front()->global;
    return pointer_of(*outputs.front());
}

// The scaled position becomes a desktop point, the point selects an output, and the point is then
// sent relative to the box returned with it. For a monitor at x 1920 and 1280 wide, 65535 becomes
// desktop 3199 and is sent as 1279 of 1280.
std::expected<void, InputError> WlrInput::State::move(const InputEvent::Move& move,
                                                      const proto::messages::Geometry& monitor) {
    const DesktopPoint point = pointer_position(move.x, move.y, monitor);
    auto target = output_for(point, monitor);
    if (!target) return std::unexpected(std::move(target.error()));
    auto [output, box] = *target;
    auto pointer = pointer_of(*output);
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    // Set only once the pointer exists, so a failed move leaves buttons and wheel where they were.
    current = output->global;
    // Keeps the coordinate inside 0 to `extent` minus 1. An extent of 0 gives 0, and the extents
    // sent below are raised to at least 1 to match.
    const auto within = [](std::int64_t v, std::uint32_t extent) {
        return static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(std::int64_t{extent} - 1, 0)));
    };
    zwlr_virtual_pointer_v1_motion_absolute(*pointer, now_ms(), within(point.x - box.x, box.width),
                                            within(point.y - box.y, box.height),
                                            std::max(box.width, 1u), std::max(box.height, 1u));
    zwlr_virtual_pointer_v1_frame(*pointer);
    return {};
}

// A press uses the current pointer and records it. After a drag from one output to another, the
// release still goes to the first pointer, since the second never saw the press. A release with no
// recorded press goes to the current pointer.
std::expected<void, InputError> WlrInput::State::button(std::uint32_t code, bool down) {
    zwlr_virtual_pointer_v1* pointer = nullptr;
    if (!down) {
        // A release goes to the pointer that pressed the button, if it still exists.
        const auto it = held_buttons.find(code);
        if (it != held_buttons.end()) pointer = it->second;
        held_buttons.erase(code);
    }
    if (pointer == nullptr) {
        auto found = current_pointer();
        if (!found) return std::unexpected(std::move(found.error()));
        pointer = *found;
    }
    zwlr_virtual_pointer_v1_button(
        pointer, now_ms(), code,
        down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer);
    if (down) held_buttons[code] = pointer;
    return {};
}

// The sign gives the direction and the size the number of frames: -3 sends three frames of -15
// units and -1 step each. `validate` has already limited the count to 50, which bounds this loop.
std::expected<void, InputError> WlrInput::State::wheel(std::uint32_t axis, std::int32_t clicks) {
    auto pointer = current_pointer();
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    const std::int32_t direction = clicks > 0 ? 1 : -1;
    // One frame per click, as a wheel turned notch by notch sends them.
    for (std::int32_t i = 0; i < std::abs(clicks); ++i) {
        const std::uint32_t time = now_ms();
        zwlr_virtual_pointer_v1_axis_source(*pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(
            *pointer, time, axis, wl_fixed_from_double(wheel_step * direction), direction);
        zwlr_virtual_pointer_v1_frame(*pointer);
    }
    return {};
}

// The `code` is an XKB code of the current keymap and must be at least 8, or the subtraction
// wraps. This changes neither `held_keys` nor the keymap; callers keep those in step.
std::expected<void, InputError> WlrInput::State::key_code(xkb_keycode_t code, bool down) {
    // The protocol's key numbers are the kernel's, eight below XKB's.
    zwp_virtual_keyboard_v1_key(
        keyboard.get(), now_ms(), code - 8,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes a virtual keyboard's modifiers from its client, not from its keys.
    xkb_state_update_key(state.get(), code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    // Read after the key was applied, so the set includes its effect. The request goes out only
    // when one of the four values changed, which spares one for most ordinary letters.
    const std::array<std::uint32_t, 4> now{
        xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
    if (now != modifiers) {
        zwp_virtual_keyboard_v1_modifiers(keyboard.get(), now[0], now[1], now[2], now[3]);
        modifiers = now;
    }
    return {};
}

// Presses or releases a symbol. A press may first have to put the symbol into the keymap; a
// release never changes the keymap.
std::expected<void, InputError> WlrInput::State::key(xkb_keysym_t keysym, bool down) {
    if (!down) {
        std::optional<xkb_keycode_t> code;
        // The recorded code comes first, so the key that goes up is the one that went down, even
        // if the keymap was replaced in between. The lookup below serves releases without a
        // recorded press.
        if (const auto it = held_keys.find(keysym); it != held_keys.end()) {
            code = it->second;
            held_keys.erase(it);
        } else {
            code = keymap.find(keysym);
        }
        // Releasing a key that no code types has nothing to release.
        if (!code) return {};
        return key_code(*code, false);
    }
    // A repeated press of a held symbol reuses its code and needs no keymap change.
    if (held_keys.contains(keysym)) return key_code(held_keys.at(keysym), true);
    auto code = keymap.find(keysym);
    if (!code) {
        const xkb_keysym_t one[] = {keysym};
        // Worked out on a copy, so running out of codes or budget leaves the keymap in use
        // untouched.
        Keymap next = keymap;
        if (next.lend(one, 0, held_codes()).end == 0) {
            return std::unexpected(fail("no free key code for a character the keymap lacks"));
        }
        // Taken after a code was found and before anything is sent, so a press that cannot be
        // served costs nothing.
        if (!budget.take()) return std::unexpected(fail(TOO_MANY_LAYOUT_CHANGES));
        if (auto sent = send_keymap(next); !sent) return sent;
        code = keymap.find(keysym);
        if (!code) return std::unexpected(fail("the keymap did not take a character"));
    }
    // The entry makes the code count as held, which keeps it out of reach of later keymap changes
    // until the release.
    held_keys.emplace(keysym, *code);
    return key_code(*code, true);
}

// Unlike a key event, each character is pressed and released at once. An error in a later stretch
// leaves the earlier ones typed.
std::expected<void, InputError> WlrInput::State::type(const std::string& text) {
    const auto characters = decode_utf8(text);
    std::vector<xkb_keysym_t> keysyms;
    keysyms.reserve(characters.size());
    for (const char32_t c : characters) keysyms.push_back(character_keysym(c));
    // In stretches: the characters the keymap lacks get their codes together, in one keymap
    // change, before the stretch is typed.
    for (std::size_t from = 0; from < keysyms.size();) {
        Keymap next = keymap;
        const Keymap::Stretch stretch = next.lend(keysyms, from, held_codes());
        // No progress means not even the next character got a code; going on would loop forever.
        // Otherwise each round types at least one character.
        if (stretch.end == from) {
            return std::unexpected(fail("no free key code for a character the keymap lacks"));
        }
        if (stretch.changed) {
            if (!budget.take()) return std::unexpected(fail(TOO_MANY_LAYOUT_CHANGES));
            if (auto sent = send_keymap(next); !sent) return sent;
        } else {
            // No request is needed, since the compositor's keymap already serves this stretch, but
            // the copy that `lend` worked on still replaces the old one.
            keymap = next;
        }
        // The inner loop moves `from` itself to the end of the stretch, where the outer loop
        // resumes. The stretch's symbols are in the keymap by now, so `key` has no reason to
        // change it midway.
        for (; from < stretch.end; ++from) {
            if (auto pressed = key(keysyms[from], true); !pressed) return pressed;
            if (auto released = key(keysyms[from], false); !released) return released;
        }
    }
    return {};
}

// Expects an event that passed `validate`, and only queues requests; `apply` flushes them
// afterwards.
std::expected<void, InputError> WlrInput::State::inject(const InputEvent& event,
                                                        const proto::messages::Geometry& monitor) {
    if (const auto* moved = std::get_if<InputEvent::Move>(&event)) return move(*moved, monitor);
    if (const auto* pressed = std::get_if<InputEvent::Button>(&event)) {
        return button(button_code(pressed->button), pressed->down);
    }
    if (const auto* scroll = std::get_if<InputEvent::Scroll>(&event)) {
        // A diagonal scroll is sent as all vertical clicks, then all horizontal ones. If the
        // vertical part fails, the horizontal part is not tried.
        if (scroll->dy != 0) {
            if (auto vertical = wheel(WL_POINTER_AXIS_VERTICAL_SCROLL, scroll->dy); !vertical) {
                return vertical;
            }
        }
        if (scroll->dx != 0) return wheel(WL_POINTER_AXIS_HORIZONTAL_SCROLL, scroll->dx);
        return {};
    }
    if (const auto* pressed = std::get_if<InputEvent::Key>(&event)) {
        std::uint32_t keysym = 0;
        if (const auto* named = std::get_if<proto::messages::Key::Named>(&pressed->key)) {
            auto known = named_keysym(named->key);
            if (!known) return std::unexpected(std::move(known.error()));
            keysym = *known;
        } else {
            keysym = character_keysym(std::get<proto::messages::Key::Char>(pressed->key).ch);
        }
        return key(keysym, pressed->down);
    }
    // Whatever is left must be text; `std::get` throws if the event holds another alternative.
    return type(std::get<InputEvent::Text>(event).text);
}

WlrInput::WlrInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
WlrInput::WlrInput(WlrInput&&) noexcept = default;
WlrInput& WlrInput::operator=(WlrInput&&) noexcept = default;
// Defined here, where `State` is complete, because destroying the owning pointer needs the full
// type. A moved-from object has no state, so `apply` must not be called on it.
WlrInput::~WlrInput() = default;

std::expected<WlrInput, InputError> WlrInput::create() {
    auto state = std::make_unique<State>();
    state->display.reset(wl_display_connect(nullptr));
    if (!state->display) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        return std::unexpected(
            fail(fmt::format("cannot connect to the Wayland display \"{}\": {}",
                             name == nullptr ? "" : name, std::strerror(errno))));
    }
    wl_display* d = state->display.get();
    state->registry.reset(wl_display_get_registry(d));
    // Has to be in place before the first round trip, which is when the globals are announced.
    wl_registry_add_listener(state->registry.get(), &registry_listener, state.get());
    // The globals, then the outputs' descriptions.
    for (int i = 0; i < 2; ++i) {
        // The first pass binds the globals, and its callbacks queue the xdg-output requests; the
        // second brings the answers, so the output boxes are filled before the first pointer move.
        if (wayland::roundtrip(d, answer_limit) != wayland::Waited::Done) {
            return std::unexpected(fail("the Wayland compositor did not answer"));
        }
    }
    if (!state->seat) return std::unexpected(fail("the compositor offers no seat"));
    if (!state->xdg_manager) return std::unexpected(fail("the compositor offers no xdg-output"));
    if (!state->pointer_manager || state->pointer_manager_version < 2) {
        return std::unexpected(fail("the compositor offers no virtual pointer of version 2"));
    }
    if (!state->keyboard_manager) {
        return std::unexpected(fail("the compositor offers no virtual keyboard"));
    }
    state->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!state->context) return std::unexpected(fail("no XKB context"));
    state->keyboard.reset(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        state->keyboard_manager.get(), state->seat.get()));
    const Keymap first;
    // The virtual keyboard protocol treats a key sent before any keymap as an error, so this
    // precedes every event.
    if (auto sent = state->send_keymap(first); !sent) return std::unexpected(sent.error());
    // A compositor that refuses us says so now rather than at the first event.
    if (wayland::roundtrip(d, answer_limit) != wayland::Waited::Done) {
        return std::unexpected(fail("the compositor refused the virtual keyboard"));
    }
    return WlrInput(std::move(state));
}

std::expected<void, InputError> WlrInput::apply(const InputEvent& event,
                                                const proto::messages::Geometry& monitor) {
    // Comes first so that a refused event sends nothing at all, not even the start of a long text.
    if (auto valid = validate(event); !valid) return valid;
    auto applied = state_->inject(event, monitor);
    // Flushes even when the event failed, because part of it may already be queued, such as the
    // first characters of a text. The event's own error takes precedence over a connection error.
    if (auto flushed = state_->flush(); !flushed && applied) return flushed;
    return applied;
}

}  // namespace input::wlr
