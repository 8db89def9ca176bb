/*
 * Keeps device keys, their IDs and their account bindings in one SQLite database, and turns
 * SQLite's result codes into a RegistryError. open() judges the directory and file first;
 * open_at() then makes the tables, adds columns an older file lacks and compiles the statements,
 * so a Registry exists only once all of that has worked. From then on a call locks mutex_, borrows
 * a compiled statement through Use, binds, steps and copies the results out. A new key starts
 * unkept, and forget_unused() deletes it once it is old enough, unless keep() has marked it or it
 * has a binding.
 */
#include "relayd/registry.hpp"

#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace relayd {

// The texts are literals, so the view stays valid after the call. main() prints one after the
// state directory's path when the registry does not open.
std::string_view message(RegistryError error) {
    switch (error) {
        case RegistryError::Open:
            return "the device registry cannot be opened";
        case RegistryError::Missing:
            return "the state directory does not exist and cannot be created";
        case RegistryError::WrongKind:
            return "the state directory is not a directory, or its registry.sqlite3 is not a "
                   "regular file";
        case RegistryError::NoAccess:
            return "the relay may not read and write the state directory or its registry.sqlite3 "
                   "(check the owner and permissions)";
        case RegistryError::Full:
            return "the disk holding the state directory is full";
        case RegistryError::Empty:
            return "registry.sqlite3 is empty (zero length): it lost its contents; the relay "
                   "will not replace it with a new registry, which would give every device a new "
                   "ID. Restore it from a backup, or remove it to start a new registry";
        case RegistryError::Corrupt:
            return "registry.sqlite3 is damaged or not a device registry; the relay will not "
                   "replace it. Restore it from a backup, or remove it to start a new registry";
        case RegistryError::Busy:
            return "another program holds the device registry";
        case RegistryError::Query:
            return "the device registry refused a change";
        case RegistryError::NoFreeId:
            return "no free device ID is left";
    }
    // Reached by a value that has no case above. The switch has no default, so a compiler can warn
    // when a new error is given no text.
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
    // Declare it after the lock guard: locals are destroyed in reverse order, so the reset then
    // still runs under the lock and no other thread finds the statement half used.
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

// randombytes_uniform() gives 0 to kIdCount - 1, each equally likely, so an ID lies between
// 100,000,000 and 999,999,999 and has nine digits. It says nothing about whether the ID is taken;
// id_for() finds that out by inserting it.
std::uint32_t draw_id() {
    return kFirstId + randombytes_uniform(kIdCount);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end before the
// statement is stepped. The length is passed along, so the text needs no closing zero.
bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8) == SQLITE_OK;
}

