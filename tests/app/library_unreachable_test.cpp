// The computer list when the secret store cannot be reached: this process's
// session bus has no Secret Service. Commands that must delete a saved
// password fail with the store's text and leave the list as it was; a
// connection is still remembered, only without its password.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/library.hpp"
#include "logging/log.hpp"
#include "shell/core.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/bus_environment.hpp"

namespace {

namespace library = velto_remote::library;
using velto_remote::computers::Computer;

// Kept only for its initializer, which registers the private bus before main runs.
[[maybe_unused]] const auto& bus = velto_test::add_bus_environment<velto_test::PrivateBus>();

proto::messages::HostInfo host(std::string name, std::string os = "") {
    proto::messages::HostInfo info;
    info.name = std::move(name);
    info.os = std::move(os);
    return info;
}

// Compared in full, including the wording that comes from the libraries below, so a change of
// their text breaks these tests. It is a std::string so that it can also be appended to the
// expected log line.
const std::string kUnreachable =
    "Anahtar zincirine ulaşılamadı: Couldn't access platform secure storage: The name "
    "org.freedesktop.secrets was not provided by any .service files";

TEST(LibraryWithoutSecretStore, DeletingCommandsFailAndChangeNothing) {
    const velto_test::TempDir dir;
    // A favourite with a saved password, so that unmarking, forgetting and removing it each have a
    // secret to delete first.
    const Computer saved{.id = 123456789, .favorite = true, .saved_password = true};
    // Written through the store itself, so the file already has the form that a later save would
    // give it.
    velto_remote::computers::Store seed(dir / "computers.json", {saved});
    ASSERT_TRUE(seed.save());
    // Taken before registration, so the comparison below also shows that reading at start-up did
    // not rewrite the file.
    const std::string before = velto_test::read_file(dir / "computers.json");

    const auto shell = shell::ShellHandle(std::make_shared<shell::detail::Core>());
    library::register_computers(shell, dir.path());
    // The reference relies on the shell to keep the state alive until the test ends.
    auto& computers = *shell.state<library::Computers>();

    EXPECT_EQ(library::set_favorite(computers, 123456789, false).error(), kUnreachable);
    EXPECT_EQ(library::forget_password(computers, 123456789).error(), kUnreachable);
    EXPECT_EQ(library::remove_computer(computers, 123456789).error(), kUnreachable);
    // Memory and disk are checked separately: a command that changed the list and then failed
    // before saving would show only here.
    EXPECT_EQ((*computers.list.acquire())->computers(), std::vector<Computer>{saved});
    EXPECT_EQ(velto_test::read_file(dir / "computers.json"), before);

    // Marking a favourite and naming it need no secret.
    EXPECT_TRUE(library::set_favorite(computers, 123456789, true));
    EXPECT_TRUE(library::set_nickname(computers, 123456789, "Ev"));
}

TEST(LibraryWithoutSecretStore, RememberRecordsTheComputerWithoutItsPassword) {
    const velto_test::TempDir dir;
    auto core = std::make_shared<shell::detail::Core>();
    std::vector<std::string> events;
    core->set_event_sink([&](std::vector<shell::detail::PageEvent>& batch) {
        for (const auto& event : batch) events.push_back(event.name);
    });
    const shell::ShellHandle shell(core);
    library::register_computers(shell, dir.path());

    // The capture has to exist before the call whose warning it is to collect.
    const logging::Capture capture(*logging::Filter::parse("warn"));
    const auto typed = *session::secret::Password::create("gizli-parola");
    library::remember_computer(shell, 123456789, host("Ev", "Linux"), &typed);
    // Runs what is ready on the main context without blocking, so that the sink has been called
    // before the events are compared.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    const auto list = velto_remote::computers::read(dir / "computers.json");
    ASSERT_EQ(list.computers().size(), 1u);
    EXPECT_FALSE(list.computers()[0].saved_password);
    // A typed password marks a computer as favourite only if it was stored, so this one stays
    // unmarked.
    EXPECT_FALSE(list.computers()[0].favorite);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].ends_with(
        "WARN velto_remote::library: password not remembered: " + kUnreachable))
        << capture.lines()[0];
    // The computer itself was recorded, so the page still gets its one notice.
    EXPECT_EQ(events, std::vector<std::string>{"computers-changed"});
}

}  // namespace
