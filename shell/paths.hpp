// The application's per-user data directory: the data home joined with the
// application identifier. The data home is XDG_DATA_HOME when that is an
// absolute path, else ".local/share" under the home directory (HOME, else the
// user database). Nothing is created here; the first writer creates it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/error.hpp"

namespace shell {

// The rule itself, on given values: `xdg_data_home` and `home` are the raw
// environment values (nullptr when unset), `user_home` the user database's
// home directory (nullopt when it has none).
std::expected<std::filesystem::path, ShellError> data_home_from(
    const char* xdg_data_home, const char* home,
    const std::optional<std::filesystem::path>& user_home);

// The data home of this process (reads the environment and the user database).
std::expected<std::filesystem::path, ShellError> data_home();

// data_home() joined with `identifier`.
std::expected<std::filesystem::path, ShellError> data_dir(std::string_view identifier);

}  // namespace shell
