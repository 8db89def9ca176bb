// The computer list file: its exact layout, how a file on disk is read and
// cleaned, how every change is written, and what happens to files this
// program cannot use.
#include "app/computers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/log.hpp"
#include "tests/app/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velto_remote::computers::Computer;
using velto_remote::computers::File;
using velto_remote::computers::Store;
using velto_test::mode_of;
using velto_test::read_file;
using velto_test::TempDir;
using velto_test::write_file;

// Only the end of the logged line is compared with these two texts, after the level and the module
// name.
constexpr std::string_view TOO_LARGE = "computers file is too large, ignoring it";
constexpr std::string_view UNREADABLE = "computers file is unreadable, starting with an empty list";

// Two entries covering every member: a quoted, escaped, Turkish text; an
// absent nickname written as null; an empty name.
const std::vector<Computer> GOLDEN_ENTRIES = {
    {.id = 123456789,
     .name = "Çalışma \"masası\"",
     .os = "Linux \\ x",
     .last_connected = 1700000000,
     .favorite = true,
     .nickname = "Ofis",
     .saved_password = true},
    {.id = 987654321, .name = "", .os = "", .last_connected = 0},
};

// The layout is part of the expectation: two spaces per level, Turkish letters as plain UTF-8
// rather than escapes, each member written even at its default, and no newline after the last
// brace.
constexpr std::string_view GOLDEN_FILE = R"({
  "version": 1,
  "computers": [
    {
      "id": 123456789,
      "name": "Çalışma \"masası\"",
      "os": "Linux \\ x",
      "last_connected": 1700000000,
      "favorite": true,
      "nickname": "Ofis",
      "saved_password": true
    },
    {
      "id": 987654321,
      "name": "",
      "os": "",
      "last_connected": 0,
      "favorite": false,
      "nickname": null,
      "saved_password": false
    }
  ]
})";

// The ID and time are 64 bits wide so that a test can write values the program's own 32-bit ID
// cannot hold, such as 4294967296. The doubled braces are literal ones for the formatter.
std::string entry_json(std::uint64_t id, std::uint64_t time, bool favorite = false,
                       bool saved_password = false) {
    return fmt::format(
        R"({{"id": {}, "name": "pc{}", "last_connected": {}, "favorite": {}, "saved_password": {}}})",
        id, id, time, favorite, saved_password);
}

// The entries are pasted in as raw text, so a caller can also pass one that is broken on purpose.
std::string list_json(const std::vector<std::string>& entries) {
    return fmt::format(R"({{"version": 1, "computers": [{}]}})", fmt::join(entries, ","));
}

// Keeps the order of the store, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::uint32_t> ids(const Store& store) {
    std::vector<std::uint32_t> out;
    for (const Computer& c : store.computers()) out.push_back(c.id);
    return out;
}

// Sets the process's file-creation mask for one test.
class Umask {
  public:
    // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
    // whole process, so without that the later tests would create their files with it.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

// Comparing the bytes and then the entries catches a mistake that writing and reading share, which
// a round trip alone would let through.
TEST(ComputersFile, GoldenLayoutIsWrittenByteForByteAndReadBack) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    Store store(path, GOLDEN_ENTRIES);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_file(path), GOLDEN_FILE);

    const Store back = velto_remote::computers::read(path);
    EXPECT_EQ(back.computers(), GOLDEN_ENTRIES);
    EXPECT_EQ(back.path(), path);
}

TEST(ComputersFile, EmptyListIsAnEmptyArrayOnTheKeyLine) {
    EXPECT_EQ(velto_remote::computers::encode(File{}),
              "{\n  \"version\": 1,\n  \"computers\": []\n}");
}

TEST(ComputersFile, SaveIsPrivateWhateverTheMaskOrTheOldFileMode) {
    // With an empty mask the mode a file is created with comes through unchanged, so 0600 has to
    // come from the store and not from the environment.
    const Umask mask(0);
    const TempDir dir;
    const fs::path path = dir / "deeper" / "computers.json";

    Store store(path, GOLDEN_ENTRIES);
    ASSERT_TRUE(store.save());  // creates the missing directory too
    EXPECT_EQ(mode_of(path), 0600u);

    // The file is opened up to 0644 by hand; the next save has to bring 0600 back instead of
    // keeping the old file's mode.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(dir / "deeper" / "computers.json.tmp"));
}

