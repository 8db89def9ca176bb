// AppState: the one shared state the process entry registers before the shell
// starts. It carries what the sharing commands, the host-event forwarder, the
// connect command and the viewer commands hand to each other between calls:
//
//   sharing     handles of the running sharing; filled by start_sharing when
//               empty, emptied by stop_sharing or by the forwarder once the host
//               service has ended
//   approval    the pending yes/no answer to a connection-approval question;
//               filled by the forwarder, taken by answer_approval
//   permission  the same for a permission question (answer_permission); the
//               forwarder also clears it when a session ends
//   viewer      the command sender and hang-up of the open viewer session; set
//               by connect, cleared by the viewer pump when the session ends
//
// All slots start empty and hold at most one value. The approval and
// permission mutexes are separately allocated and shared with the forwarder's
// task; the other two are plain members. Owned by the shell from registration
// to the end of the process; never replaced.
//
// Lock order: start_sharing holds `sharing` while it takes the account state's
// device-name mutex; nothing takes those two the other way round.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/mutex.hpp"
#include "peer/viewer.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace velto_remote {

// The handles of one running sharing.
struct Sharing {
    runtime::WatchSender<bool> stop;       // set to true: the host service stops
    std::shared_ptr<runtime::Notify> end;  // one notification ends the current session only
};

// The handles of the open viewer session.
struct Viewing {
    runtime::Sender<peer::viewer::ViewerCommand> commands;
    // Notified when the user asks to disconnect, ahead of the Disconnect in `commands`.
    peer::viewer::HangUp hang_up;
};

// A pending yes/no answer to a question of the host service.
using ReplySlot = Mutex<std::optional<runtime::OneshotSender<bool>>>;

struct AppState {
    Mutex<std::optional<Sharing>> sharing;
    std::shared_ptr<ReplySlot> approval = std::make_shared<ReplySlot>();
    std::shared_ptr<ReplySlot> permission = std::make_shared<ReplySlot>();
    Mutex<std::optional<Viewing>> viewer;

    // True while the sharing slot holds handles; false on a poisoned slot.
    bool is_sharing();
};

// The computer name: HOSTNAME, else COMPUTERNAME, else the system's host
// name (gethostname), else "velto Remote". A variable counts when it is set
// and valid UTF-8, even when empty; the host name when it is neither empty nor
// invalid UTF-8. Read anew on every call.
std::string hostname();

}  // namespace velto_remote
