// Start-up as the application does it, in a child process: which events reach
// standard output for a given environment, colour, the one-installation rule,
// and whole lines under concurrent logging.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// status is the raw value from waitpid(). The initial -1 does not read as a normal exit, so a
// probe that never started fails exited_with().
struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

enum class Stdout { Pipe, Terminal };

// Runs the probe with exactly the given environment entries; its standard output is a pipe or a
// pseudo-terminal (whose output the test reads from the terminal's other side).
ProbeRun run_probe(const std::string& mode, const std::vector<std::string>& env,
                   Stdout stdout_kind = Stdout::Pipe) {
    // In both kinds index 0 is the end read here and index 1 the child's: openpty() fills in the
    // master first and the terminal side second, matching the order of pipe().
    int out_pipe[2];
    int err_pipe[2];
    if (stdout_kind == Stdout::Terminal) {
        EXPECT_EQ(openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, nullptr), 0);
    } else {
        EXPECT_EQ(pipe(out_pipe), 0);
    }
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

    std::string program = LOGGING_PROBE;
    std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), nullptr};
    // posix_spawn() wants pointers to mutable strings. They point into this copy, which must
    // neither change nor go away before the call. The list replaces the inherited environment, so
    // a VELTO_LOG or NO_COLOR set for the test run does not reach the probe.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& entry : env_copy) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends before reading. While it held them, end
    // of file would not arrive and the poll without a timeout would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProbeRun run;
    EXPECT_EQ(spawned, 0) << "cannot start " << program;
    // Both streams are drained together, because a child blocked on one full pipe would never
    // finish the other.
    std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&run.out, &run.err};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds.data(), fds.size(), -1) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll() ignores a negative descriptor and reports no events for it, so a finished
            // stream keeps its slot and the indices still match sinks. A hang-up without data also
            // sets revents and leads to the read below.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // A pipe ends with 0, but on Linux the master side of a terminal fails with EIO once
            // the other side is closed, so an error counts as the end too.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // Waiting comes after the reading, since a child blocked on a full pipe could not exit.
    // Without a child, pid would still be -1, which means any child to waitpid().
    if (spawned == 0) {
        waitpid(pid, &run.status, 0);
    }
    return run;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The exit code has a meaning only after a normal exit, so death by a signal matches no code.
bool exited_with(const ProbeRun& run, int code) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// The probe's grid of targets; levels are numbered 1 (error) to 5 (trace).
const std::vector<std::string> kTargets = {"velto_remote",      "peer",         "peer::host",
                                           "peer::host::input", "peer::viewer", "peerx"};
const std::map<std::string, int> kLevelNumbers = {
    {"ERROR", 1}, {"WARN", 2}, {"INFO", 3}, {"DEBUG", 4}, {"TRACE", 5}};

struct FilterCase {
    const char* name;
    // nullopt leaves the variable out of the environment, which differs from setting it to an
    // empty string.
    std::optional<std::string> velto_log;
    // Most verbose level written for each of kTargets, 0 for none.
    std::array<int, 6> written;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterFromEnvironment : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromEnvironment, WritesExactlyTheAdmittedEvents) {
    const auto& param = GetParam();
    std::vector<std::string> env = {"NO_COLOR=1"};
    if (param.velto_log) {
        env.push_back("VELTO_LOG=" + *param.velto_log);
    }
    const ProbeRun run = run_probe("events", env);
    ASSERT_TRUE(exited_with(run, 0)) << run.err;

    std::set<std::pair<std::string, int>> expected;
    for (std::size_t t = 0; t < kTargets.size(); ++t) {
        // Levels are cumulative: a 3 for peer::host expects its error, warn and info events, and a
        // 0 adds nothing.
        for (int level = 1; level <= param.written[t]; ++level) {
            expected.insert({kTargets[t], level});
        }
    }
    // Levels are padded to five columns, so WARN and INFO carry one extra space, which is stripped
    // before the lookup.
    const std::regex line_format(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( ?[A-Z]+) (\S+): event (\S+) n=1$)");
    std::set<std::pair<std::string, int>> written;
    for (const auto& line : split_lines(run.out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_format)) << line;
        // The probe repeats the target in its message, so a line put together from two events
        // would show here.
        EXPECT_EQ(m[2].str(), m[3].str()) << line;
        std::string level = m[1].str();
        level.erase(0, level.find_first_not_of(' '));
        ASSERT_TRUE(kLevelNumbers.contains(level)) << line;
        // insert() reports a pair that is already present, which catches an event written twice;
        // comparing the sets alone would hide it.
        EXPECT_TRUE(written.insert({m[2].str(), kLevelNumbers.at(level)}).second) << line;
    }
    EXPECT_EQ(written, expected);
}