TEST(ComputersFile, LeftoverTemporaryFileIsReplacedNotReused) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    const fs::path temporary = dir / "computers.json.tmp";
    // The leftover is longer than the list to be written and open to everyone. Writing into it
    // would leave x characters behind the list or keep mode 0666, and the checks below would show
    // either.
    write_file(temporary, std::string(5000, 'x'));
    ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);

    Store store(path, GOLDEN_ENTRIES);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_file(path), GOLDEN_FILE);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(ComputersFile, LinkAtTheTemporaryNameIsNotFollowed) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    const fs::path victim = dir / "victim";
    write_file(victim, "keep me");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    // A save that opened the temporary name through the link would overwrite the victim or change
    // its mode, so both its contents and its mode are compared afterwards.
    fs::create_symlink(victim, dir / "computers.json.tmp");

    Store store(path, GOLDEN_ENTRIES);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(read_file(path), GOLDEN_FILE);
    // Renaming the link into place would make the list itself a link to the victim.
    EXPECT_FALSE(fs::is_symlink(path));
    // symlink_status looks at the link itself; a plain exists would follow it to the victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "computers.json.tmp")));
}

TEST(ComputersFile, SaveThatCannotCreateTheDirectoryKeepsTheChangeInMemory) {
    const TempDir dir;
    // A regular file where a parent directory is needed makes the creation fail with ENOTDIR,
    // whatever rights the test runs with.
    write_file(dir / "blocker", "a file where a directory should be");
    Store store(dir / "blocker" / "computers.json", {});

    const auto recorded = store.record(123456789, "pc", "Linux", 5);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "Liste kaydedilemedi: Not a directory (os error 20)");
    // The entry stays in the store although the save failed, so the user still sees it in this
    // run.
    EXPECT_EQ(ids(store), std::vector<std::uint32_t>{123456789});
}

// ---- Reading ----

struct ReadCase {
    const char* name;
    std::string content;
    // The IDs expected after reading, in the store's order; empty for a file that is turned down.
    std::vector<std::uint32_t> ids;
    // The warning logged, if any.
    std::string_view warning;
};

