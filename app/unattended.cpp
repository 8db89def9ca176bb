/*
 * Wraps the sending end of a watched optional key; reads, writes and subscriptions all go through
 * that one sender, with no second copy kept beside it.
 */
#include "app/unattended.hpp"

#include <utility>

#include "app/vault.hpp"
#include "logging/log.hpp"

namespace velto_remote {

// Only the sender is kept; subscribe() creates receivers from it when they are needed.
Unattended::Unattended(Slot initial) : sender_(runtime::watch(std::move(initial)).first) {}

runtime::WatchReceiver<Unattended::Slot> Unattended::subscribe() const {
    return sender_.subscribe();
}

bool Unattended::is_set() const {
    return sender_.borrow().has_value();
}

Unattended::Slot Unattended::current() const {
    return sender_.borrow();
}

void Unattended::replace(Slot key) {
    sender_.send(std::move(key));
}

void Unattended::mark_changed() {
    sender_.mark_changed();
}

// Each path returns an object, so a failed load leaves the process running without a key.
std::shared_ptr<Unattended> load_unattended() {
    auto stored = vault::load(vault::UNATTENDED_ENTRY);
    if (!stored) {
        VLOG_WARN("velto_remote", "{}", vault::message(stored.error()));
        return std::make_shared<Unattended>(std::nullopt);
    }
    return std::make_shared<Unattended>(std::move(*stored));
}

}  // namespace velto_remote
