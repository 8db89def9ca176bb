// Private D-Bus session buses for tests of the secret store: one with a gnome-keyring of its
// own (a clean, unlocked store that no other test touches), or one with no Secret Service at all
// (the store is unreachable).
//
// Each object starts its daemons in a temporary directory when it is built and stops them by
// PID when it is destroyed. GLib connects to the session bus once per process, so a test that
// wants its code to use one of these buses sets DBUS_SESSION_BUS_ADDRESS before anything in the
// process has talked to D-Bus: use_for_process() does so from a GoogleTest environment, or the
// address goes into the environment of a child process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velto_test {

// A started helper process, stopped (TERM, then KILL) and reaped when destroyed.
class Daemon {
  public:
    Daemon() = default;
    explicit Daemon(pid_t pid) : pid_(pid) {}
    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&& other) noexcept;
    ~Daemon();

    pid_t pid() const { return pid_; }
    void stop();
    // Gives up the process without stopping it; the caller reaps it.
    pid_t release() { return std::exchange(pid_, -1); }

  private:
    pid_t pid_ = -1;
};

// A dbus-daemon for one session bus, nobody else on it; it starts no service on demand.
class PrivateBus {
  public:
    PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus();

    // Empty when the daemon did not start (the reason is in failure()).
    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& dir() const { return dir_; }

    // The process's environment with DBUS_SESSION_BUS_ADDRESS set to this bus, plus `extra`
    // ("NAME=value" entries that replace what the environment has).
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

    // Makes this bus the process's session bus; call before anything uses D-Bus.
    void use_for_process() const;

  protected:
    std::string failure_;

  private:
    std::filesystem::path dir_;
    std::string address_;
    Daemon daemon_;
};

// A private bus with an unlocked gnome-keyring on it (its own HOME, so its own collections).
class PrivateKeyring : public PrivateBus {
  public:
    PrivateKeyring();
    ~PrivateKeyring();

    // True once the keyring answers on the bus.
    bool ready() const { return ready_; }

  private:
    Daemon keyring_;
    bool ready_ = false;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Runs `argv` with `environment` and `input` on its standard input; its exit status (-1 when it
// could not start or was killed) and what it wrote to standard output and error.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::string& input = {});

}  // namespace velto_test
