// A program a test starts and talks to: its own temporary XDG data and cache homes, standard
// input fed line by line, standard output collected as lines and standard error as text by two
// reader threads, and its exit status. Owns the process (killed if still running when
// destroyed), its pipes, its reader threads and its temporary directory. States: running, then
// ended (its output closed or its status collected).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

// How long to wait for something a started program should do. Generous: WebKit's first start
// on a loaded machine is slow; only a failing test waits this long.
inline constexpr std::chrono::seconds kPatience{60};

// A program started with its own temporary XDG data and cache homes (unless
// `extra_env` names them; its entries replace inherited ones of the same name).
// Its standard input is a pipe that write_line() feeds.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, std::vector<std::string> args,
                 std::vector<std::string> extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }

    // The first standard-output line that `match` accepts, waiting for it
    // until the process has closed its output or patience runs out.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match);
    // Writes one line (a newline is added) to the program's standard input;
    // false once that is closed or the program stopped reading.
    bool write_line(const std::string& line);
    // Closes the program's standard input (end of file for it).
    void close_input();

    // Every standard-output line so far.
    std::vector<std::string> lines();
    // The standard-output lines from index `first` on, waiting until there is one, both output
    // streams are closed or `until` has passed (then possibly none).
    std::vector<std::string> lines_from(std::size_t first,
                                        std::chrono::steady_clock::time_point until);
    // True while the program has not ended and its output is open.
    bool running();
    // Standard error so far.
    std::string errors();

    // Waits for the process to end and for what it wrote to be read; its exit status, or -1
    // when a signal ended it.
    int wait_exit();

  private:
    void read_lines(int fd, bool is_error);

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::mutex input_mutex_;
    std::optional<int> status_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string errors_;
    int closed_streams_ = 0;
};

}  // namespace velto_test
