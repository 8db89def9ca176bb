// The viewer pump: the task between one viewer session and the page.
//
// The connect command starts it right after the session task and never awaits it; the pump owns
// everything it is given for its whole life. It takes the session's events one at a time, in the
// order sent: host descriptions, permission states and permission answers become "viewer-event"
// events with a JSON payload, and every applied frame becomes a frame message on the page
// channel that the page passed to connect (a very large one several, see app/frames.hpp). Each
// message is built under the decoder's lock and sent after releasing it, so the session never
// waits on the page while it holds the canvas; the parts of a frame still to go once the session
// has ended are dropped, so that a disconnect waits for no more than the part on its way.
// The first host description also records the computer in the recent list, with the typed
// password to remember if the user asked for it; so a password is saved only once the host has
// shown that it accepted it. After each "viewer-event" the pump waits until the page has run it
// (at most PAGE_PATIENCE), so a host that floods descriptions is paused instead of filling the
// way to the page.
//
// Lifecycle: forwarding -> draining -> ending -> finished.
//   forwarding: until the event channel closes (the session ended), the decoder's lock is found
//     poisoned, the page channel refuses a message (the page is gone or was reloaded), or the
//     pump itself fails (no memory for a frame message, say), which also asks the session to end
//     the way the disconnect command does;
//   draining: after the last three, events are received and dropped until the channel closes, so
//     the session never waits forever on a full channel;
//   ending: waits for the session task, empties the viewer slot and then emits "ended" (with the
//     pump's own failure as the reason, if it failed), so that a connect sent when the page sees
//     "ended" is not refused as a second connection. The slot is emptied and "ended" emitted on
//     every way out, an escaping exception included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "peer/viewer.hpp"
#include "proto/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "session/secret.hpp"
#include "shell/channel.hpp"
#include "shell/handle.hpp"

namespace velto_remote {

// The reason shown when the session ended through the disconnect command.
inline constexpr const char* DISCONNECTED_REASON = "Bağlantı kapatıldı.";
// The reason shown when the session's task itself failed (an escaped exception or an abort).
inline constexpr const char* SESSION_TASK_FAILED = "the viewer session task failed";
// The reason shown when the pump itself failed; followed by ": " and the failure's own text when
// there is one.
inline constexpr const char* PUMP_FAILED = "the viewer pump failed";

// How long the pump waits for the page to run an event before it goes on regardless. The page
// runs one within milliseconds; the limit only keeps a page that never answers (or an answer lost
// on its way) from holding up the pump, and with it the end of the session, for good.
inline constexpr std::chrono::seconds PAGE_PATIENCE{2};

using ViewerResult = std::expected<peer::viewer::ViewerEnd, peer::PeerError>;
using ViewerTask = runtime::Task<ViewerResult>;

// What the connect command hands to the pump.
struct PumpInputs {
    shell::ShellHandle shell;
    runtime::Receiver<peer::viewer::ViewerEvent> events;
    // The host's device ID, as the page typed it.
    std::uint32_t id = 0;
    // A typed password the user asked to remember; none for a code or a saved password.
    std::optional<session::secret::Password> remember;
    peer::viewer::SharedDecoder decoder;
    shell::PageChannel frames;
    ViewerTask session;
};

// The host description object of the "info" event.
nlohmann::json info_json(const proto::messages::HostInfo& info);

// The "viewer-event" payload of one non-frame event (nothing for a frame).
std::optional<nlohmann::json> event_payload(const peer::viewer::ViewerEvent& event);

// The reason of the "ended" event for the session task's outcome (nothing: the task failed).
std::string end_reason(const std::optional<ViewerResult>& outcome);

// The pump task; see the top of this file.
boost::asio::awaitable<void> run_pump(PumpInputs inputs);

}  // namespace velto_remote
