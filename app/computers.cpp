#include "app/computers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include "app/descriptor.hpp"
#include "app/os_error.hpp"
#include "logging/log.hpp"
#include "proto/utf8.hpp"

namespace velto_remote::computers {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view TARGET = "velto_remote::computers";
constexpr std::uint32_t MIN_ID = 100000000;
constexpr std::uint32_t MAX_ID = 999999999;

bool valid_id(std::uint64_t id) {
    return id >= MIN_ID && id <= MAX_ID;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// ---- Reading the document ----

// Refuses a member given twice in any object: the plain parser would keep
// the last one silently.
struct DuplicateCheck {
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;

    bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    }
};

// A non-negative integer no larger than `max` ("-0" counts as 0; fractions,
// exponents and negatives do not).
std::optional<std::uint64_t> unsigned_value(const json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
    return std::nullopt;
}

std::expected<Computer, DecodeError> decode_entry(const json& entry) {
    if (!entry.is_object()) return std::unexpected(DecodeError::Shape);
    Computer c;
    const auto id = entry.find("id");
    if (id == entry.end()) return std::unexpected(DecodeError::Shape);
    const auto id_value = unsigned_value(*id, std::numeric_limits<std::uint32_t>::max());
    if (!id_value) return std::unexpected(DecodeError::Shape);
    c.id = static_cast<std::uint32_t>(*id_value);

    for (auto [key, field] : {std::pair{"name", &c.name}, std::pair{"os", &c.os}}) {
        if (const auto it = entry.find(key); it != entry.end()) {
            if (!it->is_string()) return std::unexpected(DecodeError::Shape);
            *field = it->get<std::string>();
        }
    }
    if (const auto it = entry.find("last_connected"); it != entry.end()) {
        const auto time = unsigned_value(*it, std::numeric_limits<std::uint64_t>::max());
        if (!time) return std::unexpected(DecodeError::Shape);
        c.last_connected = *time;
    }
    for (auto [key, field] :
         {std::pair{"favorite", &c.favorite}, std::pair{"saved_password", &c.saved_password}}) {
        if (const auto it = entry.find(key); it != entry.end()) {
            if (!it->is_boolean()) return std::unexpected(DecodeError::Shape);
            *field = it->get<bool>();
        }
    }
    if (const auto it = entry.find("nickname"); it != entry.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(DecodeError::Shape);
        c.nickname = it->get<std::string>();
    }
    return c;
}

// ---- Writing the file ----

std::unexpected<std::string> save_failed(int error) {
    return std::unexpected(fmt::format("Liste kaydedilemedi: {}", os_error_text(error)));
}

// The rest of the open file, or the errno of the failure.
std::expected<std::string, int> read_all(int fd) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since its size was checked.
        if (bytes.size() > MAX_FILE_BYTES) return std::unexpected(EFBIG);
    }
    return bytes;
}

// Takes the lock that every instance's saves of the list at `path` share: an
// exclusive lock on "computers.json.lock" beside it (the list itself is
// replaced by each save, so it cannot carry the lock). Held while the
// descriptor lives; the errno of a failure.
std::expected<Descriptor, int> lock_list(const fs::path& path) {
    fs::path name = path;
    name += ".lock";
    Descriptor fd(
        ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(errno);
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0) return std::unexpected(errno);
    if (!S_ISREG(metadata.st_mode)) return std::unexpected(EINVAL);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return fd;
}

// What the file holds by the reading rules.
struct Loaded {
    // There is no file (nothing to keep aside or to build on).
    bool missing = false;
    // The entries kept, cleaned and without repeated IDs, not yet trimmed;
    // nothing when the file could not be used.
    std::optional<std::vector<Computer>> computers;
    // IDs that had a saved password in the file, kept entry or not.
    std::set<std::uint32_t> claimed;
};

