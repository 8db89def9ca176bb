// Message types of the viewer–host session and of the relay protocol.
//
// These are plain values: every message owns its strings, byte vectors and
// sequences, and a decoded message keeps nothing of the buffer it came from,
// except that a tile's block may share the received record it was read from
// (proto/block.hpp), which then lives as long as the block.
// Field order and variant order below are the wire order of the compact
// encoding (proto/wire.hpp), so reordering anything here breaks the protocol.
//
// Tagged unions are std::variant subclasses whose alternatives are structs
// named after the variants and listed in wire-tag order; each alternative is
// reachable under the union's name (`SessionMsg::Bye`, `RelayRequest::Ping`),
// and the usual std::visit / std::get / holds_alternative / index() apply.
// Enumerations without fields are enum classes whose values are the wire
// indexes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/block.hpp"

namespace proto {

// An owned run of raw bytes (frame bodies, byte vectors on the wire).
using Bytes = std::vector<std::uint8_t>;

}  // namespace proto

namespace proto::messages {

// ---------------------------------------------------------------------------
// Sign-in messages, exchanged before the key exchange.

// How the viewer signs in.
enum class AuthMode : std::uint32_t {
    Code,      // the host's one-time access code
    Password,  // the host's permanent password
};

// "Code" or "Password", for log lines.
std::string_view to_string(AuthMode mode);

// The viewer's first message on a joined stream.
struct AuthHello {
    std::uint8_t version = 1;  // always 1 when sent; the receiver checks it
    AuthMode mode = AuthMode::Code;
    bool operator==(const AuthHello&) const = default;
};

// The host's password-key salt, sent in password mode only.
struct AuthSalt {
    std::array<std::uint8_t, 16> salt{};
    bool operator==(const AuthSalt&) const = default;
};

// ---------------------------------------------------------------------------
// Records inside SessionMsg.

// One monitor of the host, as the screen source lists it.
struct MonitorInfo {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    bool operator==(const MonitorInfo&) const = default;
};

// The host's description, sent to the viewer.
struct HostInfo {
    std::string name;                   // the host computer's name
    std::string os;                     // operating system
    std::vector<MonitorInfo> monitors;  // every monitor of the host
    std::uint32_t shared = 0;           // index of the shared monitor in `monitors`
    bool operator==(const HostInfo&) const = default;
};

// Place and size of the shared monitor in desktop pixels. Stays inside the
// host (screen source to input sink); it never travels.
struct Geometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Geometry&) const = default;
};

// One compressed tile of a frame.
struct Tile {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    Block data;  // the compressed pixels
    bool operator==(const Tile&) const = default;
};

// One screen update.
struct Frame {
    std::uint64_t seq = 0;  // sequence number
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool key = false;  // keyframe: carries every tile
    std::vector<Tile> tiles;
    bool operator==(const Frame&) const = default;
};

// A mouse button.
enum class MouseButton : std::uint32_t {
    Left,    // primary button
    Right,   // secondary button
    Middle,  // wheel button
};

// A key that is not a character. The kinds are the wire variants in order;
// only `F` carries data (`number`), every other kind writes nothing more and
// reads back with `number` 0.
struct NamedKey {
    enum class Kind : std::uint32_t {
        Enter,       // Return / Enter
        Escape,      // Esc
        Backspace,   // Backspace
        Tab,         // Tab
        Space,       // space bar
        Delete,      // Delete
        Insert,      // Insert
        Home,        // Home
        End,         // End
        PageUp,      // Page Up
        PageDown,    // Page Down
        ArrowUp,     // cursor up
        ArrowDown,   // cursor down
        ArrowLeft,   // cursor left
        ArrowRight,  // cursor right
        Shift,       // Shift modifier
        Control,     // Control modifier
        Alt,         // Alt modifier
        Meta,        // Meta / Super modifier
        CapsLock,    // Caps Lock
        F,           // function key; `number` says which (any 0..255 travels)
    };
    static constexpr std::uint32_t kind_count = 21;

    Kind kind = Kind::Enter;
    std::uint8_t number = 0;  // function-key number, for Kind::F only

    static constexpr NamedKey function(std::uint8_t n) { return NamedKey{Kind::F, n}; }
    bool operator==(const NamedKey&) const = default;
};

namespace key {
// A character key. A value outside Unicode scalar values is sent as U+FFFD.
struct Char {
    char32_t ch = 0;
    bool operator==(const Char&) const = default;
};
// A named key.
struct Named {
    NamedKey key;
    bool operator==(const Named&) const = default;
};
}  // namespace key