bool bind_key(sqlite3_stmt* statement, int index, const DeviceKeyBytes& key) {
    return sqlite3_bind_blob(statement, index, key.data(), static_cast<int>(key.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// Run at every open, not just the first: synchronous and foreign_keys hold for one connection
// only. FULL syncs the WAL at each commit, so an ID already handed out survives a power loss. With
// foreign keys on, a binding needs an existing device, and a device cannot be deleted while it is
// bound.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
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

// Keys from before unkept keys were counted are kept; new keys say when they were first seen.
constexpr const char* kKeptColumns = R"sql(
ALTER TABLE devices ADD COLUMN kept INTEGER NOT NULL DEFAULT 1;
ALTER TABLE devices ADD COLUMN first_seen INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS devices_unkept ON devices(first_seen) WHERE kept = 0;
)sql";

// What a failed statement means.
RegistryError failure(sqlite3* db, int code) {
    // The low byte is the primary code; extended codes add detail above it. SQLITE_BUSY_SNAPSHOT,
    // 517, is 0x205 and so counts as SQLITE_BUSY, 5.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return RegistryError::Busy;
        case SQLITE_FULL:
            return RegistryError::Full;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return RegistryError::Corrupt;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return RegistryError::NoAccess;
        default:
            break;
    }
    // A full disk shows as an I/O error where the WAL's shared memory cannot grow.
    if (db != nullptr && sqlite3_system_errno(db) == ENOSPC) return RegistryError::Full;
    // Also the result of a broken constraint, such as a binding for an ID that has no device.
    // open_at() replaces this general error with one that says more about opening.
    return RegistryError::Query;
}

// Wall-clock time, because first_seen is stored and compared again after restarts, where a steady
// clock's readings would mean nothing.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Why a state directory or registry file cannot be used, judged by the file system before
// SQLite sees it; nothing when it can.
std::optional<RegistryError> check_state(const std::filesystem::path& dir,
                                         const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto dir_status = fs::status(dir, error);
    // status() follows symbolic links, so a link to a directory will do as the state directory.
    // The file below is held to a stricter rule.
    if (fs::exists(dir_status)) {
        if (!fs::is_directory(dir_status)) return RegistryError::WrongKind;
    } else if (!fs::create_directories(dir, error) || error) {
        if (error == std::errc::no_space_on_device) return RegistryError::Full;
        if (error == std::errc::permission_denied || error == std::errc::read_only_file_system ||
            error == std::errc::operation_not_permitted) {
            return RegistryError::NoAccess;
        }
        return RegistryError::Missing;
    }
    // SQLite makes its WAL and shared-memory files beside the database, so the directory itself
    // must be writable, and searchable to reach anything in it.
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return RegistryError::NoAccess;
    // Does not follow a link: a registry.sqlite3 that is a symbolic link is WrongKind, even when
    // it points to a regular file. No file at all is fine, as SQLite then creates it.
    const auto file_status = fs::symlink_status(file, error);
    if (!fs::exists(file_status)) return std::nullopt;
    if (!fs::is_regular_file(file_status)) return RegistryError::WrongKind;
    if (::access(file.c_str(), R_OK | W_OK) != 0) return RegistryError::NoAccess;
    // SQLite takes a zero-length file for a new database, and kSchema would fill it without a
    // word; every device would then be given a new ID. Hence the check before SQLite opens it.
    if (fs::file_size(file, error) == 0 && !error) return RegistryError::Empty;
    return std::nullopt;
}

}  // namespace

// Compiled once in open_at() and used again by later calls. A statement carries its bindings and
// its place in the result, so it serves one call at a time, under mutex_.
struct Registry::Statements {
    Statement find_key;
    Statement insert_device;
    Statement bind;
    Statement unbind;
    Statement devices;
    Statement count;
    Statement all_keys;
    Statement all_bindings;
    Statement keep;
    Statement unused;
    Statement forget;
};

Registry::Registry(sqlite3* db, std::unique_ptr<Statements> statements)
    : db_(db), statements_(std::move(statements)) {}

// sqlite3_close() refuses with SQLITE_BUSY while a statement is not finalized, and the connection
// would then stay open for good.
Registry::~Registry() {
    statements_.reset();  // statements go before the connection
    sqlite3_close(db_);
}

std::expected<std::unique_ptr<Registry>, RegistryError> Registry::open(
    const std::filesystem::path& state_dir) {
    std::error_code error;
    // Absolute, so that the name never reads as anything but a file.
    const auto file = std::filesystem::absolute(state_dir / "registry.sqlite3", error);
    if (const auto unusable = check_state(state_dir, file)) return std::unexpected(*unusable);
    return open_at(file.string());
}

// Skips check_state(), as there is no file to judge. The contents last as long as the Registry
// does.
std::expected<std::unique_ptr<Registry>, RegistryError> Registry::in_memory() {
    return open_at(":memory:");
}

