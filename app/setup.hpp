// The set-up step: run once by the shell on the main thread, after the window
// exists and before any page command is served. It registers the shared
// states the commands need besides AppState and starts the account refresher.
//
// Its one fatal failure is a per-user data directory that cannot be resolved:
// the error text then stops the program (status 101) before any command runs.
// It creates no directory and writes no file; the first writer that needs the
// data directory creates it.
#pragma once

#include <expected>
#include <string>

#include "shell/handle.hpp"

namespace velto_remote {

std::expected<void, std::string> setup(const shell::ShellHandle& shell);

}  // namespace velto_remote