// A key of the keyboard: a character or a named key.
struct Key : std::variant<key::Char, key::Named> {
    using Char = key::Char;
    using Named = key::Named;
    using variant::variant;
};

namespace input_event {
// Absolute pointer position, each axis scaled to 0..65535 over the shared monitor.
struct Move {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Move&) const = default;
};
struct Button {
    MouseButton button = MouseButton::Left;
    bool down = false;
    bool operator==(const Button&) const = default;
};
// Wheel steps.
struct Scroll {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Scroll&) const = default;
};
struct Key {
    messages::Key key;
    bool down = false;
    bool operator==(const Key&) const = default;
};
// Text to type.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
}  // namespace input_event

// One input action of the viewer.
struct InputEvent : std::variant<input_event::Move, input_event::Button, input_event::Scroll,
                                 input_event::Key, input_event::Text> {
    using Move = input_event::Move;
    using Button = input_event::Button;
    using Scroll = input_event::Scroll;
    using Key = input_event::Key;
    using Text = input_event::Text;
    using variant::variant;
};

// A permission the viewer can ask for.
enum class PermissionKind : std::uint32_t {
    Control,   // drive the host's keyboard and mouse
    Elevated,  // act with elevated rights
};

// Why the host refused a permission.
enum class DenyReason : std::uint32_t {
    Declined,     // the host's user said no (or did not answer)
    Unsupported,  // the host cannot grant it
    Pending,      // a request for it is already waiting
};

namespace session_msg {
// Key confirmation, the first record on the new keys. Travels as a
// two-valued enumeration index: 0 from the host, 1 from the viewer.
struct Confirm {
    bool from_viewer = false;
    bool operator==(const Confirm&) const = default;
};
// The viewer has processed frame `seq`.
struct FrameAck {
    std::uint64_t seq = 0;
    bool operator==(const FrameAck&) const = default;
};
// The viewer wants the next frame to carry every tile.
struct KeyframeRequest {
    bool operator==(const KeyframeRequest&) const = default;
};
// The viewer wants monitor `index` shared.
struct SelectMonitor {
    std::uint32_t index = 0;
    bool operator==(const SelectMonitor&) const = default;
};
struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
};
// Parting message, sent before closing.
struct Bye {
    std::string reason;
    bool operator==(const Bye&) const = default;
};
// The permissions currently granted to the viewer.
struct Permissions {
    bool control = false;
    bool elevated = false;
    bool operator==(const Permissions&) const = default;
};
struct PermissionRequest {
    PermissionKind permission = PermissionKind::Control;
    bool operator==(const PermissionRequest&) const = default;
};
struct PermissionAnswer {
    PermissionKind permission = PermissionKind::Control;
    bool granted = false;
    std::optional<DenyReason> reason;  // absent when granted
    bool operator==(const PermissionAnswer&) const = default;
};
}  // namespace session_msg

// A message between viewer and host after the handshake; one per record.
struct SessionMsg : std::variant<session_msg::Confirm, HostInfo, Frame, session_msg::FrameAck,
                                 session_msg::KeyframeRequest, session_msg::SelectMonitor,
                                 session_msg::Input, session_msg::Bye, session_msg::Permissions,
                                 session_msg::PermissionRequest, session_msg::PermissionAnswer> {
    using Confirm = session_msg::Confirm;
    using HostInfo = messages::HostInfo;
    using Frame = messages::Frame;
    using FrameAck = session_msg::FrameAck;
    using KeyframeRequest = session_msg::KeyframeRequest;
    using SelectMonitor = session_msg::SelectMonitor;
    using Input = session_msg::Input;
    using Bye = session_msg::Bye;
    using Permissions = session_msg::Permissions;
    using PermissionRequest = session_msg::PermissionRequest;
    using PermissionAnswer = session_msg::PermissionAnswer;
    using variant::variant;
};

// ---------------------------------------------------------------------------
// Relay messages.

// Why the relay refused a request. The names are also the text forms.
enum class RelayErrorCode : std::uint32_t {
    Offline,           // the asked device is not registered
    BadToken,          // the join token is unknown or used
    BadProof,          // the challenge signature did not verify
    Protocol,          // the request was out of order or not understood
    RateLimited,       // too many requests
    Unavailable,       // the relay cannot serve now
    AccountRejected,   // the account assertion was refused
    AccountsDisabled,  // this relay does not offer accounts
};

// "Offline", "BadToken", ... as named above.
std::string_view to_string(RelayErrorCode code);

// The account binding the relay reports after a RegisterV2.
enum class AccountState : std::uint32_t {
    Bound,     // the device is bound to the account
    Unbound,   // the device is bound to no account
    Disabled,  // the relay does not offer accounts
    Rejected,  // the assertion was refused
};