// "warn,bogus" gives 2 whether or not the list is discarded; "debug,bogus" settles it by giving 2
// and not 4. "peer::host=off" also silences peer::host::input, which lies below it.
INSTANTIATE_TEST_SUITE_P(
    Logging, FilterFromEnvironment,
    testing::Values(FilterCase{"Absent", std::nullopt, {2, 2, 2, 2, 2, 2}},
                    FilterCase{"Empty", "", {2, 2, 2, 2, 2, 2}},
                    FilterCase{"Debug", "debug", {4, 4, 4, 4, 4, 4}},
                    FilterCase{"OneTargetOnly", "peer::host=info", {0, 0, 3, 3, 0, 0}},
                    FilterCase{"InvalidDirectiveBesideWarn", "warn,bogus", {2, 2, 2, 2, 2, 2}},
                    FilterCase{
                        "InvalidDirectiveDiscardsWholeList", "debug,bogus", {2, 2, 2, 2, 2, 2}},
                    FilterCase{"InvalidUtf8", "debug\xff", {2, 2, 2, 2, 2, 2}},
                    FilterCase{"PrefixOnPathBoundaries", "peer=debug", {0, 4, 4, 4, 4, 0}},
                    FilterCase{"MostSpecificWins",
                               "info,peer::host=trace,peer::host::input=error",
                               {3, 3, 5, 1, 3, 3}},
                    FilterCase{"OffForOneTarget", "peer::host=off,Debug", {4, 4, 0, 0, 4, 4}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

struct ColourCase {
    const char* name;
    std::optional<std::string> no_color;
    Stdout stdout_kind;
    bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class ColourFromEnvironment : public testing::TestWithParam<ColourCase> {};

// A journal or a file (standard output not a terminal) never gets escape codes.
TEST_P(ColourFromEnvironment, ColoursOnATerminalUnlessNoColorIsNonEmpty) {
    std::vector<std::string> env;
    if (GetParam().no_color) {
        env.push_back("NO_COLOR=" + *GetParam().no_color);
    }
    // VELTO_LOG is left unset, so the default of warn applies and the grid yields 12 lines, two
    // for each of six targets.
    const ProbeRun run = run_probe("events", env, GetParam().stdout_kind);
    ASSERT_TRUE(exited_with(run, 0)) << run.err;
    // Without this, the cases that expect no colour would also pass on empty output.
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, GetParam().coloured) << run.out;
}

// "0" disables colour just as "1" does: the value is not interpreted, only checked for being
// non-empty.
INSTANTIATE_TEST_SUITE_P(
    Logging, ColourFromEnvironment,
    testing::Values(ColourCase{"Unset", std::nullopt, Stdout::Terminal, true},
                    ColourCase{"Empty", "", Stdout::Terminal, true},
                    ColourCase{"One", "1", Stdout::Terminal, false},
                    ColourCase{"Zero", "0", Stdout::Terminal, false},
                    ColourCase{"UnsetNotATerminal", std::nullopt, Stdout::Pipe, false},
                    ColourCase{"EmptyNotATerminal", "", Stdout::Pipe, false}),
    [](const testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

TEST(LoggingStartup, SecondInstallationFailsWithTheStartupMessage) {
    const ProbeRun run = run_probe("twice", {"NO_COLOR=1"});
    EXPECT_TRUE(exited_with(run, 101));
    // Comparing the whole stream also shows that the first installation reports nothing.
    EXPECT_EQ(run.err,
              "Unable to install global subscriber: a global log destination has already been "
              "installed\n");
    // The first destination keeps working.
    EXPECT_NE(run.out.find(" WARN velto_remote: first installation"), std::string::npos);
}

TEST(LoggingStartup, ConcurrentEventsStayWholeLines) {
    const ProbeRun run = run_probe("threads", {"NO_COLOR=1"});
    ASSERT_TRUE(exited_with(run, 0)) << run.err;
    const auto lines = split_lines(run.out);
    // Eight threads with 250 events each make 2000 lines of about 4 KB, far more than a pipe
    // holds, so the writers keep running into a full pipe.
    ASSERT_EQ(lines.size(), 8u * 250u);
    std::array<int, 8> per_thread{};
    const std::string head = " WARN peer::host: ";
    for (const auto& line : lines) {
        const auto start = line.find(head);
        // The time takes 27 characters and a separating space follows, so the padded level starts
        // at 28. Text from another line in front would move it.
        ASSERT_EQ(start, 28u) << line.substr(0, 80);
        const std::string_view rest = std::string_view(line).substr(start + head.size());
        // The exact length also guarantees a one-digit thread number, so the last character alone
        // identifies the thread.
        ASSERT_EQ(rest.size(), 4000u + std::string_view(" thread=0").size());
        const int thread = rest.back() - '0';
        ASSERT_TRUE(thread >= 0 && thread < 8);
        // Each thread fills its body with its own letter, 'd' for thread 3, so a fragment from
        // another thread breaks the comparison.
        EXPECT_EQ(rest.substr(0, 4000), std::string(4000, static_cast<char>('a' + thread)));
        EXPECT_EQ(rest.substr(4000, 8), " thread=");
        ++per_thread[thread];
    }
    // The total could still be right if one thread's line were lost and another's doubled; the
    // separate counts rule that out.
    for (const int count : per_thread) {
        EXPECT_EQ(count, 250);
    }
}

}  // namespace
