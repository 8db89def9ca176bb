// The list of computers this user has viewed, and its file "computers.json"
// in the per-user data directory.
//
// `read` builds the one `Store` of the process at start-up (the set-up step
// calls it); from then on the store lives inside the shared computer list
// (app/library.hpp), whose mutex every caller holds for the whole of each
// operation here, since the store has no lock of its own.
//
// Several instances of the program may run for one user, each with a store
// of its own over the same file. So every change is an `update`: under an
// exclusive lock on "computers.json.lock" beside the list it re-reads the
// file, applies its change to what the file holds (the store's own copy
// stands in only when there is no usable file), and writes the whole list
// at once: a fresh 0600 temporary file beside it, synced, renamed over the
// old one, then the directory synced. The store then holds what was
// written. A file that exists but cannot be read or understood (anything
// but a regular file included; it is opened without blocking) is moved
// aside to "computers.json.bak" before a save replaces it.
//
// Nothing here touches the secret store. Entries that had a saved password
// and leave the list by reading or trimming are remembered as orphans; the
// owner of the store takes them (`take_orphans`) and deletes their secrets.
//
// Invariants after `read` and after every operation: IDs are unique and
// nine-digit; names are cleaned; the list is sorted by `last_connected`,
// newest first, stable; `record` and `read` leave at most 50 entries; and
// `saved_password` implies `favorite`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_remote::computers {

// Most entries the list keeps after reading and after each recorded connection.
inline constexpr std::size_t MAX_COMPUTERS = 50;
// Largest file that is read; a bigger one is ignored.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 262144;
// Characters kept of a host's name or operating system, and of a nickname.
inline constexpr std::size_t NAME_LIMIT = 64;
inline constexpr std::size_t NICKNAME_LIMIT = 40;

// Error texts shown to the page as they are.
inline constexpr std::string_view INVALID_ID = "geçersiz ID";
inline constexpr std::string_view NOT_IN_LIST = "Bu bilgisayar listede yok.";

// One remembered computer; the member names are the file's keys.
struct Computer {
    // Device ID, 100000000 to 999999999.
    std::uint32_t id = 0;
    // As the host reported them, cleaned; may be empty.
    std::string name{};
    std::string os{};
    // Seconds since 1970-01-01 00:00 UTC of the last connection; 0 when unknown.
    std::uint64_t last_connected = 0;
    bool favorite = false;
    // The user's own name for it: 1 to 40 characters, or absent.
    std::optional<std::string> nickname{};
    // A password for it is stored under "viewer-{id}"; only ever true for a favourite.
    bool saved_password = false;

    friend bool operator==(const Computer&, const Computer&) = default;
};

// The on-disk form; `version` is always 1.
struct File {
    std::uint32_t version = 1;
    std::vector<Computer> computers{};
};

// Why a file's content was refused; the reason is not shown to anyone.
enum class DecodeError {
    // Not JSON, or something other than white space after the document.
    Syntax,
    // A member given twice in one object.
    DuplicateMember,
    // A required member is missing, or a value has the wrong type or range.
    Shape,
    // "version" is not 1.
    Version,
};

// The file's text: two-space pretty layout, members in declared order, an
// absent nickname as null, no line break at the end.
std::string encode(const File& file);

// Parses a file's text by the reading rules: unknown members are ignored,
// defaults fill missing optional members, and every type error refuses the
// whole document. Entries are returned as written (not cleaned or checked).
std::expected<File, DecodeError> decode(std::string_view text);

// Drops control characters (U+0000-U+001F, U+007F-U+009F), keeps the first
// `limit` characters of what is left, then trims white space at both ends.
// Bytes that are not UTF-8 become U+FFFD.
std::string clean(std::string_view text, std::size_t limit);

class Store {
  public:
    // A store over `computers` as given; `read` is the usual way to get one.
    Store(std::filesystem::path path, std::vector<Computer> computers);

    const std::filesystem::path& path() const { return path_; }
    // In list order, newest first.
    const std::vector<Computer>& computers() const { return computers_; }

    // The entry with this ID, or nullptr. Callers may change its fields
    // (never `id`), keep `saved_password` only on a favourite, and save.
    Computer* find(std::uint32_t id);
    const Computer* find(std::uint32_t id) const;

    // Sorts by time, newest first, then drops non-favourites from the end
    // (favourites only when nothing else is left) down to MAX_COMPUTERS.
    // Writes nothing.
    void trim();

    // A change of the list: it edits the store it is given in place (find,
    // place, trim) and tells whether there is anything to write, or gives an
    // error text, which writes nothing.
    using Change = std::function<std::expected<bool, std::string>(Store&)>;

    // Under the lock of the list's file: re-reads the file, applies `change`
    // to what it holds, and writes the result. When the file cannot be
    // locked or read in the first place, `change` is applied to the store's
    // own copy and the save's error is returned. Nothing is written when
    // the change has nothing to write. A change made inside another change
    // is applied directly.
    std::expected<void, std::string> update(const Change& change);

    // Puts the computer first with this name, system and time, keeping its
    // favourite mark, saved-password mark and nickname, and trims. Writes
    // nothing; `record` is this as an update.
    std::expected<void, std::string> place(std::uint32_t id, std::string_view name,
                                           std::string_view os, std::uint64_t time);

    // `place` as an update. The list keeps the change when the save fails.
    std::expected<void, std::string> record(std::uint32_t id, std::string_view name,
                                            std::string_view os, std::uint64_t time);

    // Takes the entry out and saves; no entry (and nothing written) when the
    // ID is not in the list. When the save fails the entry stays out.
    std::expected<std::optional<Computer>, std::string> remove(std::uint32_t id);

    // An empty cleaned nickname removes it.
    std::expected<void, std::string> set_nickname(std::uint32_t id, std::string_view nickname);

    // Turning it on also makes the entry a favourite.
    std::expected<void, std::string> set_saved_password(std::uint32_t id, bool on);

    // An update without a change: writes the list the file holds, or this
    // store's own when there is no usable file. On failure "Liste
    // kaydedilemedi: " and the system's description.
    std::expected<void, std::string> save();

    // IDs whose saved password no entry claims any more since the last call
    // (entries dropped, de-duplicated or trimmed, a mark cleared on reading).
    std::vector<std::uint32_t> take_orphans();

  private:
    friend Store read(const std::filesystem::path& path);

    // Reads the file into this store; false (the store's own copy stays)
    // when there is no usable file.
    bool reload();
    // Writes the list as it is; the caller holds the file's lock.
    std::expected<void, std::string> write();

    std::filesystem::path path_;
    std::vector<Computer> computers_;
    std::vector<std::uint32_t> orphans_;
    // The file on disk exists but was not usable; it goes to ".bak" before
    // a save replaces it.
    bool keep_old_file_ = false;
    // An update is running: a change that updates again must not wait for
    // the lock it holds itself.
    bool updating_ = false;
};

// Reads the list at start-up; never fails. A missing or unreadable file
// (one that is not a regular file included) gives an empty list silently; a
// file above MAX_FILE_BYTES or one that is not a valid document gives an
// empty list and a warning. Entries with an
// ID outside nine digits or seen before are dropped, texts are cleaned, and
// the list is trimmed. Nothing is written.
Store read(const std::filesystem::path& path);

}  // namespace velto_remote::computers