std::vector<ReadCase> read_cases() {
    std::vector<std::string> sixty;
    // The times rise with the index, so entry 59 is the newest. The fifty kept are 59 down to 10,
    // and the ten oldest go.
    for (std::uint32_t i = 0; i < 60; ++i) sixty.push_back(entry_json(100000000 + i, 1000 + i));
    std::vector<std::uint32_t> newest_fifty;
    for (std::uint32_t i = 59; i >= 10; --i) newest_fifty.push_back(100000000 + i);

    std::vector<std::string> favourites;
    // One favourite more than the limit of fifty: being a favourite does not protect an entry when
    // there is nothing else to drop, so index 0, the oldest, goes.
    for (std::uint32_t i = 0; i < 51; ++i) {
        favourites.push_back(entry_json(200000000 + i, 1000 + i, true));
    }
    std::vector<std::uint32_t> newest_favourites;
    for (std::uint32_t i = 50; i >= 1; --i) newest_favourites.push_back(200000000 + i);

    // 50 favourites and one older non-favourite: the non-favourite goes.
    std::vector<std::string> mixed(favourites.begin(), favourites.end() - 1);
    // Fifty favourites and this one make 51. It goes because it is no favourite, and the
    // favourites stay down to index 0.
    mixed.push_back(entry_json(300000000, 1));
    std::vector<std::uint32_t> mixed_kept;
    // The index is unsigned, so a condition i >= 0 would hold for ever; the loop leaves from
    // inside after it has added index 0.
    for (std::uint32_t i = 49;; --i) {
        mixed_kept.push_back(200000000 + i);
        if (i == 0) break;
    }

    const std::string valid = list_json({entry_json(111111111, 5)});
    // Spaces after the closing brace are valid JSON, so padding reaches the limit of 262144 bytes
    // without changing the list. One more space makes the file too large, although it would still
    // parse.
    std::string exactly_limit = valid + std::string(262144 - valid.size(), ' ');
    std::string above_limit = exactly_limit + " ";

    // An ID that fits 32 bits but has not nine digits costs just its own entry, while a wrong type
    // or a repeated member costs the whole list: 1000000000 is dropped, but 4294967296 makes the
    // file unreadable. Equal times keep the file's order, and a missing time sorts last. Of two
    // entries with one ID the first wins even if older, so 123456789 keeps time 1 and sorts behind
    // 987654321 with time 5.
    return {
        {"EmptyArray", list_json({}), {}, ""},
        {"OrderedNewestFirstStably",
         list_json({entry_json(111111111, 5), entry_json(222222222, 9), entry_json(333333333, 5),
                    R"({"id": 444444444})"}),
         {222222222, 111111111, 333333333, 444444444},
         ""},
        {"UnknownMembersIgnored",
         R"({"extra": [1, {"x": null}], "version": 1, "computers": [{"id": 123456789, "colour": "red"}]})",
         {123456789},
         ""},
        {"IdOutsideNineDigitsDropped",
         list_json({entry_json(12345, 9), entry_json(1000000000, 8), entry_json(0, 7),
                    entry_json(999999999, 6)}),
         {999999999},
         ""},
        {"DuplicateIdFirstInFileWins",
         list_json({entry_json(123456789, 1), entry_json(987654321, 5), entry_json(123456789, 9)}),
         {987654321, 123456789},
         ""},
        {"SixtyEntriesKeepTheFiftyNewest", list_json(sixty), newest_fifty, ""},
        {"FiftyOneFavouritesLoseTheOldest", list_json(favourites), newest_favourites, ""},
        {"NonFavouritesGoBeforeFavourites", list_json(mixed), mixed_kept, ""},
        {"ExactlyAtTheSizeLimit", exactly_limit, {111111111}, ""},
        {"AboveTheSizeLimit", above_limit, {}, TOO_LARGE},
        {"NotJson", "computers", {}, UNREADABLE},
        {"TrailingGarbage", valid + " x", {}, UNREADABLE},
        {"TopLevelArray", "[1, []]", {}, UNREADABLE},
        {"VersionTwo", R"({"version": 2, "computers": []})", {}, UNREADABLE},
        {"VersionMissing", R"({"computers": []})", {}, UNREADABLE},
        {"ComputersMissing", R"({"version": 1})", {}, UNREADABLE},
        {"IdMissing", list_json({R"({"name": "x"})"}), {}, UNREADABLE},
        {"IdAbove32Bits",
         list_json({entry_json(4294967296, 1), entry_json(123456789, 1)}),
         {},
         UNREADABLE},
        {"NullName", list_json({R"({"id": 123456789, "name": null})"}), {}, UNREADABLE},
        {"NegativeTime", list_json({R"({"id": 123456789, "last_connected": -1})"}), {}, UNREADABLE},
        {"FractionalId", list_json({R"({"id": 123456789.5})"}), {}, UNREADABLE},
        {"FavouriteAsText", list_json({R"({"id": 123456789, "favorite": "yes"})"}), {}, UNREADABLE},
        {"NicknameAsNumber", list_json({R"({"id": 123456789, "nickname": 7})"}), {}, UNREADABLE},
        {"DuplicateTopLevelMember",
         R"({"version": 1, "computers": [], "version": 1})",
         {},
         UNREADABLE},
        {"DuplicateEntryMember",
         list_json({R"({"id": 123456789, "id": 987654321})"}),
         {},
         UNREADABLE},
        {"DuplicateMemberEscapedDifferently",
         list_json({R"({"id": 123456789, "name": "a", "n\u0061me": "b"})"}),
         {},
         UNREADABLE},
        {"InvalidUtf8", list_json({"{\"id\": 123456789, \"name\": \"\xff\"}"}), {}, UNREADABLE},
    };
}

// Lets GoogleTest show the case's name in its messages instead of the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ComputersRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ComputersRead, KeepsTheRightEntriesAndWarnsAsNeeded) {
    const ReadCase& c = GetParam();
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    write_file(path, c.content);

    // Captures from the lowest level up, so that for a good file even a trace line counts as
    // noise.
    const logging::Capture capture(*logging::Filter::parse("trace"));
    const Store store = velto_remote::computers::read(path);
    EXPECT_EQ(ids(store), c.ids);
    if (c.warning.empty()) {
        EXPECT_TRUE(capture.lines().empty());
    } else {
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_TRUE(capture.lines()[0].ends_with(
            fmt::format(" WARN velto_remote::computers: {}", c.warning)))
            << capture.lines()[0];
    }
    // Reading never writes.
    EXPECT_EQ(read_file(path), c.content);
    // The file itself is the one entry in the directory: no backup and no temporary file may
    // appear before the first save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// GoogleTest wants these names unique and made of letters and digits, which is why the cases are
