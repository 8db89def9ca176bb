// The shared computer list where the page bridge cannot reach it: reading
// at start-up against a real keyring, remembering a computer after a
// connection, and a poisoned list mutex. Each test process has a
// gnome-keyring of its own, so the "viewer-{id}" entries are all ours.
#include "app/library.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/vault.hpp"
#include "logging/log.hpp"
#include "shell/core.hpp"
#include "tests/app/poison.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/bus_environment.hpp"

namespace {

using app_test::poison;

namespace fs = std::filesystem;
namespace vault = velto_remote::vault;
namespace library = velto_remote::library;
using velto_remote::computers::Computer;
using velto_test::TempDir;

// Nothing reads this reference. It exists for its initializer, which runs before main and so
// before the first test starts.
[[maybe_unused]] const auto& keyring =
    velto_test::add_bus_environment<velto_test::PrivateKeyring>();

proto::messages::HostInfo host(std::string name, std::string os = "") {
    proto::messages::HostInfo info;
    info.name = std::move(name);
    info.os = std::move(os);
    return info;
}

// The result of create is dereferenced without a check, so pass only text that create accepts.
session::secret::Password password(std::string_view text) {
    return *session::secret::Password::create(text);
}

// ASSERT_TRUE needs a void function, and on failure it leaves only this helper: the calling test
// runs on without the password.
void save_password(std::uint32_t id) {
    ASSERT_TRUE(vault::save_typed(vault::viewer_entry(id), password("parola-1234")));
}

// A load that fails counts as a test failure here and also returns false, so an EXPECT_FALSE
// around this call cannot hide an unreachable keyring. The message is evaluated only when the
// expectation fails, so error() is not called on a loaded value.
bool has_password(std::uint32_t id) {
    const auto loaded = vault::load_typed(vault::viewer_entry(id));
    EXPECT_TRUE(loaded) << vault::message(loaded.error());
    return loaded && loaded->has_value();
}

// A shell without a window: its events are collected on this thread.
class TestShell {
  public:
    // The sink holds a bare `this`, so a TestShell must stay where it was built and not be copied
    // or moved. An event is stored as its name, a space and its payload, for example
    // "computers-changed null".
    TestShell() {
        core_->set_event_sink([this](std::vector<shell::detail::PageEvent>& batch) {
            for (const auto& event : batch) events_.push_back(event.name + " " + event.payload);
        });
    }

    const shell::ShellHandle& handle() const { return handle_; }

    // The events delivered so far.
    std::vector<std::string> events() {
        // FALSE keeps the iteration from blocking, so the loop runs what is ready on the default
        // GLib context and ends once nothing is left.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // The list is never cleared, so a second call returns the earlier events again along with
        // the new ones.
        return events_;
    }