// The account part of RegisterV2.
struct AccountClaim {
    std::string assertion;    // the account assertion token, passed on unchanged
    std::string device_name;  // name under which the device is listed
    bool operator==(const AccountClaim&) const = default;
};

// One computer of an account as the relay lists it.
struct AccountDevice {
    std::uint32_t id = 0;  // device ID
    std::string name;
    bool online = false;
    bool operator==(const AccountDevice&) const = default;
};

namespace relay_request {
// Registration without account fields.
struct Register {
    std::array<std::uint8_t, 32> key{};  // Ed25519 public key of the device
    bool operator==(const Register&) const = default;
};
// Answer to a Challenge.
struct Proof {
    Bytes signature;  // Ed25519 signature over the challenge message
    bool operator==(const Proof&) const = default;
};
// A viewer asks to be joined to a registered device.
struct Connect {
    std::uint32_t id = 0;
    bool operator==(const Connect&) const = default;
};
// A host takes the viewer announced by Incoming, on a new connection.
struct Join {
    std::array<std::uint8_t, 16> token{};
    bool operator==(const Join&) const = default;
};
// Keep-alive on the registered connection.
struct Ping {
    bool operator==(const Ping&) const = default;
};
// Registration that binds the device to an account (present) or unbinds it.
struct RegisterV2 {
    std::array<std::uint8_t, 32> key{};
    std::optional<AccountClaim> account;
    bool operator==(const RegisterV2&) const = default;
};
// Asks for the devices of the account behind the assertion.
struct ListDevices {
    std::string assertion;
    bool operator==(const ListDevices&) const = default;
};
}  // namespace relay_request

// A message from a client to the relay.
struct RelayRequest : std::variant<relay_request::Register, relay_request::Proof,
                                   relay_request::Connect, relay_request::Join, relay_request::Ping,
                                   relay_request::RegisterV2, relay_request::ListDevices> {
    using Register = relay_request::Register;
    using Proof = relay_request::Proof;
    using Connect = relay_request::Connect;
    using Join = relay_request::Join;
    using Ping = relay_request::Ping;
    using RegisterV2 = relay_request::RegisterV2;
    using ListDevices = relay_request::ListDevices;
    using variant::variant;
};

namespace relay_response {
// Bytes for the client to sign.
struct Challenge {
    std::array<std::uint8_t, 32> nonce{};
    bool operator==(const Challenge&) const = default;
};
// The device ID given to the host after Register.
struct Registered {
    std::uint32_t id = 0;
    bool operator==(const Registered&) const = default;
};
// Sent unasked to a registered host: a viewer wants in.
struct Incoming {
    std::array<std::uint8_t, 16> token{};
    bool operator==(const Incoming&) const = default;
};
// The connection is now a pipe to the peer; both sides get the same token.
struct Connected {
    std::array<std::uint8_t, 16> token{};
    bool operator==(const Connected&) const = default;
};
// Answer to Ping.
struct Pong {
    bool operator==(const Pong&) const = default;
};
// The relay refused a request.
struct Error {
    RelayErrorCode code = RelayErrorCode::Protocol;
    bool operator==(const Error&) const = default;
};
// The device ID and account binding after RegisterV2.
struct RegisteredV2 {
    std::uint32_t id = 0;
    AccountState account = AccountState::Unbound;
    bool operator==(const RegisteredV2&) const = default;
};
// The devices of an account, after ListDevices.
struct Devices {
    std::vector<AccountDevice> devices;
    bool operator==(const Devices&) const = default;
};
}  // namespace relay_response

// A message from the relay to a client.
struct RelayResponse
    : std::variant<relay_response::Challenge, relay_response::Registered, relay_response::Incoming,
                   relay_response::Connected, relay_response::Pong, relay_response::Error,
                   relay_response::RegisteredV2, relay_response::Devices> {
    using Challenge = relay_response::Challenge;
    using Registered = relay_response::Registered;
    using Incoming = relay_response::Incoming;
    using Connected = relay_response::Connected;
    using Pong = relay_response::Pong;
    using Error = relay_response::Error;
    using RegisteredV2 = relay_response::RegisteredV2;
    using Devices = relay_response::Devices;
    using variant::variant;
};

// ---------------------------------------------------------------------------
// Device names.

// Cleans a device name for display and for the relay: control and whitespace
// characters split it into words joined by single spaces, invisible format
// characters vanish, and the result is cut to 64 characters. Invalid UTF-8
// in the input never reaches the output: each maximal undecodable byte run
// becomes one U+FFFD, as browsers decode it. The result may be empty.
std::string clean_device_name(std::string_view text);

}  // namespace proto::messages
