// The start-up sequence of the program, with its stages as values so that the
// program and the test programs run the very same sequence:
//
//   1. install logging (first, so that everything after it can log);
//   2. create the shell builder; register AppState (all slots empty), the
//      set-up step and the command dispatcher;
//   3. build the shell context on a thread of its own with an 8 MiB stack,
//      the main thread only waiting for it;
//   4. hand the main thread to the shell, which creates the window, runs the
//      set-up step and then serves page commands until the window is closed.
//
// Every failure writes its message to standard error and ends the process with
// status 101; the shell does the same for a failing set-up step. Nothing is
// retried, and no command is served after any of them.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/config.hpp"
#include "shell/shell.hpp"

namespace velto_remote {

struct Startup {
    // Installs the process-wide log destination; the error's description on failure.
    std::function<std::expected<void, std::string>()> install_logging;
    // Builds the shell context; runs on the 8 MiB thread and may throw.
    std::function<shell::Context()> build_context;
    shell::SetupStep setup;
    shell::Dispatcher dispatcher;
};

// The program's own stages: logging from the environment, the embedded page
// and its context, velto_remote::setup and velto_remote::dispatch.
Startup program_startup();

// Runs the sequence; returns only by ending the process.
[[noreturn]] void start(Startup stages);

}  // namespace velto_remote
