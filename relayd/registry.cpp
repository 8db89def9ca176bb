#include "relayd/registry.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <system_error>

namespace relayd {

std::string_view message(RegistryError error) {
    switch (error) {
        case RegistryError::Open:
            return "the device registry cannot be opened";
        case RegistryError::Query:
            return "the device registry refused a change";
        case RegistryError::NoFreeId:
            return "no free device ID is left";
    }
    return "unknown registry error";
}

namespace {

constexpr std::uint32_t kFirstId = 100'000'000;
constexpr std::uint32_t kIdCount = 900'000'000;
// Draws before giving up; with the range a thousandth full, a draw misses one time in a thousand.
constexpr int kDraws = 64;

struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Resets a prepared statement and clears its bindings when a call is done with it, however the
// call ends.
class Use {
  public:
    explicit Use(const Statement& statement) : statement_(statement.get()) {}
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* operator*() const { return statement_; }

  private:
    sqlite3_stmt* statement_;
};

std::uint32_t draw_id() {
    return kFirstId + randombytes_uniform(kIdCount);
}

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8) == SQLITE_OK;
}

bool bind_key(sqlite3_stmt* statement, int index, const DeviceKeyBytes& key) {
    return sqlite3_bind_blob(statement, index, key.data(), static_cast<int>(key.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    key BLOB NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS bindings (
    id INTEGER PRIMARY KEY REFERENCES devices(id),
    account TEXT NOT NULL,
    name TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS bindings_by_account ON bindings(account, id);
)sql";

}  // namespace

struct Registry::Statements {
    Statement find_key;
    Statement insert_device;
    Statement bind;
    Statement unbind;
    Statement devices;
    Statement count;
};

Registry::Registry(sqlite3* db, std::unique_ptr<Statements> statements)
    : db_(db), statements_(std::move(statements)) {}

Registry::~Registry() {
    statements_.reset();  // statements go before the connection
    sqlite3_close(db_);
}

std::expected<std::unique_ptr<Registry>, RegistryError> Registry::open(
    const std::filesystem::path& state_dir) {
    std::error_code error;
    std::filesystem::create_directories(state_dir, error);
    if (error) {
        return std::unexpected(RegistryError::Open);
    }
    // Absolute, so that the name never reads as anything but a file.
    return open_at(std::filesystem::absolute(state_dir / "registry.sqlite3", error).string());
}

std::expected<std::unique_ptr<Registry>, RegistryError> Registry::in_memory() {
    return open_at(":memory:");
}

std::expected<std::unique_ptr<Registry>, RegistryError> Registry::open_at(const std::string& path) {
    if (sodium_init() < 0) {
        return std::unexpected(RegistryError::Open);
    }
    sqlite3* raw = nullptr;
    // No URI parsing: the path is taken as a file name and nothing else.
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) {
        return std::unexpected(RegistryError::Open);
    }
    // Another program holding the file for a moment (a backup) is waited for, briefly.
    sqlite3_busy_timeout(raw, 2000);
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(RegistryError::Open);
    }
    auto prepare = [raw](const char* sql, Statement& out) {
        sqlite3_stmt* statement = nullptr;
        const bool ok = sqlite3_prepare_v3(raw, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                                           nullptr) == SQLITE_OK;
        out.reset(statement);
        return ok;
    };
    auto statements = std::make_unique<Statements>();
    if (!prepare("SELECT id FROM devices WHERE key = ?1", statements->find_key) ||
        !prepare("INSERT OR IGNORE INTO devices (id, key) VALUES (?1, ?2)",
                 statements->insert_device) ||
        !prepare("INSERT INTO bindings (id, account, name) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT (id) DO UPDATE SET account = excluded.account, name = excluded.name",
                 statements->bind) ||
        !prepare("DELETE FROM bindings WHERE id = ?1", statements->unbind) ||
        !prepare("SELECT id, name FROM bindings WHERE account = ?1 ORDER BY id",
                 statements->devices) ||
        !prepare("SELECT count(*) FROM devices", statements->count)) {
        return std::unexpected(RegistryError::Open);
    }
    return std::unique_ptr<Registry>(new Registry(db.release(), std::move(statements)));
}

