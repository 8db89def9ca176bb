/*
 * Carries out the page's list commands and records a computer after a connection, working on both
 * the shared list and the secret store. Commands that drop a password check the ID, delete the
 * secret, take the list's mutex and then change the list; listing and renaming go straight to the
 * mutex. Each command that changes the list then deletes the passwords left without an entry,
 * while it still holds the guard. Command failures come back as texts, whereas a failed clean-up
 * of such passwords is only logged.
 */
#include "app/library.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "app/vault.hpp"
#include "logging/log.hpp"
#include "proto/id.hpp"

namespace velto_remote::library {

namespace {

constexpr std::string_view TARGET = "velto_remote::library";

// Both ends are included: 99999999 is refused and 100000000 passes. Commands that delete a
// password check this before they name a vault entry from the ID.
bool valid_id(std::uint32_t id) {
    return id >= 100000000 && id <= 999999999;
}

std::expected<void, std::string> delete_saved_password(std::uint32_t id) {
    if (auto deleted = vault::remove(vault::viewer_entry(id)); !deleted) {
        return std::unexpected(vault::message(deleted.error()));
    }
    return {};
}

// Deletes the saved passwords that no entry of the list claims any more.
void delete_orphans(computers::Store& store) {
    // The caller must have the store to itself, so the commands call this with the guard still
    // held. A failed deletion is logged and the loop goes on, so one stubborn entry neither stops
    // the rest nor alters the caller's result.
    for (const std::uint32_t id : store.take_orphans()) {
        if (auto deleted = delete_saved_password(id); !deleted) {
            VLOG_WARN(TARGET, "saved password not deleted: {}", deleted.error());
        }
    }
}

std::uint64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 counts as 0; without the check, -5 would turn into
    // 18446744073709551611 when made unsigned.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void register_computers(const shell::ShellHandle& shell, const std::filesystem::path& data_dir) {
    computers::Store store = computers::read(data_dir / "computers.json");
    // Runs before the store is moved into the shared state, so no other thread can reach it yet
    // and no lock is needed.
    delete_orphans(store);
    shell.manage(std::make_shared<Computers>(std::move(store)));
}

nlohmann::json item(const computers::Computer& computer) {
    return {
        {"id", computer.id},
        {"display", proto::id::format_id(computer.id)},
        {"name", computer.name},
        {"os", computer.os},
        {"lastConnected", computer.last_connected},
        {"favorite", computer.favorite},
        {"nickname", computer.nickname ? nlohmann::json(*computer.nickname) : nullptr},
        {"savedPassword", computer.saved_password},
    };
}

std::expected<nlohmann::json, std::string> list_computers(Computers& computers) {
    auto list = lock(computers.list);
    if (!list) return std::unexpected(std::move(list.error()));
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::json items = nlohmann::json::array();
    for (const computers::Computer& computer : (*list)->computers()) {
        items.push_back(item(computer));
    }
    return items;
}

std::expected<void, std::string> set_favorite(Computers& computers, std::uint32_t id,
                                              bool favorite) {
    if (!valid_id(id)) return std::unexpected(std::string(INVALID_ID));
    // The secret goes first, outside the lock: if the store fails, nothing changed.
    if (!favorite) {
        if (auto deleted = delete_saved_password(id); !deleted) return deleted;
    }
    auto list = lock(computers.list);
    if (!list) return std::unexpected(std::move(list.error()));
    auto updated =
        (*list)->update([&](computers::Store& store) -> std::expected<bool, std::string> {
            computers::Computer* entry = store.find(id);
            if (entry == nullptr) return std::unexpected(std::string(computers::NOT_IN_LIST));
            entry->favorite = favorite;
            // The password was deleted above, so its mark must go together with the favourite
            // flag, or the page would still be told that one is saved.
            if (!favorite) entry->saved_password = false;
            return true;
        });
    // Runs whether or not the update succeeded; the outcome is already held in `updated`, and that
    // is what the caller gets.
    delete_orphans(**list);
    return updated;
}

std::expected<void, std::string> set_nickname(Computers& computers, std::uint32_t id,
                                              std::string_view nickname) {
    auto list = lock(computers.list);
    if (!list) return std::unexpected(std::move(list.error()));
    // No secret is deleted up front here, so the mutex can come first: a poisoned mutex is
    // reported ahead of a bad ID, the reverse of the other commands that take one.
    if (!valid_id(id)) return std::unexpected(std::string(INVALID_ID));
    auto updated = (*list)->set_nickname(id, nickname);
    delete_orphans(**list);
    return updated;
}

std::expected<void, std::string> forget_password(Computers& computers, std::uint32_t id) {
    if (!valid_id(id)) return std::unexpected(std::string(INVALID_ID));
    if (auto deleted = delete_saved_password(id); !deleted) return deleted;
    auto list = lock(computers.list);
    if (!list) return std::unexpected(std::move(list.error()));
    auto updated = (*list)->set_saved_password(id, false);
    delete_orphans(**list);
    return updated;
}

std::expected<void, std::string> remove_computer(Computers& computers, std::uint32_t id) {
    if (!valid_id(id)) return std::unexpected(std::string(INVALID_ID));
    if (auto deleted = delete_saved_password(id); !deleted) return deleted;
    auto list = lock(computers.list);
    if (!list) return std::unexpected(std::move(list.error()));
    auto removed = (*list)->remove(id);
    delete_orphans(**list);
    // Only the error is passed on; the value of a successful removal is dropped, since the command
    // has none to return.
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
}

void remember_computer(const shell::ShellHandle& shell, std::uint32_t id,
                       const proto::messages::HostInfo& info,
                       const session::secret::Password* password) {
    const std::shared_ptr<Computers> computers = shell.state<Computers>();
    if (!computers) return;
    {
        auto list = computers->list.acquire();
        if (!list) return;
        computers::Store& store = **list;

        // One update: the password is stored while the list's file is
        // locked, and only for an entry the list kept (an ID outside nine
        // digits, or one trimmed away among fifty favourites, gets none:
        // nothing would ever show or delete it).
        auto recorded =
            store.update([&](computers::Store& current) -> std::expected<bool, std::string> {
                // Placing must come before the lookup: it can trim the list, and `find` then tells
                // whether this computer is still in it.
                if (auto placed = current.place(id, info.name, info.os, now_seconds()); !placed) {
                    return std::unexpected(std::move(placed.error()));
                }
                computers::Computer* entry = current.find(id);
                if (password == nullptr || entry == nullptr) return true;
                if (auto saved = vault::save_typed(vault::viewer_entry(id), *password); !saved) {
                    VLOG_WARN(TARGET, "password not remembered: {}", vault::message(saved.error()));
                } else {
                    // Both flags are set only after the vault took the password, so a failed save
                    // leaves them as they were. Un-favouriting in `set_favorite` clears the two
                    // together again.
                    entry->saved_password = true;
                    entry->favorite = true;
                }
                return true;
            });
        if (!recorded) VLOG_WARN(TARGET, "recent computer not saved: {}", recorded.error());
        delete_orphans(store);
    }
    // Sent after the block above has released the mutex, so a page that answers by asking for the
    // list is not held up by this call. It goes out even when the update failed, but not after the
    // early returns.
    shell.emit(CHANGED_EVENT, nullptr);
}

}  // namespace velto_remote::library
