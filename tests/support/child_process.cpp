/*
 * Starts a program on three pipes and turns its output into lines and text that the test can wait
 * for. Two reader threads take the pipes' bytes, store them under mutex_ and signal changed_; the
 * waiting calls sleep on that condition until their data is there or closed_streams_ reaches 2.
 * Input goes the other way under its own input_mutex_, so a blocked write does not stop the
 * readers. The exit status can be collected from the system once only, so whichever of running()
 * and wait_exit() gets it stores it in status_.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velto_test {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> extra_env) {
    // A program that stopped reading its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/velto-test-program.XXXXXX";
    dir_ = mkdtemp(pattern);
    // Entries of extra_env replace inherited ones of the same name (getenv finds the first).
    const auto overridden = [&extra_env](const std::string& entry) {
        // The name keeps its "=", so an extra "PATH=/x" replaces an inherited "PATH=/bin" but
        // leaves "PATH_INFO=1" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& extra : extra_env) {
            if (extra.starts_with(name)) return true;
        }
        return false;
    };
    std::vector<std::string> env = extra_env;
    for (const std::string& entry : {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                                     "XDG_CACHE_HOME=" + (dir_ / "cache").string()}) {
        if (!overridden(entry)) env.push_back(entry);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The test's own XDG homes are never passed on, so the program cannot touch the user's
        // real data.
        if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_CACHE_HOME=") &&
            !overridden(entry)) {
            env.push_back(entry);
        }
    }
    // envp and argv point into env, program_copy and args, so those strings must not change or
    // move before posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_copy = program;
    std::vector<char*> argv{program_copy.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipes' original ends out of the program; dup2 clears the flag on its
    // copies at 0, 1 and 2. An inherited copy of in[1] would keep the program from ever seeing end
    // of file.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up the program's ends: with out[1] or err[1] still open here, the
    // readers would never reach end of file and joining them would hang.
    close(in[0]);
    in_ = in[1];
    close(out[1]);
    close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, false); });
    err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, true); });
}

// The order matters: the kill comes before the joins, because a reader stays in read() while the
// program holds its pipe open. A stored status means the process is already reaped and its PID may
// belong to another, so it is not signalled.
ChildProcess::~ChildProcess() {
    close_input();
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::optional<std::string> ChildProcess::wait_line(
    const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Each wake-up scans from the first line again, so a line that came before the call counts,
    // and repeating the call finds the same line. `match` runs with mutex_ held and must not call
    // lines() or errors().
    changed_.wait_for(lock, kPatience, [&] {
        for (const std::string& line : lines_) {
            if (match(line)) {
                found = line;
                return true;
            }
        }
        return closed_streams_ == 2;
    });
    return found;
}

bool ChildProcess::write_line(const std::string& line) {
    const std::lock_guard lock(input_mutex_);
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may take only part of the text, so the loop goes on from `done`.
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

void ChildProcess::close_input() {
    const std::lock_guard lock(input_mutex_);
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

std::vector<std::string> ChildProcess::lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> ChildProcess::lines_from(std::size_t first,
                                                  std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    // A caller passes the number of lines it has already seen: with 3 lines stored, first = 3
    // waits for the fourth.
    changed_.wait_until(lock, until, [&] { return lines_.size() > first || closed_streams_ == 2; });
    if (lines_.size() <= first) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
}

bool ChildProcess::running() {
    {
        const std::lock_guard lock(mutex_);
        if (closed_streams_ == 2) return false;
    }
    if (status_) return false;
    int raw = 0;
    // WNOHANG gives 0 while the program runs; its PID means it has just been reaped.
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
}

std::string ChildProcess::errors() {
    const std::lock_guard lock(mutex_);
    return errors_;
}

int ChildProcess::wait_exit() {
    if (!status_) {
        int raw = 0;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        pid_t done = 0;
        while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (done == 0) {
            ADD_FAILURE() << "the program did not end";
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        // What the program wrote before it ended may still be in its pipes: let the readers
        // take it, so that lines() and errors() after the exit hold everything. Bounded, as a
        // child of the program may still hold the pipes open.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 2s, [this] { return closed_streams_ == 2; });
    }
    return *status_;
}

void ChildProcess::read_lines(int fd, bool is_error) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // A read can stop in mid-line, so the rest waits in `pending`: "ab\ncd" followed by "e\n"
        // gives the lines "ab" and "cde".
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::lock_guard lock(mutex_);
            if (is_error) {
                errors_ += pending.substr(0, end + 1);
            } else {
                lines_.push_back(pending.substr(0, end));
            }
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    close(fd);
    const std::lock_guard lock(mutex_);
    ++closed_streams_;
    changed_.notify_all();
}

}  // namespace velto_test