// named without spaces.
INSTANTIATE_TEST_SUITE_P(Files, ComputersRead, testing::ValuesIn(read_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A first start has no file yet. That is not treated like a damaged one: there is no warning, and
// the first save has nothing to move aside.
TEST(ComputersRead, MissingFileIsAnEmptyListWithoutAWord) {
    const TempDir dir;
    const logging::Capture capture(*logging::Filter::parse("trace"));
    Store store = velto_remote::computers::read(dir / "computers.json");
    EXPECT_TRUE(store.computers().empty());
    EXPECT_TRUE(capture.lines().empty());
    ASSERT_TRUE(store.record(123456789, "pc", "Linux", 1));
    EXPECT_FALSE(fs::exists(dir / "computers.json.bak"));
}

TEST(ComputersRead, EntriesAreCleanedAndMarksChecked) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // Two spaces and 70 letters are 72 characters. The cut at 64 comes first and the spaces are
    // trimmed afterwards, which leaves 62 letters and not 64.
    const std::string name = "  " + std::string(70, 'a');
    write_file(path, list_json({
                         fmt::format(R"({{"id": 111111111, "name": "{}", "os": "Li\u0007nux\t",
                                        "nickname": "   ", "favorite": false,
                                        "saved_password": true, "last_connected": 3}})",
                                     name),
                         fmt::format(R"({{"id": 222222222, "nickname": "{}", "favorite": true,
                                        "saved_password": true, "last_connected": 2}})",
                                     std::string(50, 'n')),
                     }));

    const Store store = velto_remote::computers::read(path);
    ASSERT_EQ(store.computers().size(), 2u);
    const Computer& first = store.computers()[0];
    EXPECT_EQ(first.name, std::string(62, 'a'));
    // The bell and the tab are JSON escapes in the file; both are dropped as control characters,
    // without a space in their place.
    EXPECT_EQ(first.os, "Linux");
    // A nickname of nothing but spaces counts as none, not as an empty text.
    EXPECT_EQ(first.nickname, std::nullopt);
    // A saved password is accepted for a favourite alone, so the mark of this entry is cleared;
    // the second entry is a favourite and keeps its mark.
    EXPECT_FALSE(first.saved_password);
    const Computer& second = store.computers()[1];
    EXPECT_EQ(second.nickname, std::string(40, 'n'));
    EXPECT_TRUE(second.saved_password);
    EXPECT_TRUE(second.favorite);
}

// A file the program could not use may be a newer program's list or one a
// user wants to mend: the first save moves it aside instead of over it.
struct UnusableCase {
    const char* name;
    std::string content;
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class ComputersUnusableFile : public testing::TestWithParam<UnusableCase> {};

// The unusable content has to survive in the backup byte for byte, and the new list has to be
// readable in its old place.
TEST_P(ComputersUnusableFile, IsMovedAsideBeforeTheFirstSave) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    write_file(path, GetParam().content);

    Store store = velto_remote::computers::read(path);
    EXPECT_TRUE(store.computers().empty());
    ASSERT_TRUE(store.record(123456789, "pc", "Linux", 1));
    EXPECT_EQ(read_file(dir / "computers.json.bak"), GetParam().content);
    EXPECT_EQ(velto_remote::computers::read(path).computers().size(), 1u);

    // Only the first save: the new list is this program's own.
    ASSERT_TRUE(store.record(987654321, "pc", "Linux", 2));
    // Moving the file aside at this save as well would have put the one-entry list over the user's
    // original.
    EXPECT_EQ(read_file(dir / "computers.json.bak"), GetParam().content);
    EXPECT_EQ(velto_remote::computers::read(path).computers().size(), 2u);
}

