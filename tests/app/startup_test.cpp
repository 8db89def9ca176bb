// Start-up failures of the program: each writes its message to standard error
// and ends the process with status 101 before any page command is served.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/error.hpp"
#include "tests/app/page_harness.hpp"

namespace {

using velto_test::ChildProcess;
using velto_test::PageHarness;

// A user id that the user database does not know.
constexpr uid_t kStranger = 54321;

// Runs `program` as kStranger with nothing in its environment but the display
// (no HOME, no XDG_DATA_HOME), as setpriv and env do it.
std::vector<std::string> as_stranger(const std::string& program) {
    const char* display = std::getenv("DISPLAY");
    const std::string id = std::to_string(kStranger);
    return {"--reuid=" + id,
            "--regid=" + id,
            "--clear-groups",
            "env",
            "-i",
            std::string("DISPLAY=") + (display ? display : ""),
            "NO_AT_BRIDGE=1",
            program};
}

TEST(Startup, EachFailureStopsWithItsMessageAndStatus101BeforeAnyCommand) {
    ASSERT_EQ(getpwuid(kStranger), nullptr) << "uid " << kStranger << " has a passwd entry here";
    const std::string no_home(shell::message(shell::ShellError::NoDataHome));
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"logging already installed",
         VELTO_PAGE_HARNESS_APP,
         {"fail-logging"},
         "Unable to install global subscriber: a global log destination has already been "
         "installed\n"},
        {"the context throws",
         VELTO_PAGE_HARNESS_APP,
         {"fail-context"},
         "the application context panicked during creation:\ncontext refused for the test\n"},
        {"no data home (harness)", "/usr/bin/setpriv", as_stranger(VELTO_PAGE_HARNESS_APP),
         no_home},
        {"no data home (program)", "/usr/bin/setpriv", as_stranger(VELTO_PROGRAM), no_home},
        {"no display",
         "/usr/bin/env",
         {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VELTO_PAGE_HARNESS_APP},
         "velto Remote failed to start: " +
             std::string(shell::message(shell::ShellError::DisplayUnavailable)) + "\n"},
    };
    for (const Case& c : cases) {
        ChildProcess program(c.program, c.args);
        EXPECT_EQ(program.wait_exit(), 101) << c.what << "\n" << program.errors();
        program.wait_line([](const std::string&) { return false; });  // all output read
        EXPECT_NE(program.errors().find(c.message), std::string::npos) << c.what << "\n"
                                                                       << program.errors();
        for (const std::string& line : program.lines()) {
            EXPECT_FALSE(line.starts_with("SERVED ")) << c.what << ": " << line;
        }
    }
}

}  // namespace
