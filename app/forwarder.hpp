// The host-event forwarder: the task that carries what the host service reports to the page.
//
// start_sharing (app/sharing.hpp) starts one forwarder next to each host service it starts and
// hands it the receiving end of the service's event channel. The forwarder turns every event into
// a "host-event" page event, one at a time and in order, parks the reply of an approval or
// permission question in its slot of the application state for the answer commands (and asks the
// desktop to bring the window to the person; the answer commands withdraw that), and drops a
// pending permission reply when a session ends. It lives exactly as long as the channel has
// senders: once the service and every session task it started have ended, it takes this
// sharing's handles out of the sharing slot (only when the slot still holds them: a sharing
// started since keeps its own) and then tells the page "stopped", so that a page reacting to it
// can start sharing again at once. Nobody waits for it; it makes no text of its own and logs
// nothing.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "peer/service.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "shell/handle.hpp"

namespace velto_remote {

// The page event every host event becomes.
inline constexpr const char* HOST_EVENT = "host-event";

// The payload of the "host-event" that `event` becomes: {"kind": ...} and, for some kinds, one
// more member. The reply a question carries is not part of it.
nlohmann::json host_event_payload(const peer::service::HostEvent& event);

// What the forwarder of one sharing works with.
struct ForwarderInputs {
    shell::ShellHandle shell;
    runtime::Receiver<peer::service::HostEvent> events;
    std::shared_ptr<ReplySlot> approval;
    std::shared_ptr<ReplySlot> permission;
    // This sharing's end notification: the sharing slot holds this sharing's handles exactly
    // when its Sharing holds this same object.
    std::shared_ptr<runtime::Notify> end;
};

// Forwards until the channel closes, then releases this sharing's handles and says "stopped".
runtime::awaitable<void> forward_host_events(ForwarderInputs inputs);

}  // namespace velto_remote