// The cases stand for text cut off in the middle, a well-formed list of a newer version, and a
// file one byte above the size limit.
INSTANTIATE_TEST_SUITE_P(
    Files, ComputersUnusableFile,
    testing::Values(UnusableCase{"NotJson", "{\"version\": 1, \"computers\": ["},
                    UnusableCase{"NewerVersion", R"({"version": 2, "computers": [], "more": 1})"},
                    UnusableCase{"TooLarge", std::string(262145, ' ')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComputersRead, PathThatCannotBeReadIsMovedAsideToo) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // A directory cannot be read as a file, but it can be renamed whole, so its contents are
    // expected inside the backup.
    fs::create_directory(path);
    write_file(path / "inside", "x");

    Store store = velto_remote::computers::read(path);
    EXPECT_TRUE(store.computers().empty());
    ASSERT_TRUE(store.record(123456789, "pc", "Linux", 1));
    EXPECT_EQ(read_file(dir / "computers.json.bak" / "inside"), "x");
    EXPECT_EQ(velto_remote::computers::read(path).computers().size(), 1u);
}

// Anything but a regular file is not read (a FIFO would block the program in
// open and read for ever) and is moved aside like an unreadable list.
TEST(ComputersRead, FifoInTheListsPlaceIsNotWaitedForAndIsMovedAside) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // Nobody opens the other end, so a plain open for reading would block here and the test would
    // hang instead of failing.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    Store store = velto_remote::computers::read(path);
    EXPECT_TRUE(store.computers().empty());
    EXPECT_TRUE(store.take_orphans().empty());
    ASSERT_TRUE(store.record(123456789, "pc", "Linux", 1));
    EXPECT_TRUE(fs::is_fifo(dir / "computers.json.bak"));
    EXPECT_EQ(ids(velto_remote::computers::read(path)), std::vector<std::uint32_t>{123456789});

    // One that turns up between two saves is not waited for either.
    fs::remove(dir / "computers.json.bak");
    // The list and the earlier backup are removed, so that a FIFO found under the backup name has
    // to come from the next save.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(store.record(987654321, "pc", "Linux", 2));
    EXPECT_TRUE(fs::is_fifo(dir / "computers.json.bak"));
    // The FIFO held no list to apply the change to, yet both computers are in the file: the store
    // went on from the entries it had in memory.
    EXPECT_EQ(ids(velto_remote::computers::read(path)),
              (std::vector<std::uint32_t>{987654321, 123456789}));
}

// Saved passwords whose entries the reader or the trimming let go are
// handed to the owner of the list, so that their secrets can go too.
TEST(ComputersRead, SavedPasswordsWithoutAnEntryAreOrphans) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // Each ID shows one way in which a password mark loses or keeps its entry. What counts is the
    // mark on the entry kept: 111111111 stays covered although its duplicate has no mark, while
    // 222222222 is listed although its entry stays, because that entry has no password.
    std::vector<std::string> entries = {
        entry_json(12345, 100, true, true),       // ID dropped
        entry_json(111111111, 100, true, true),   // kept with its password
        entry_json(111111111, 100, true, false),  // duplicate of a kept one
        entry_json(222222222, 100, true, false),  // kept without a password
        entry_json(222222222, 100, true, true),   // duplicate: its password has no entry
        entry_json(333333333, 100, false, true),  // kept, but not a favourite
        entry_json(444444444, 0, true, true),     // trimmed
    };
    // With these 48 there are 52 different valid IDs, two more than the limit, so trimming has to
    // let two go; 444444444, the oldest favourite, is among them.
    for (std::uint32_t i = 0; i < 48; ++i) {
        entries.push_back(entry_json(500000000 + i, 50, true));
    }
    write_file(path, list_json(entries));

    Store store = velto_remote::computers::read(path);
    EXPECT_EQ(store.computers().size(), 50u);
    EXPECT_EQ(store.find(444444444), nullptr);
    auto orphans = store.take_orphans();
    // The order of the orphans is not part of the rule, so they are sorted before the comparison.
    std::sort(orphans.begin(), orphans.end());
    // 12345 is listed although it is no valid ID: its entry claimed a saved password, and that
    // secret would otherwise stay behind.
    EXPECT_EQ(orphans, (std::vector<std::uint32_t>{12345, 222222222, 333333333, 444444444}));
    // Taking the orphans empties the list, so each is handed out once.
    EXPECT_TRUE(store.take_orphans().empty());
}

// ---- Changes ----

TEST(ComputersStore, RecordMovesAnEntryFirstAndKeepsTheUsersMarks) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    Store store(path, {{.id = 111111111, .last_connected = 50},
                       {.id = 222222222,
                        .name = "old",
                        .os = "old os",
                        .last_connected = 10,
                        .favorite = true,
                        .nickname = "Ev",
                        .saved_password = true}});

    // The name loses its tab without a space in its place, and the empty system text replaces the
    // old one. The time 100 beats 50, which puts the entry first; the favourite, nickname and
    // password marks come from the old entry.
    ASSERT_TRUE(store.record(222222222, "new\tname", "", 100));
    const Computer expected{.id = 222222222,
                            .name = "newname",
                            .os = "",
                            .last_connected = 100,
                            .favorite = true,
                            .nickname = "Ev",
                            .saved_password = true};
    EXPECT_EQ(store.computers().front(), expected);
    EXPECT_EQ(ids(store), (std::vector<std::uint32_t>{222222222, 111111111}));
    EXPECT_EQ(velto_remote::computers::read(path).computers(), store.computers());
}