Loaded load(const fs::path& path) {
    // Without blocking: a FIFO or a device in the list's place must not hang
    // the program in open or read. Only a regular file is read.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Only a file that is certainly not there is safe to write over later.
        return Loaded{.missing = errno == ENOENT || errno == ENOTDIR,
                      .computers = std::nullopt,
                      .claimed = {}};
    }
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return {};
    if (static_cast<std::uintmax_t>(metadata.st_size) > MAX_FILE_BYTES) {
        VLOG_WARN(TARGET, "computers file is too large, ignoring it");
        return {};
    }
    const auto bytes = read_all(fd.get());
    if (!bytes) {
        if (bytes.error() == EFBIG) VLOG_WARN(TARGET, "computers file is too large, ignoring it");
        return {};
    }
    auto file = decode(*bytes);
    if (!file) {
        VLOG_WARN(TARGET, "computers file is unreadable, starting with an empty list");
        return {};
    }

    Loaded loaded{.missing = false, .computers = std::vector<Computer>{}, .claimed = {}};
    std::set<std::uint32_t> kept;
    for (Computer& c : file->computers) {
        if (c.saved_password) loaded.claimed.insert(c.id);
        if (!valid_id(c.id) || !kept.insert(c.id).second) continue;
        c.name = clean(c.name, NAME_LIMIT);
        c.os = clean(c.os, NAME_LIMIT);
        if (c.nickname) {
            *c.nickname = clean(*c.nickname, NICKNAME_LIMIT);
            if (c.nickname->empty()) c.nickname.reset();
        }
        c.saved_password = c.saved_password && c.favorite;
        loaded.computers->push_back(std::move(c));
    }
    return loaded;
}

}  // namespace

// ---- Document ----

std::string encode(const File& file) {
    ordered_json entries = ordered_json::array();
    for (const Computer& c : file.computers) {
        ordered_json entry = ordered_json::object();
        entry["id"] = c.id;
        entry["name"] = c.name;
        entry["os"] = c.os;
        entry["last_connected"] = c.last_connected;
        entry["favorite"] = c.favorite;
        entry["nickname"] = c.nickname ? ordered_json(*c.nickname) : ordered_json(nullptr);
        entry["saved_password"] = c.saved_password;
        entries.push_back(std::move(entry));
    }
    ordered_json document = ordered_json::object();
    document["version"] = file.version;
    document["computers"] = std::move(entries);
    // Texts are cleaned before they get here; replacing keeps a stray invalid
    // byte from failing the whole save.
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<File, DecodeError> decode(std::string_view text) {
    DuplicateCheck check;
    // The parser copies its callback, so the copy reports through a reference.
    const json document = json::parse(
        text,
        [&check](int depth, json::parse_event_t event, json& parsed) {
            return check(depth, event, parsed);
        },
        /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::unexpected(DecodeError::Syntax);
    if (check.duplicate) return std::unexpected(DecodeError::DuplicateMember);
    if (!document.is_object()) return std::unexpected(DecodeError::Shape);

    const auto version = document.find("version");
    const auto computers = document.find("computers");
    if (version == document.end() || computers == document.end()) {
        return std::unexpected(DecodeError::Shape);
    }
    const auto version_value = unsigned_value(*version, std::numeric_limits<std::uint32_t>::max());
    if (!version_value || !computers->is_array()) return std::unexpected(DecodeError::Shape);

    File file;
    file.version = static_cast<std::uint32_t>(*version_value);
    for (const json& entry : *computers) {
        auto computer = decode_entry(entry);
        if (!computer) return std::unexpected(computer.error());
        file.computers.push_back(std::move(*computer));
    }
    if (file.version != 1) return std::unexpected(DecodeError::Version);
    return file;
}

std::string clean(std::string_view text, std::size_t limit) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    std::vector<char32_t> kept;
    for (std::size_t at = 0; at < bytes.size() && kept.size() < limit;) {
        const proto::utf8::Step step = proto::utf8::decode_one(bytes.subspan(at));
        at += step.length;
        const char32_t c = step.valid ? step.scalar : char32_t{0xFFFD};
        if (!is_control(c)) kept.push_back(c);
    }
    auto first = std::find_if_not(kept.begin(), kept.end(), proto::utf8::is_space);
    auto last =
        std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), proto::utf8::is_space);
    std::string out;
    for (auto it = first; it != last.base(); ++it) proto::utf8::append(out, *it);
    return out;
}

