// The relay's registry of devices, kept for good in an embedded SQLite database: the device ID
// given to each device key, and the account each device is bound to with the name it is listed
// under.
//
// An ID is a random nine-digit number, unique among all keys, drawn once when a key is first
// seen and never changed or reused. Bindings outlive the device's registration, so an account
// lists its offline devices too.
//
// A key registered only once is "unkept" and may be forgotten after a while (forget_unused());
// one that comes back is kept for good (keep()). Keys from before this distinction are kept.
//
// One Registry owns one database connection; its calls are serialised by a lock and may come
// from any thread, though the relay makes them from one (store.hpp). Each call is a handful of
// statements on indexed rows in WAL mode with synchronous=FULL, so that an ID handed out
// survives a power loss. Another program holding the database is waited for 200 ms at most,
// then the call fails with Busy. The database is either a file in a state directory (created if
// missing) or private memory (tests); an existing file that is empty or not a registry is never
// replaced.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace relayd {

enum class RegistryError {
    // The state directory or the database file cannot be created or opened.
    Open,
    // The state directory does not exist and cannot be created.
    Missing,
    // The state directory or the registry is not a directory, or not a regular file.
    WrongKind,
    // The relay may not read or write the state directory or the registry.
    NoAccess,
    // The disk holding the registry is full.
    Full,
    // The registry file has zero length: a registry that lost its contents.
    Empty,
    // The registry file is not a registry (damaged, or another kind of file).
    Corrupt,
    // Another program holds the database.
    Busy,
    // The database refused a statement (full disk, damaged file, locked by another program).
    Query,
    // No free ID could be drawn (the nine-digit range is practically full).
    NoFreeId,
};

// The fixed English description of an error.
std::string_view message(RegistryError error);

using DeviceKeyBytes = std::array<std::uint8_t, 32>;

// A key and its ID, as the registry holds them.
struct DeviceRow {
    DeviceKeyBytes key{};
    std::uint32_t id = 0;
    bool kept = true;
};

// A binding, as the registry holds it.
struct BindingRow {
    std::uint32_t id = 0;
    std::string account;
    std::string name;
};

// A device bound to an account, as the account's device list shows it.
struct BoundDevice {
    std::uint32_t id = 0;
    std::string name;
};

class Registry {
  public:
    // The database "registry.sqlite3" inside `state_dir`, created with the directory if missing.
    static std::expected<std::unique_ptr<Registry>, RegistryError> open(
        const std::filesystem::path& state_dir);
    // A database in private memory, gone with the object.
    static std::expected<std::unique_ptr<Registry>, RegistryError> in_memory();

    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The ID of `key`, drawn and stored (unkept) on first use.
    std::expected<std::uint32_t, RegistryError> id_for(const DeviceKeyBytes& key);
    // The ID of `key` if it has one.
    std::expected<std::optional<std::uint32_t>, RegistryError> find(const DeviceKeyBytes& key);

    // Binds device `id` to `account` under `name`, replacing an earlier binding.
    std::expected<void, RegistryError> bind(std::uint32_t id, std::string_view account,
                                            std::string_view name);
    // Removes the binding of device `id`, if any.
    std::expected<void, RegistryError> unbind(std::uint32_t id);
    // The devices bound to `account`, by ID.
    std::expected<std::vector<BoundDevice>, RegistryError> devices(std::string_view account);

    // How many devices have an ID.
    std::expected<std::size_t, RegistryError> device_count();

    // Every key and every binding, to be held in memory.
    std::expected<std::vector<DeviceRow>, RegistryError> all_keys();
    std::expected<std::vector<BindingRow>, RegistryError> all_bindings();
    // Marks device `id` as kept for good.
    std::expected<void, RegistryError> keep(std::uint32_t id);
    // Deletes the unkept devices first seen more than `unused_for` ago that no account binds;
    // their keys.
    std::expected<std::vector<DeviceKeyBytes>, RegistryError> forget_unused(
        std::chrono::seconds unused_for);

  private:
    struct Statements;
    Registry(sqlite3* db, std::unique_ptr<Statements> statements);
    static std::expected<std::unique_ptr<Registry>, RegistryError> open_at(const std::string& uri);

    std::mutex mutex_;
    sqlite3* db_;
    std::unique_ptr<Statements> statements_;
};

}  // namespace relayd