std::expected<std::optional<std::uint32_t>, RegistryError> Registry::find(
    const DeviceKeyBytes& key) {
    const std::lock_guard lock(mutex_);
    const Use find(statements_->find_key);
    if (!bind_key(*find, 1, key)) {
        return std::unexpected(RegistryError::Query);
    }
    const int step = sqlite3_step(*find);
    if (step == SQLITE_ROW) {
        return static_cast<std::uint32_t>(sqlite3_column_int64(*find, 0));
    }
    if (step == SQLITE_DONE) {
        return std::optional<std::uint32_t>{};
    }
    return std::unexpected(RegistryError::Query);
}

std::expected<std::uint32_t, RegistryError> Registry::id_for(const DeviceKeyBytes& key) {
    if (auto known = find(key); !known) {
        return std::unexpected(known.error());
    } else if (*known) {
        return **known;
    }
    const std::lock_guard lock(mutex_);
    for (int draw = 0; draw < kDraws; ++draw) {
        const auto id = draw_id();
        const Use insert(statements_->insert_device);
        if (sqlite3_bind_int64(*insert, 1, id) != SQLITE_OK || !bind_key(*insert, 2, key)) {
            return std::unexpected(RegistryError::Query);
        }
        if (sqlite3_step(*insert) != SQLITE_DONE) {
            return std::unexpected(RegistryError::Query);
        }
        if (sqlite3_changes(db_) == 1) {
            return id;
        }
        // Ignored: the ID is taken, or another thread gave this key its ID meanwhile.
        const Use find(statements_->find_key);
        if (!bind_key(*find, 1, key)) {
            return std::unexpected(RegistryError::Query);
        }
        if (sqlite3_step(*find) == SQLITE_ROW) {
            return static_cast<std::uint32_t>(sqlite3_column_int64(*find, 0));
        }
    }
    return std::unexpected(RegistryError::NoFreeId);
}

std::expected<void, RegistryError> Registry::bind(std::uint32_t id, std::string_view account,
                                                  std::string_view name) {
    const std::lock_guard lock(mutex_);
    const Use bind(statements_->bind);
    if (sqlite3_bind_int64(*bind, 1, id) != SQLITE_OK || !bind_text(*bind, 2, account) ||
        !bind_text(*bind, 3, name) || sqlite3_step(*bind) != SQLITE_DONE) {
        return std::unexpected(RegistryError::Query);
    }
    return {};
}

std::expected<void, RegistryError> Registry::unbind(std::uint32_t id) {
    const std::lock_guard lock(mutex_);
    const Use unbind(statements_->unbind);
    if (sqlite3_bind_int64(*unbind, 1, id) != SQLITE_OK || sqlite3_step(*unbind) != SQLITE_DONE) {
        return std::unexpected(RegistryError::Query);
    }
    return {};
}

std::expected<std::vector<BoundDevice>, RegistryError> Registry::devices(std::string_view account) {
    const std::lock_guard lock(mutex_);
    const Use select(statements_->devices);
    if (!bind_text(*select, 1, account)) {
        return std::unexpected(RegistryError::Query);
    }
    std::vector<BoundDevice> out;
    for (;;) {
        const int step = sqlite3_step(*select);
        if (step == SQLITE_DONE) {
            return out;
        }
        if (step != SQLITE_ROW) {
            return std::unexpected(RegistryError::Query);
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(*select, 1));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(*select, 1));
        out.push_back({static_cast<std::uint32_t>(sqlite3_column_int64(*select, 0)),
                       text == nullptr ? std::string() : std::string(text, size)});
    }
}

std::expected<std::size_t, RegistryError> Registry::device_count() {
    const std::lock_guard lock(mutex_);
    const Use count(statements_->count);
    if (sqlite3_step(*count) != SQLITE_ROW) {
        return std::unexpected(RegistryError::Query);
    }
    return static_cast<std::size_t>(sqlite3_column_int64(*count, 0));
}

}  // namespace relayd