// ---- Store ----

Store::Store(std::filesystem::path path, std::vector<Computer> computers)
    : path_(std::move(path)), computers_(std::move(computers)) {}

Computer* Store::find(std::uint32_t id) {
    const auto it = std::find_if(computers_.begin(), computers_.end(),
                                 [id](const Computer& c) { return c.id == id; });
    return it == computers_.end() ? nullptr : &*it;
}

const Computer* Store::find(std::uint32_t id) const {
    return const_cast<Store*>(this)->find(id);
}

void Store::trim() {
    std::stable_sort(
        computers_.begin(), computers_.end(),
        [](const Computer& a, const Computer& b) { return a.last_connected > b.last_connected; });
    while (computers_.size() > MAX_COMPUTERS) {
        auto victim = std::find_if(computers_.rbegin(), computers_.rend(),
                                   [](const Computer& c) { return !c.favorite; });
        if (victim == computers_.rend()) victim = computers_.rbegin();
        if (victim->saved_password) orphans_.push_back(victim->id);
        computers_.erase(std::next(victim).base());
    }
}

std::expected<void, std::string> Store::place(std::uint32_t id, std::string_view name,
                                              std::string_view os, std::uint64_t time) {
    if (!valid_id(id)) return std::unexpected(std::string(INVALID_ID));
    Computer entry{.id = id};
    if (const auto it = std::find_if(computers_.begin(), computers_.end(),
                                     [id](const Computer& c) { return c.id == id; });
        it != computers_.end()) {
        entry = std::move(*it);
        computers_.erase(it);
    }
    entry.name = clean(name, NAME_LIMIT);
    entry.os = clean(os, NAME_LIMIT);
    entry.last_connected = time;
    computers_.insert(computers_.begin(), std::move(entry));
    trim();
    return {};
}

std::expected<void, std::string> Store::record(std::uint32_t id, std::string_view name,
                                               std::string_view os, std::uint64_t time) {
    // An ID that can never be recorded needs no lock and no read.
    if (!valid_id(id)) return std::unexpected(std::string(INVALID_ID));
    return update([&](Store& store) -> std::expected<bool, std::string> {
        if (auto placed = store.place(id, name, os, time); !placed) {
            return std::unexpected(std::move(placed.error()));
        }
        return true;
    });
}

std::expected<std::optional<Computer>, std::string> Store::remove(std::uint32_t id) {
    std::optional<Computer> removed;
    auto updated = update([&](Store& store) -> std::expected<bool, std::string> {
        const auto it = std::find_if(store.computers_.begin(), store.computers_.end(),
                                     [id](const Computer& c) { return c.id == id; });
        if (it == store.computers_.end()) return false;
        removed = std::move(*it);
        store.computers_.erase(it);
        return true;
    });
    if (!updated) return std::unexpected(std::move(updated.error()));
    return removed;
}

std::expected<void, std::string> Store::set_nickname(std::uint32_t id, std::string_view nickname) {
    std::string cleaned = clean(nickname, NICKNAME_LIMIT);
    return update([&](Store& store) -> std::expected<bool, std::string> {
        Computer* entry = store.find(id);
        if (entry == nullptr) return std::unexpected(std::string(NOT_IN_LIST));
        entry->nickname = cleaned.empty() ? std::nullopt : std::optional<std::string>(cleaned);
        return true;
    });
}