std::expected<std::unique_ptr<Registry>, RegistryError> Registry::open_at(const std::string& path) {
    // Must come before draw_id() uses libsodium. A repeated call returns 1, so only a negative
    // result is a failure.
    if (sodium_init() < 0) {
        return std::unexpected(RegistryError::Open);
    }
    sqlite3* raw = nullptr;
    // No URI parsing: the path is taken as a file name and nothing else.
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes the handle before the result is looked at, since SQLite usually hands one back even
    // when opening fails and it must still be closed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) {
        const auto why = failure(raw, opened);
        return std::unexpected(why == RegistryError::Query ? RegistryError::Open : why);
    }
    // Another program holding the file for a moment (a backup) is waited for, briefly: the
    // relay sheds what needs the database meanwhile.
    sqlite3_busy_timeout(raw, 200);
    // SQLite reads the file's header only when it first needs the contents, so a file that is not
    // a database passes the open above and fails here, as Corrupt.
    if (const int made = sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr); made != SQLITE_OK) {
        const auto why = failure(raw, made);
        return std::unexpected(why == RegistryError::Query ? RegistryError::Open : why);
    }
    {
        // Preparing the query fails when either column is missing, so it tests the table's shape
        // without reading a row. In a database just made by kSchema they are missing too, so new
        // and old files both take the ALTER path once. Finalizing a null probe does nothing.
        sqlite3_stmt* probe = nullptr;
        const bool has_kept =
            sqlite3_prepare_v2(raw, "SELECT kept, first_seen FROM devices LIMIT 0", -1, &probe,
                               nullptr) == SQLITE_OK;
        sqlite3_finalize(probe);
        if (!has_kept) {
            if (const int added = sqlite3_exec(raw, kKeptColumns, nullptr, nullptr, nullptr);
                added != SQLITE_OK) {
                const auto why = failure(raw, added);
                return std::unexpected(why == RegistryError::Query ? RegistryError::Corrupt : why);
            }
        }
    }
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept for long and used
    // many times. A failed prepare leaves a null statement, which the reset takes without harm.
    auto prepare = [raw](const char* sql, Statement& out) {
        sqlite3_stmt* statement = nullptr;
        const bool ok = sqlite3_prepare_v3(raw, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                                           nullptr) == SQLITE_OK;
        out.reset(statement);
        return ok;
    };
    // Declared after db, so that on an early return the statements already compiled are finalized
    // before the connection closes.
    auto statements = std::make_unique<Statements>();
    if (!prepare("SELECT id FROM devices WHERE key = ?1", statements->find_key) ||
        !prepare("INSERT OR IGNORE INTO devices (id, key, kept, first_seen) VALUES (?1, ?2, 0, ?3)",
                 statements->insert_device) ||
        !prepare("INSERT INTO bindings (id, account, name) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT (id) DO UPDATE SET account = excluded.account, name = excluded.name",
                 statements->bind) ||
        !prepare("DELETE FROM bindings WHERE id = ?1", statements->unbind) ||
        !prepare("SELECT id, name FROM bindings WHERE account = ?1 ORDER BY id",
                 statements->devices) ||
        !prepare("SELECT count(*) FROM devices", statements->count) ||
        !prepare("SELECT key, id, kept FROM devices", statements->all_keys) ||
        !prepare("SELECT id, account, name FROM bindings", statements->all_bindings) ||
        !prepare("UPDATE devices SET kept = 1 WHERE id = ?1", statements->keep) ||
        !prepare("SELECT key FROM devices WHERE kept = 0 AND first_seen < ?1 "
                 "AND id NOT IN (SELECT id FROM bindings)",
                 statements->unused) ||
        !prepare("DELETE FROM devices WHERE kept = 0 AND first_seen < ?1 "
                 "AND id NOT IN (SELECT id FROM bindings)",
                 statements->forget)) {
        // The tables are there but not as the relay makes them: another program's database.
        return std::unexpected(RegistryError::Corrupt);
    }
    return std::unique_ptr<Registry>(new Registry(db.release(), std::move(statements)));
}

// Three outcomes: an ID for a known key, an empty optional for an unknown one, and an error only
// when the database could not answer. Callers must not take the error for an unknown key.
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
    return std::unexpected(failure(db_, step));
}

