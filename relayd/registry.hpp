// The relay's registry of devices, kept for good in an embedded SQLite database: the device ID
// given to each device key, and the account each device is bound to with the name it is listed
// under.
//
// An ID is a random nine-digit number, unique among all keys, drawn once when a key is first
// seen and never changed or reused. Bindings outlive the device's registration, so an account
// lists its offline devices too.
//
// One Registry owns one database connection; its calls are serialised by a lock and may come
// from any thread. Each call is a handful of statements on indexed rows in WAL mode with
// synchronous=NORMAL (no flush per write), so a call is short and bounded. The database is either
// a file in a state directory (created if missing) or private memory (tests).
#pragma once

#include <array>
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
    // The database refused a statement (full disk, damaged file, locked by another program).
    Query,
    // No free ID could be drawn (the nine-digit range is practically full).
    NoFreeId,
};

// The fixed English description of an error.
std::string_view message(RegistryError error);

using DeviceKeyBytes = std::array<std::uint8_t, 32>;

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

    // The ID of `key`, drawn and stored on first use.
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

  private:
    struct Statements;
    Registry(sqlite3* db, std::unique_ptr<Statements> statements);
    static std::expected<std::unique_ptr<Registry>, RegistryError> open_at(const std::string& uri);

    std::mutex mutex_;
    sqlite3* db_;
    std::unique_ptr<Statements> statements_;
};

}  // namespace relayd
