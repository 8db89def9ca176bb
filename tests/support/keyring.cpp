/*
 * Runs a private D-Bus session bus, and on it a gnome-keyring, as child processes in a temporary
 * directory, and runs programs to completion with captured output. Children start through spawn(),
 * which wires pipes to their descriptors, and a Daemon then owns the process id and ends the
 * process. The bus must have reported its address before the keyring can start, and teardown goes
 * the other way: keyring, bus, directory. Constructors report trouble through failure_ and leave
 * the remaining steps undone.
 */
#include "tests/support/keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

// POSIX leaves this declaration to the program; merged_environment() walks the array up to its
// null entry.
extern char** environ;

namespace velto_test {

namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe, -1 standing for an end that is closed or was never opened. Each end
// can be closed early, because a reader sees the end of the stream only when no process holds the
// write end any more.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of children, except for the copies spawn()
        // makes on purpose.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        // The end is set to -1 as it is closed, so the destructor cannot close the same number
        // again after it has been given to another file.
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void close_write() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

// This process's environment with the entries of extra put in place of those of the same name.
// Each extra entry must have the form NAME=value.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    const auto replaced = [&](const char* entry) {
        for (const auto& e : extra) {
            const auto eq = e.find('=');
            // The comparison includes the equals sign: "HOME=/tmp/h" compares five characters, so
            // it replaces HOME but leaves HOMEPAGE alone.
            if (std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    for (char** at = environ; *at != nullptr; ++at) {
        if (!replaced(*at)) out.emplace_back(*at);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The result points into texts, which must stay alive and unchanged while it is used; the closing
// null is what the exec family expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv`; `stdin_fd`, `stdout_fd` and `extra_fd` (as descriptor 3) when not -1.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, int stdin_fd,
            int stdout_fd, int extra_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) {
        // Standard error joins standard output. Descriptors made by dup2 lack the close-on-exec
        // flag, so they survive into the program while the originals close.
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 2);
    }
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    auto args = pointers(argv);
    auto env = pointers(environment);
    pid_t pid = -1;
    // Looks the program up in PATH. Failure comes back as a nonzero error number, and callers get
    // -1 as the process id.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads one line from `fd`, waiting at most `patience`.
std::string read_line(int fd, std::chrono::milliseconds patience) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (line.find('\n') == std::string::npos) {
        // The time left is worked out anew each round, so a line arriving in pieces cannot stretch
        // the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Anything read past the newline is dropped. After a timeout or the end of the stream the text
    // so far is returned, possibly empty.
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

std::filesystem::path make_temp_dir(const char* pattern) {
    std::string path = (std::filesystem::temp_directory_path() / pattern).string();
    // mkdtemp replaces the X characters in path itself, so path then names the new directory; an
    // empty path means failure.
    if (::mkdtemp(path.data()) == nullptr) return {};
    return path;
}

}  // namespace

Daemon::Daemon(Daemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first; overwriting its id would leave it running with
        // no owner.
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Daemon::~Daemon() {
    stop();
}

// Asks with SIGTERM, polls for up to five seconds, then uses SIGKILL, which cannot be ignored.
// Each way out reaps the child, so no zombie stays, and clearing pid_ first makes a second call do
// nothing.
void Daemon::stop() {
    if (pid_ <= 0) return;
    const pid_t pid = std::exchange(pid_, -1);
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

PrivateBus::PrivateBus() : dir_(make_temp_dir("velto-bus.XXXXXX")) {
    if (dir_.empty()) {
        failure_ = "no temporary directory";
        return;
    }
    // A session bus that starts no services on demand: the system's session configuration
    // would start a gnome-keyring the first time anyone asks for the Secret Service.
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir_ / "bus").string()
                          << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    Pipe address;
    // With --nofork the spawned process is the daemon itself, so stop() signals the right one. The
    // address arrives on descriptor 3, apart from the daemon's other output.
    daemon_ = Daemon(spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                            "--nopidfile", "--print-address=3"},
                           merged_environment({}), -1, -1, address.write));
    // With our copy closed, a daemon that dies early ends the stream at once instead of costing
    // the full 20 seconds.
    address.close_write();
    if (daemon_.pid() <= 0) {
        failure_ = "dbus-daemon did not start";
        return;
    }
    address_ = read_line(address.read, 20s);
    if (address_.empty()) failure_ = "dbus-daemon printed no address";
}

PrivateBus::~PrivateBus() {
    // The bus goes before the directory that holds its socket and configuration.
    daemon_.stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::vector<std::string> PrivateBus::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"DBUS_SESSION_BUS_ADDRESS=" + address_};
    all.insert(all.end(), extra.begin(), extra.end());
    return merged_environment(all);
}

void PrivateBus::use_for_process() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateKeyring::PrivateKeyring() {
    // Without a bus there is nothing to attach to; the failure text set by the bus stays as it is.
    if (address().empty()) return;
    const auto home = dir() / "home";
    const auto run = dir() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    ::chmod(home.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    const auto env = environment({"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string()});

    Pipe password;
    // If the log cannot be opened, -1 makes spawn() leave the keyring's output where ours goes.
    const int log = ::open((dir() / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    keyring_ =
        Daemon(spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     env, password.read, log));
    if (log >= 0) ::close(log);
    password.close_read();
    if (keyring_.pid() <= 0) {
        failure_ = "gnome-keyring-daemon did not start";
        return;
    }
    // The unlock password, without a newline.
    constexpr std::string_view kPassword = "velto-test";
    if (::write(password.write, kPassword.data(), kPassword.size()) !=
        static_cast<ssize_t>(kPassword.size())) {
        failure_ = "the keyring took no password";
        return;
    }
    // No newline was sent, so closing the pipe is what marks the end of the password.
    password.close_write();
    // A started process does not yet own its bus name; gdbus waits up to 20 seconds for the name
    // and exits with 0 once it is there.
    const auto waited = run_program(
        {"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.secrets"}, env);
    ready_ = waited.status == 0;
    if (!ready_) failure_ = "the keyring did not answer: " + waited.output;
}

PrivateKeyring::~PrivateKeyring() {
    // Stopped here, while its bus and directory still exist.
    keyring_.stop();
}

std::vector<std::string> current_environment() {
    return merged_environment({});
}

RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::string& input) {
    Pipe in;
    Pipe out;
    Daemon child(spawn(argv, environment, in.read, out.write));
    in.close_read();
    // If this copy stayed open, the read loop below would never see the end of the output.
    out.close_write();
    RunResult result;
    if (child.pid() <= 0) return result;
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = ::write(in.write, input.data() + sent, input.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    in.close_write();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Taken out of the Daemon so that the program is waited for until it ends by itself, however
    // long that takes.
    const pid_t pid = child.release();
    // A program ended by a signal has no exit code, so status keeps its initial value.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace velto_test