// Returns the same ID for a key at each call while its row exists, and gives an unknown key a
// random free one. The new row has kept = 0 and the current time, so it can be forgotten until
// keep() or bind() is called for it.
std::expected<std::uint32_t, RegistryError> Registry::id_for(const DeviceKeyBytes& key) {
    if (auto known = find(key); !known) {
        return std::unexpected(known.error());
    } else if (*known) {
        return **known;
    }
    // find() takes the lock itself, so it has to be done before this one is taken. Another thread
    // may insert the same key in between, which the loop allows for.
    const std::lock_guard lock(mutex_);
    for (int draw = 0; draw < kDraws; ++draw) {
        const auto id = draw_id();
        const Use insert(statements_->insert_device);
        if (sqlite3_bind_int64(*insert, 1, id) != SQLITE_OK || !bind_key(*insert, 2, key) ||
            sqlite3_bind_int64(*insert, 3, unix_now()) != SQLITE_OK) {
            return std::unexpected(RegistryError::Query);
        }
        if (const int step = sqlite3_step(*insert); step != SQLITE_DONE) {
            return std::unexpected(failure(db_, step));
        }
        // INSERT OR IGNORE reports success even when it adds nothing, so the change count tells
        // the two apart: 1 means the row is new, 0 that the ID or the key was already there. A key
        // found below ends the search; otherwise the ID was taken and another is drawn.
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

// A device has one binding at most: binding it again replaces both account and name. While bound,
// it is passed over by forget_unused(), whatever its age.
std::expected<void, RegistryError> Registry::bind(std::uint32_t id, std::string_view account,
                                                  std::string_view name) {
    const std::lock_guard lock(mutex_);
    const Use bind(statements_->bind);
    if (sqlite3_bind_int64(*bind, 1, id) != SQLITE_OK || !bind_text(*bind, 2, account) ||
        !bind_text(*bind, 3, name)) {
        return std::unexpected(RegistryError::Query);
    }
    if (const int step = sqlite3_step(*bind); step != SQLITE_DONE) {
        return std::unexpected(failure(db_, step));
    }
    return {};
}

// Succeeds also when the ID has no binding. If the key was never marked kept, its age counts from
// first_seen and not from now, so the next forget_unused() may delete it.
std::expected<void, RegistryError> Registry::unbind(std::uint32_t id) {
    const std::lock_guard lock(mutex_);
    const Use unbind(statements_->unbind);
    if (sqlite3_bind_int64(*unbind, 1, id) != SQLITE_OK) {
        return std::unexpected(RegistryError::Query);
    }
    if (const int step = sqlite3_step(*unbind); step != SQLITE_DONE) {
        return std::unexpected(failure(db_, step));
    }
    return {};
}

// Sorted by ID, and empty for an account without devices. The index on (account, id) serves both
// the filter and the order.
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
        // The text is fetched before its size, so that the size is that of the UTF-8 form. Both
        // are copied out at once, as the next step makes the pointer invalid.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(*select, 1));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(*select, 1));
        out.push_back({static_cast<std::uint32_t>(sqlite3_column_int64(*select, 0)),
                       text == nullptr ? std::string() : std::string(text, size)});
    }
}

std::expected<std::size_t, RegistryError> Registry::device_count() {
    const std::lock_guard lock(mutex_);
    const Use count(statements_->count);
    // count(*) gives one row even for an empty table, so anything but a row is a failure.
    if (sqlite3_step(*count) != SQLITE_ROW) {
        return std::unexpected(RegistryError::Query);
    }
    return static_cast<std::size_t>(sqlite3_column_int64(*count, 0));
}

}  // namespace relayd