TEST(ComputersStore, RecordRefusesAnIdOutsideNineDigits) {
    const TempDir dir;
    Store store(dir / "computers.json", {});
    // The nearest values outside the range: the largest number of eight digits and the smallest of
    // ten.
    for (const std::uint32_t id : {99999999u, 1000000000u}) {
        const auto recorded = store.record(id, "pc", "Linux", 1);
        ASSERT_FALSE(recorded) << id;
        EXPECT_EQ(recorded.error(), "geçersiz ID");
    }
    // The refusal comes before any change, so neither the memory nor the disk shows the ID. This
    // differs from a failed save, which keeps the entry in memory.
    EXPECT_TRUE(store.computers().empty());
    EXPECT_FALSE(fs::exists(dir / "computers.json"));
}

TEST(ComputersStore, NewComputerAmongFiftyFavouritesIsTrimmedAway) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    std::vector<Computer> favourites;
    for (std::uint32_t i = 0; i < 50; ++i) {
        // The times fall with the index, so the vector is already in the store's order and can be
        // compared directly below.
        favourites.push_back({.id = 200000000 + i, .last_connected = 1000 - i, .favorite = true});
    }
    Store store(path, favourites);
    // The new computer is the newest by far but no favourite, so it is the one of the 51 to go.
    // The call still succeeds, since the list was saved.
    ASSERT_TRUE(store.record(123456789, "new", "Linux", 5000));
    EXPECT_EQ(store.computers(), favourites);
    EXPECT_EQ(velto_remote::computers::read(path).computers(), favourites);
    // The computer that went had no saved password, so there is no secret to clear up.
    EXPECT_TRUE(store.take_orphans().empty());
}

TEST(ComputersStore, TrimmingAFavouriteWithAPasswordOrphansIt) {
    const TempDir dir;
    std::vector<Computer> favourites;
    // Entry 50 has time 950 and is the oldest of 51 equal favourites, so it goes, and its password
    // mark makes it an orphan.
    for (std::uint32_t i = 0; i < 51; ++i) {
        favourites.push_back({.id = 200000000 + i,
                              .last_connected = 1000 - i,
                              .favorite = true,
                              .saved_password = true});
    }
    Store store(dir / "computers.json", favourites);
    store.trim();
    EXPECT_EQ(store.take_orphans(), std::vector<std::uint32_t>{200000050});
    EXPECT_EQ(store.computers().size(), 50u);
}

TEST(ComputersStore, RemoveHandsBackTheEntryAndAbsentIdsWriteNothing) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // The entries exist in memory alone at first, so a file that appears shows that something was
    // saved.
    Store store(path, GOLDEN_ENTRIES);

    const auto absent = store.remove(555555555);
    // There are two layers: the outer result says whether the call worked, the inner optional
    // whether there was an entry. An unknown ID is a success with nothing in it, unlike in
    // set_nickname, where it is an error.
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);
    EXPECT_FALSE(fs::exists(path));

    const auto removed = store.remove(123456789);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, GOLDEN_ENTRIES[0]);
    EXPECT_EQ(ids(velto_remote::computers::read(path)), std::vector<std::uint32_t>{987654321});
}

TEST(ComputersStore, NicknameIsCleanedAndEmptyRemovesIt) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    Store store(path, GOLDEN_ENTRIES);

    // The newline is dropped rather than turned into a space, the outer spaces are trimmed and the
    // two inner ones stay.
    ASSERT_TRUE(store.set_nickname(987654321, "  Ofis\n  bilgisayarı  "));
    EXPECT_EQ(store.find(987654321)->nickname, "Ofis  bilgisayarı");
    ASSERT_TRUE(store.set_nickname(987654321, std::string(50, 'k')));
    EXPECT_EQ(store.find(987654321)->nickname, std::string(40, 'k'));
    // A text that is empty after cleaning removes the nickname, so no separate call is needed for
    // that.
    ASSERT_TRUE(store.set_nickname(123456789, " \t "));
    EXPECT_EQ(store.find(123456789)->nickname, std::nullopt);
    EXPECT_EQ(velto_remote::computers::read(path).computers(), store.computers());

    const auto missing = store.set_nickname(555555555, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Bu bilgisayar listede yok.");
}

