// The shared computer list and what the application does with it beyond the
// file: the page's list commands, and remembering a computer once a viewing
// connection has worked.
//
// `Computers` is registered once by the set-up step (`register_computers`)
// and lives until the process ends. Its one mutex guards the store and every
// write of "computers.json" by this process (the store's update takes the
// file's own lock against other instances of the program); it is held only
// for short synchronous sections and nothing else of this process is locked
// while it is held. The commands run on the main
// thread; `remember_computer` runs on the viewer pump's task; the connect
// command takes the same mutex from its task.
//
// The secret store is kept in step with the marks of the list: a saved
// password lives under "viewer-{id}" only while an entry of the list claims
// it. The commands delete that entry before they touch the list, so a failing
// secret store leaves the list unchanged; entries that leave the list by
// reading or trimming lose their secret too, and a password is never stored
// for a computer that the list did not keep.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/computers.hpp"
#include "app/mutex.hpp"
#include "proto/messages.hpp"
#include "session/secret.hpp"
#include "shell/handle.hpp"

namespace velto_remote::library {

// The event that tells the page to ask for the list again (payload null).
inline constexpr std::string_view CHANGED_EVENT = "computers-changed";

// The error of a command given an ID outside nine digits.
inline constexpr std::string_view INVALID_ID = "Geçersiz ID.";

struct Computers {
    explicit Computers(computers::Store store) : list(std::move(store)) {}

    Mutex<computers::Store> list;
};

// Set-up step: reads "computers.json" in `data_dir`, deletes the saved
// passwords of entries the reading let go, and registers the list.
void register_computers(const shell::ShellHandle& shell, const std::filesystem::path& data_dir);

// The page's view of one entry: id, display ("123 456 789"), name, os,
// lastConnected, favorite, nickname (null when absent), savedPassword.
nlohmann::json item(const computers::Computer& computer);

// The page commands; errors are texts for display.
std::expected<nlohmann::json, std::string> list_computers(Computers& computers);
std::expected<void, std::string> set_favorite(Computers& computers, std::uint32_t id,
                                              bool favorite);
std::expected<void, std::string> set_nickname(Computers& computers, std::uint32_t id,
                                              std::string_view nickname);
std::expected<void, std::string> forget_password(Computers& computers, std::uint32_t id);
std::expected<void, std::string> remove_computer(Computers& computers, std::uint32_t id);

// Puts the computer first in the list with the host's name and system and
// the current time and, when `password` is given (the user asked to remember
// a typed one), stores it and marks the entry; then tells the page. Failures
// are logged, never reported: the connection goes on. Does nothing when the
// list is not registered or its mutex is poisoned.
void remember_computer(const shell::ShellHandle& shell, std::uint32_t id,
                       const proto::messages::HostInfo& info,
                       const session::secret::Password* password);

}  // namespace velto_remote::library