namespace relayd {

std::expected<std::vector<DeviceRow>, RegistryError> Registry::all_keys() {
    const std::lock_guard lock(mutex_);
    const Use select(statements_->all_keys);
    std::vector<DeviceRow> out;
    for (;;) {
        const int step = sqlite3_step(*select);
        if (step == SQLITE_DONE) return out;
        if (step != SQLITE_ROW) return std::unexpected(failure(db_, step));
        DeviceRow row;
        // Checked before the copy, which reads exactly that many bytes. One key of another length
        // fails the whole call, and the rows read so far are dropped.
        if (sqlite3_column_bytes(*select, 0) != static_cast<int>(row.key.size())) {
            return std::unexpected(RegistryError::Corrupt);
        }
        std::memcpy(row.key.data(), sqlite3_column_blob(*select, 0), row.key.size());
        row.id = static_cast<std::uint32_t>(sqlite3_column_int64(*select, 1));
        row.kept = sqlite3_column_int(*select, 2) != 0;
        out.push_back(row);
    }
}

std::expected<std::vector<BindingRow>, RegistryError> Registry::all_bindings() {
    const std::lock_guard lock(mutex_);
    const Use select(statements_->all_bindings);
    std::vector<BindingRow> out;
    // Reads a column of the current row, so it may be called only after a step that gave
    // SQLITE_ROW. A null column becomes an empty string.
    auto text = [&select](int column) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(*select, column));
        return data == nullptr
                   ? std::string()
                   : std::string(data,
                                 static_cast<std::size_t>(sqlite3_column_bytes(*select, column)));
    };
    for (;;) {
        const int step = sqlite3_step(*select);
        if (step == SQLITE_DONE) return out;
        if (step != SQLITE_ROW) return std::unexpected(failure(db_, step));
        out.push_back(
            {static_cast<std::uint32_t>(sqlite3_column_int64(*select, 0)), text(1), text(2)});
    }
}

// Final: no statement here sets kept back to 0, so the key outlasts forget_unused() even after its
// binding is gone. An ID without a row changes nothing and still succeeds.
std::expected<void, RegistryError> Registry::keep(std::uint32_t id) {
    const std::lock_guard lock(mutex_);
    const Use keep(statements_->keep);
    if (sqlite3_bind_int64(*keep, 1, id) != SQLITE_OK) return std::unexpected(RegistryError::Query);
    if (const int step = sqlite3_step(*keep); step != SQLITE_DONE) {
        return std::unexpected(failure(db_, step));
    }
    return {};
}

// Returns the deleted keys, so that a caller holding its own copy of them can drop the same ones.
std::expected<std::vector<DeviceKeyBytes>, RegistryError> Registry::forget_unused(
    std::chrono::seconds unused_for) {
    const std::lock_guard lock(mutex_);
    // At time 1,000,000 with a span of 86,400 seconds this is 913,600: a key first seen at 913,599
    // goes, one first seen at 913,600 stays.
    const auto before = unix_now() - unused_for.count();
    // IMMEDIATE takes the write lock now, before the select, so no other program can change the
    // rows between the list and the delete. Both then match the same keys.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(failure(db_, sqlite3_errcode(db_)));
    }
    // Reads the cause before the rollback, which is another call on the connection and may replace
    // the error it holds.
    auto fail = [this](int code) {
        const auto why = failure(db_, code);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(why);
    };
    std::vector<DeviceKeyBytes> keys;
    {
        const Use select(statements_->unused);
        if (sqlite3_bind_int64(*select, 1, before) != SQLITE_OK) return fail(SQLITE_ERROR);
        for (;;) {
            const int step = sqlite3_step(*select);
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) return fail(step);
            DeviceKeyBytes key{};
            if (sqlite3_column_bytes(*select, 0) == static_cast<int>(key.size())) {
                std::memcpy(key.data(), sqlite3_column_blob(*select, 0), key.size());
                keys.push_back(key);
            }
        }
    }
    {
        const Use forget(statements_->forget);
        if (sqlite3_bind_int64(*forget, 1, before) != SQLITE_OK) return fail(SQLITE_ERROR);
        if (const int step = sqlite3_step(*forget); step != SQLITE_DONE) return fail(step);
    }
    // A commit that fails as busy leaves the transaction open. fail() rolls it back, as otherwise
    // the next BEGIN would be refused; the keys then stay in the table and none are reported.
    if (const int committed = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        committed != SQLITE_OK) {
        return fail(committed);
    }
    return keys;
}

}  // namespace relayd