TEST(ComputersStore, SavedPasswordMarksAFavouriteAndClearingKeepsIt) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    Store store(path, {{.id = 987654321}});

    // The entry starts as no favourite. Marking the password has to mark the favourite too, since
    // the reader clears a password mark on an entry that is not one.
    ASSERT_TRUE(store.set_saved_password(987654321, true));
    EXPECT_TRUE(store.find(987654321)->favorite);
    // Just the password mark goes: the user may want to keep the computer as a favourite without
    // it.
    ASSERT_TRUE(store.set_saved_password(987654321, false));
    EXPECT_FALSE(store.find(987654321)->saved_password);
    EXPECT_TRUE(store.find(987654321)->favorite);
    EXPECT_EQ(velto_remote::computers::read(path).computers(), store.computers());

    const auto missing = store.set_saved_password(555555555, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Bu bilgisayar listede yok.");
}

// ---- Instances side by side ----

// Two instances of the program each keep a store over the one file: every
// change applies to what the file holds, not to the instance's own copy.
TEST(ComputersInstances, ChangesApplyToWhatTheFileHoldsNow) {
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // Both stores are read before the file exists, so each begins with an empty copy and knows
    // nothing of the other's changes.
    Store first = velto_remote::computers::read(path);
    Store second = velto_remote::computers::read(path);

    ASSERT_TRUE(first.record(111111111, "first", "Linux", 10));
    ASSERT_TRUE(first.set_saved_password(111111111, true));
    // Saving its own copy would make the second store wipe out the first one's computer. It has to
    // read the file again first, which is why both IDs and the password mark are expected in it.
    ASSERT_TRUE(second.record(222222222, "second", "Linux", 20));
    EXPECT_EQ(ids(second), (std::vector<std::uint32_t>{222222222, 111111111}));
    EXPECT_TRUE(second.find(111111111)->saved_password);

    // An entry the instance never saw itself can be named, and one it saw
    // can be removed; the removed entry tells its saved password.
    ASSERT_TRUE(first.set_nickname(222222222, "Ev"));
    const auto removed = second.remove(111111111);
    ASSERT_TRUE(removed);
    ASSERT_TRUE(removed->has_value());
    // The mark was set through the other store; the caller needs it to know that a secret has to
    // be deleted as well.
    EXPECT_TRUE((*removed)->saved_password);
    const Store back = velto_remote::computers::read(path);
    ASSERT_EQ(ids(back), std::vector<std::uint32_t>{222222222});
    EXPECT_EQ(back.find(222222222)->nickname, "Ev");
    // The nickname came from the first store, so the second one's memory was brought up to date by
    // its own change.
    EXPECT_EQ(second.computers(), back.computers());
    // The password of the removed entry was already reported by remove, so it must not turn up as
    // an orphan as well.
    EXPECT_TRUE(first.take_orphans().empty());
    EXPECT_TRUE(second.take_orphans().empty());
}