std::expected<void, std::string> Store::set_saved_password(std::uint32_t id, bool on) {
    return update([&](Store& store) -> std::expected<bool, std::string> {
        Computer* entry = store.find(id);
        if (entry == nullptr) return std::unexpected(std::string(NOT_IN_LIST));
        entry->saved_password = on;
        if (on) entry->favorite = true;
        return true;
    });
}

std::expected<void, std::string> Store::save() {
    return update([](Store&) -> std::expected<bool, std::string> { return true; });
}

std::expected<void, std::string> Store::update(const Change& change) {
    const auto apply = [&]() -> std::expected<bool, std::string> { return change(*this); };
    if (updating_) {
        if (auto applied = apply(); !applied) return std::unexpected(std::move(applied.error()));
        return {};
    }
    struct Updating {
        bool& flag;
        explicit Updating(bool& f) : flag(f) { flag = true; }
        Updating(const Updating&) = delete;
        Updating& operator=(const Updating&) = delete;
        ~Updating() { flag = false; }
    } const updating(updating_);

    std::error_code ec;
    if (const fs::path directory = path_.parent_path(); !directory.empty()) {
        fs::create_directories(directory, ec);
    }
    auto lock = ec ? std::expected<Descriptor, int>(std::unexpected(ec.value())) : lock_list(path_);
    if (!lock) {
        // Nothing on disk can be built on: the change stays in this copy
        // until a later save succeeds.
        if (auto applied = apply(); !applied) return std::unexpected(std::move(applied.error()));
        return save_failed(lock.error());
    }
    // Another instance may have saved since this one last looked.
    reload();
    auto applied = apply();
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return {};
    return write();
}

std::expected<void, std::string> Store::write() {
    const std::string bytes = encode(File{.version = 1, .computers = computers_});
    const fs::path directory = path_.parent_path();

    // A leftover temporary file, or a link planted at its name, is removed
    // rather than written through: the new one is always created fresh.
    fs::path temporary = path_;
    temporary.replace_extension("json.tmp");
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return save_failed(errno);
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return save_failed(errno);
    if (const int error = write_all(fd.get(), bytes); error != 0) return save_failed(error);
    // The creation mode is reduced by the file-creation mask; the list is
    // private whatever the mask says.
    if (::fchmod(fd.get(), 0600) != 0) return save_failed(errno);
    if (::fsync(fd.get()) != 0) return save_failed(errno);
    if (const int error = fd.close(); error != 0) return save_failed(error);

    // A file this process could not use may be a newer or damaged list that
    // someone wants back: it goes aside instead of being overwritten.
    if (keep_old_file_) {
        fs::path backup = path_;
        backup += ".bak";
        if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
            return save_failed(errno);
        }
        keep_old_file_ = false;
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return save_failed(errno);

    // The list is in place now: a directory that cannot be synced (some file
    // systems refuse it) makes the rename less durable, not the save a failure.
    const Descriptor dir(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
    return {};
}

std::vector<std::uint32_t> Store::take_orphans() {
    return std::exchange(orphans_, {});
}

bool Store::reload() {
    Loaded loaded = load(path_);
    if (!loaded.computers) {
        keep_old_file_ = !loaded.missing;
        return false;
    }
    keep_old_file_ = false;
    computers_ = std::move(*loaded.computers);
    trim();
    // A saved password stays only with an entry that still claims it, and an
    // entry that claims one never loses it to an earlier orphan of this store.
    for (const Computer& c : computers_) {
        if (c.saved_password) loaded.claimed.erase(c.id);
    }
    std::erase_if(orphans_, [&](std::uint32_t id) {
        const Computer* entry = find(id);
        return loaded.claimed.contains(id) || (entry != nullptr && entry->saved_password);
    });
    orphans_.insert(orphans_.end(), loaded.claimed.begin(), loaded.claimed.end());
    return true;
}

// ---- Reading at start-up ----

Store read(const std::filesystem::path& path) {
    Store store(path, {});
    store.reload();
    return store;
}

}  // namespace velto_remote::computers