  private:
    // Must stay above handle_: members are initialised in declaration order, and the handle is
    // built from this pointer.
    std::shared_ptr<shell::detail::Core> core_ = std::make_shared<shell::detail::Core>();
    shell::ShellHandle handle_{core_};
    std::vector<std::string> events_;
};

// The doubled braces in the format are fmt's escape for literal ones, and fmt prints a bool as
// true or false, which is valid JSON as it stands.
std::string entry_json(std::uint64_t id, std::uint64_t time, bool favorite, bool saved) {
    return fmt::format(
        R"({{"id": {}, "last_connected": {}, "favorite": {}, "saved_password": {}}})", id, time,
        favorite, saved);
}

TEST(LibraryRead, SavedPasswordsOfEntriesTheReadingLetGoAreDeleted) {
    const TempDir dir;
    std::vector<std::string> entries = {
        entry_json(12345, 100, true, true),       // ID outside nine digits
        entry_json(211111111, 100, true, true),   // kept with its password
        entry_json(211111111, 100, true, false),  // duplicate of a kept one
        entry_json(222222222, 100, true, false),  // kept without a password ...
        entry_json(222222222, 100, true, true),   // ... its duplicate had one
        entry_json(233333333, 100, false, true),  // a password on a non-favourite
        entry_json(244444444, 0, true, true),     // the oldest favourite, trimmed
    };
    // Together with the four distinct nine-digit IDs above, these 48 make 52 computers, two more
    // than the 50 expected to remain.
    for (std::uint32_t i = 0; i < 48; ++i)
        entries.push_back(entry_json(300000000 + i, 50, true, false));
    velto_test::write_file(
        dir / "computers.json",
        fmt::format(R"({{"version": 1, "computers": [{}]}})", fmt::join(entries, ",")));
    // 222222222 gets a password although the first of its two entries says it has none. That
    // password has to go too, or it would stay in the keyring with no entry pointing to it.
    for (const std::uint32_t id : {12345u, 211111111u, 222222222u, 233333333u, 244444444u}) {
        save_password(id);
    }

    TestShell shell;
    // The file and the passwords have to be in place by now, because this call reads the list and
    // deletes what the reading let go.
    library::register_computers(shell.handle(), dir.path());

    const auto computers = shell.handle().state<library::Computers>();
    ASSERT_NE(computers, nullptr);
    // The outer dereference unwraps the result of acquire, the arrow goes through the guard. The
    // guard is a temporary, so the lock is released at the end of the statement.
    EXPECT_EQ((*computers->list.acquire())->computers().size(), 50u);
    EXPECT_TRUE(has_password(211111111));
    for (const std::uint32_t id : {12345u, 222222222u, 233333333u, 244444444u}) {
        EXPECT_FALSE(has_password(id)) << id;
    }
    EXPECT_TRUE(shell.events().empty());
}

TEST(LibraryRemember, TypedPasswordIsStoredAndMarksTheComputer) {
    const TempDir dir;
    TestShell shell;
    library::register_computers(shell.handle(), dir.path());
    const auto computers = shell.handle().state<library::Computers>();

    const auto typed = password("gizli-parola");
    // The name carries a control character that must be gone when the list is read back. The hex
    // escape ends at "ü", which is not a hex digit.
    library::remember_computer(shell.handle(), 411111111, host("Masa\x01üstü", "Linux"), &typed);
    library::remember_computer(shell.handle(), 422222222, host("Dizüstü", "Linux"), nullptr);

    // Read from disk, so the checks below cover what was saved; the comparison further down then
    // ties the list in memory to it.
    const auto list = velto_remote::computers::read(dir / "computers.json");
    ASSERT_EQ(list.computers().size(), 2u);
    // The computer remembered last comes first, so index 0 is the second call's.
    const Computer& without = list.computers()[0];
    EXPECT_EQ(without.id, 422222222u);
    EXPECT_FALSE(without.favorite);
    EXPECT_FALSE(without.saved_password);
    const Computer& with = list.computers()[1];
    EXPECT_EQ(with.name, "Masaüstü");
    EXPECT_TRUE(with.favorite);
    EXPECT_TRUE(with.saved_password);
    EXPECT_GT(with.last_connected, 1700000000u);
    // Both calls may see the same clock value, so equal times are allowed.
    EXPECT_LE(with.last_connected, without.last_connected);
    EXPECT_EQ((*computers->list.acquire())->computers(), list.computers());

    const auto stored = vault::load_typed(vault::viewer_entry(411111111));
    // Two layers are checked: the load succeeded, and it found an entry. The next line
    // dereferences both.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->text(), "gizli-parola");
    EXPECT_FALSE(has_password(422222222));
    EXPECT_EQ(shell.events(),
              (std::vector<std::string>{"computers-changed null", "computers-changed null"}));
}

TEST(LibraryRemember, NoPasswordIsStoredForAComputerTheListDidNotKeep) {
    const TempDir dir;
    std::vector<std::string> favourites;
    for (std::uint32_t i = 0; i < 50; ++i) {
        // Times from 4000000000 to 4000000049 lie ahead of the clock, so a computer remembered now
        // is older than these fifty favourites and finds no room in the full list.
        favourites.push_back(entry_json(500000000 + i, 4000000000u + i, true, false));
    }
    velto_test::write_file(
        dir / "computers.json",
        fmt::format(R"({{"version": 1, "computers": [{}]}})", fmt::join(favourites, ",")));
    TestShell shell;
    library::register_computers(shell.handle(), dir.path());

    const logging::Capture capture(*logging::Filter::parse("warn"));
    const auto typed = password("gizli-parola");
    library::remember_computer(shell.handle(), 433333333, host("yeni"), &typed);
    library::remember_computer(shell.handle(), 12345, host("kısa"), &typed);

    EXPECT_FALSE(has_password(433333333));
    EXPECT_FALSE(has_password(12345));
    const auto list = velto_remote::computers::read(dir / "computers.json");
    EXPECT_EQ(list.computers().size(), 50u);
    EXPECT_EQ(list.find(433333333), nullptr);
    const auto lines = capture.lines();
    // Two calls but one warning: the ID outside nine digits is logged, while the computer that
    // found no room is dropped without a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with("WARN velto_remote::library: recent computer not saved: geçersiz ID"))
        << lines[0];
    // The page is notified after both calls, even though neither changed which computers are
    // listed.
    EXPECT_EQ(shell.events().size(), 2u);
}

TEST(LibraryPoisoned, CommandsAnswerInternalErrorAndRememberStaysSilent) {
    const TempDir dir;
    TestShell shell;
    library::register_computers(shell.handle(), dir.path());
    const auto computers = shell.handle().state<library::Computers>();
    // Stored before the mutex is poisoned, so that forget_password has something to delete.
    save_password(444444444);
    poison(computers->list);

    EXPECT_EQ(library::list_computers(*computers).error(), "iç hata");
    // The mutex is taken before the ID is looked at.
    EXPECT_EQ(library::set_nickname(*computers, 5, "x").error(), "iç hata");
    // Unlike set_nickname, this refuses the ID before it reaches the mutex, so the poisoning does
    // not show in its answer.
    EXPECT_EQ(library::set_favorite(*computers, 5, false).error(), "Geçersiz ID.");
    // The secret goes before the list is touched.
    EXPECT_EQ(library::forget_password(*computers, 444444444).error(), "iç hata");
    EXPECT_FALSE(has_password(444444444));

    const auto typed = password("gizli-parola");
    library::remember_computer(shell.handle(), 455555555, host("x"), &typed);
    EXPECT_FALSE(has_password(455555555));
    // Neither registering an empty directory nor the failed remember_computer may create the file.
    EXPECT_FALSE(fs::exists(dir / "computers.json"));
    EXPECT_TRUE(shell.events().empty());
}

TEST(LibraryItems, CarryTheShownIdAndNullForNoNickname) {
    // Favourite, nickname and password flag are left at their defaults, which must appear as
    // false, null and false rather than be left out.
    const nlohmann::json item =
        library::item({.id = 123456789, .name = "Ev", .os = "Linux", .last_connected = 42});
    EXPECT_EQ(item, nlohmann::json({{"id", 123456789},
                                    {"display", "123 456 789"},
                                    {"name", "Ev"},
                                    {"os", "Linux"},
                                    {"lastConnected", 42},
                                    {"favorite", false},
                                    {"nickname", nullptr},
                                    {"savedPassword", false}}));
}

}  // namespace
