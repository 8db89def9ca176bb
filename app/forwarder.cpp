#include "app/forwarder.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/signin/link.hpp"
#include "proto/id.hpp"
#include "session/code.hpp"

namespace velto_remote {

namespace {

using peer::service::HostEvent;
using proto::messages::AccountState;
using proto::messages::PermissionKind;

const char* account_word(AccountState state) {
    switch (state) {
        case AccountState::Bound:
            return "bound";
        case AccountState::Unbound:
            return "unbound";
        case AccountState::Disabled:
            return "disabled";
        case AccountState::Rejected:
            return "rejected";
    }
    return "rejected";
}

const char* permission_word(PermissionKind kind) {
    return kind == PermissionKind::Control ? "control" : "elevated";
}

// The code as people read it; the service only ever reports codes it drew itself.
std::string code_display(const std::string& text) {
    const auto code = session::code::Code::parse(text);
    return code ? code->display() : text;
}

// The relay rejected the account: a fresh assertion, at most once per throttle period.
void account_rejected(const shell::ShellHandle& shell) {
    signin::on_rejected(shell);
}

// Puts `reply` into `slot`, dropping one still there (its asker then reads a refusal). A
// poisoned slot is left as it is and `reply` is dropped: the host service sees a refusal.
void park(ReplySlot& slot, runtime::OneshotSender<bool> reply) {
    auto guard = slot.acquire();
    if (!guard) return;
    **guard = std::move(reply);
}

// Drops the reply still parked in `slot`, if any.
void clear(ReplySlot& slot) {
    auto guard = slot.acquire();
    if (!guard) return;
    (*guard)->reset();
}

// Takes this sharing's handles out of the sharing slot; a slot that is empty or holds a later
// sharing's handles is left alone, and so is a poisoned one.
void release_sharing(const shell::ShellHandle& shell, const std::shared_ptr<runtime::Notify>& end) {
    const auto state = shell.state<AppState>();
    if (!state) return;
    std::optional<Sharing> released;
    {
        auto guard = state->sharing.acquire();
        if (!guard) return;
        auto& slot = **guard;
        if (slot && slot->end == end) released = std::exchange(slot, std::nullopt);
    }
    // `released` goes here, outside the lock: dropping its stop sender wakes receivers.
}

}  // namespace

nlohmann::json host_event_payload(const HostEvent& event) {
    struct Payload {
        nlohmann::json operator()(const HostEvent::Online& e) const {
            return {{"id", proto::id::format_id(e.id)}, {"kind", "online"}};
        }
        nlohmann::json operator()(const HostEvent::Account& e) const {
            return {{"kind", "account"}, {"state", account_word(e.state)}};
        }
        nlohmann::json operator()(const HostEvent::Offline& e) const {
            return {{"error", e.text}, {"kind", "offline"}};
        }
        nlohmann::json operator()(const HostEvent::Code& e) const {
            return {{"code", code_display(e.text)}, {"kind", "code"}};
        }
        nlohmann::json operator()(const HostEvent::WrongCode&) const {
            return {{"kind", "wrongCode"}};
        }
        nlohmann::json operator()(const HostEvent::WrongPassword&) const {
            return {{"kind", "wrongPassword"}};
        }
        nlohmann::json operator()(const HostEvent::LockedOut&) const {
            return {{"kind", "lockedOut"}};
        }
        nlohmann::json operator()(const HostEvent::PasswordLockedOut&) const {
            return {{"kind", "passwordLockedOut"}};
        }
        nlohmann::json operator()(const HostEvent::Ask&) const { return {{"kind", "ask"}}; }
        nlohmann::json operator()(const HostEvent::AskPermission& e) const {
            return {{"kind", "askPermission"}, {"permission", permission_word(e.permission)}};
        }
        nlohmann::json operator()(const HostEvent::Started& e) const {
            return {{"kind", "started"}, {"password", e.password}};
        }
        nlohmann::json operator()(const HostEvent::Ended& e) const {
            return {{"kind", "ended"}, {"reason", e.reason}};
        }
    };
    return std::visit(Payload{}, static_cast<const HostEvent::variant&>(event));
}

runtime::awaitable<void> forward_host_events(ForwarderInputs inputs) {
    while (auto event = co_await inputs.events.recv()) {
        // The side effect comes first, so that a page that reacts to the event finds the reply
        // already parked (or the pending permission question already gone).
        auto payload = host_event_payload(*event);
        if (auto* ask = std::get_if<HostEvent::Ask>(&*event)) {
            park(*inputs.approval, std::move(ask->reply));
            // A question behind other windows goes unseen until the viewer gives up.
            inputs.shell.request_attention(true);
        } else if (auto* ask_permission = std::get_if<HostEvent::AskPermission>(&*event)) {
            park(*inputs.permission, std::move(ask_permission->reply));
            inputs.shell.request_attention(true);
        } else if (std::holds_alternative<HostEvent::Ended>(*event)) {
            clear(*inputs.permission);
        } else if (const auto* account = std::get_if<HostEvent::Account>(&*event);
                   account != nullptr && account->state == AccountState::Rejected) {
            account_rejected(inputs.shell);
        }
        inputs.shell.emit(HOST_EVENT, payload);
    }
    release_sharing(inputs.shell, inputs.end);
    inputs.shell.emit(HOST_EVENT, nlohmann::json{{"kind", "stopped"}});
}

}  // namespace velto_remote