// Four processes, each with its own store and twelve computers, save 200
// times each at once: every save succeeds and the file ends with every
// computer, each with the last name, nickname and password mark given to it.
TEST(ComputersInstances, FourProcessesSavingAtOnceLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kSaves = 200;
    // Four times twelve are 48 computers, under the limit of fifty, so trimming cannot be the
    // reason for a missing one.
    constexpr int kComputers = 12;
    const TempDir dir;
    const fs::path path = dir / "computers.json";
    // Each process has its own range of IDs, and n goes round its twelve computers: process 2 at
    // save 17 uses 100002005.
    const auto id_of = [](int process, int n) {
        return static_cast<std::uint32_t>(100000000 + process * 1000 + n % kComputers);
    };
    // Save n of a process: a first record of each computer, then its password
    // mark, then nicknames (even n) and records with a new name (odd n).
    const auto save = [&](Store& store, int process, int n) {
        const std::uint32_t id = id_of(process, n);
        // Saves 0 to 11 create the computers, 12 to 23 mark their passwords and 24 to 199 change
        // them. A computer has to be recorded first, because marking or naming an unknown ID is an
        // error and would count as a failed save.
        if (n < kComputers) {
            return store.record(id, fmt::format("c{}-{}", process, n), "Linux", n);
        }
        if (n < 2 * kComputers) return store.set_saved_password(id, true);
        if (n % 2 == 0) return store.set_nickname(id, fmt::format("n{}", n));
        return store.record(id, fmt::format("c{}-{}", process, n), "Linux", n);
    };

    // The pipe is a starting gate. Nothing is written to it: each child waits in read, and the
    // read ends once the last write end is closed, so the children begin together after all of
    // them have been forked.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child first closes its own copy of the write end; with that open its read would not
        // see the end of the pipe, and it would wait for ever.
        if (child == 0) {
            ::close(gate[1]);
            char go = 0;
            (void)::read(gate[0], &go, 1);  // returns when the parent closes the gate
            Store store = velto_remote::computers::read(path);
            // The count becomes the exit status, capped to fit the eight bits that waitpid
            // reports. The child leaves through _exit so that it neither flushes output buffers
            // inherited from the parent nor runs the parent's exit handlers.
            int failed = 0;
            for (int n = 0; n < kSaves; ++n) {
                if (!save(store, process, n)) ++failed;
            }
            ::_exit(std::min(failed, 100));
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status, so that is ruled out before the number of
        // failed saves is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves in one process";
    }

    const Store back = velto_remote::computers::read(path);
    EXPECT_EQ(back.computers().size(), static_cast<std::size_t>(kProcesses * kComputers));
    for (int process = 0; process < kProcesses; ++process) {
        for (int j = 0; j < kComputers; ++j) {
            // The name from the first round, which stays for a computer that just gets nicknames
            // later.
            std::string name = fmt::format("c{}-{}", process, j);
            std::optional<std::string> nickname;
            // Replays the third phase for one computer. Steps of twelve keep n even or odd like j,
            // so an even j gets nicknames alone and an odd j names alone: computer 1 is saved at
            // 25, 37 and so on up to 193 and ends as c0-193 in process 0, with no nickname.
            for (int n = 2 * kComputers + j; n < kSaves; n += kComputers) {
                if (n % 2 == 0) {
                    nickname = fmt::format("n{}", n);
                } else {
                    name = fmt::format("c{}-{}", process, n);
                }
            }
            const Computer* entry = back.find(id_of(process, j));
            ASSERT_NE(entry, nullptr) << process << " " << j;
            EXPECT_EQ(entry->name, name);
            EXPECT_EQ(entry->nickname, nickname);
            // Marked once in the second phase; the later records and nicknames, and the saves of
            // the other processes, must not have cleared it.
            EXPECT_TRUE(entry->saved_password);
            EXPECT_TRUE(entry->favorite);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "computers.json.tmp"));
}

// ---- Cleaning ----

struct CleanCase {
    std::string text;
    // Counted in characters, not bytes, and applied before the trimming, so the result can be
    // shorter than the limit even for a longer text.
    std::size_t limit;
    std::string expected;
};

TEST(ComputersClean, DropsControlsCutsThenTrims) {
    // The literals are split after hex escapes because such an escape takes in each hex digit that
    // follows: "\x01b" in one piece would be read as a single escape. The two-byte sequences c2 85
    // and c2 9f are the control characters U+0085 and U+009F, which are dropped like the ASCII
    // ones.
    const std::vector<CleanCase> cases = {
        {"plain", 64, "plain"},
        {"a\x01"
         "b\x7f"
         "c\xc2\x85"
         "d\xc2\x9f"
         "e",
         64, "abcde"},
        {"  " + std::string(70, 'a'), 64, std::string(62, 'a')},
        {"\xe2\x80\x83 Ağ \xe3\x80\x80", 64, "Ağ"},  // em space, ideographic space
        {"\xc2\xa0x\xe2\x80\xa8", 64, "x"},          // no-break space, line separator
        {"abc def", 4, "abc"},                       // the cut leaves a space to trim
        {"çğışöü", 3, "çğı"},                        // characters, not bytes
        {"\n\t  ", 40, ""},
        {"a\xff"
         "b",
         64,
         "a\xef\xbf\xbd"
         "b"},  // invalid byte becomes U+FFFD
        {"a\xe2\x80\x8b"
         "b",
         64,
         "a\xe2\x80\x8b"
         "b"},  // zero width space is not white space
    };
    for (const CleanCase& c : cases) {
        EXPECT_EQ(velto_remote::computers::clean(c.text, c.limit), c.expected) << c.text;
    }
}

}  // namespace
