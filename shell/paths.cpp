/*
 * Works out the data directory by trying sources in a fixed order, the first usable one winning.
 * data_home() gathers the inputs and data_home_from() decides on them without touching the system.
 * Failure travels up as NoDataHome.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace shell {
namespace {

std::optional<std::filesystem::path> user_database_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) {
        size = 16384;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* result = nullptr;
    // A return of 0 with a null result means the user has no entry. The entry's strings lie in
    // buffer, so pw_dir is copied into a path before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

}  // namespace

std::expected<std::filesystem::path, ShellError> data_home_from(
    const char* xdg_data_home, const char* home,
    const std::optional<std::filesystem::path>& user_home) {
    // A relative value is passed over: "data" with HOME "/home/u" gives "/home/u/.local/share".
    if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
        return std::filesystem::path(xdg_data_home);
    }
    if (home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".local/share";
    }
    if (user_home) {
        return *user_home / ".local/share";
    }
    return std::unexpected(ShellError::NoDataHome);
}

std::expected<std::filesystem::path, ShellError> data_home() {
    const char* home = std::getenv("HOME");
    // The user database is asked only when HOME is unset or empty.
    return data_home_from(std::getenv("XDG_DATA_HOME"), home,
                          home != nullptr && home[0] != '\0' ? std::nullopt : user_database_home());
}

std::expected<std::filesystem::path, ShellError> data_dir(std::string_view identifier) {
    auto home = data_home();
    if (!home) {
        return std::unexpected(home.error());
    }
    // The identifier must be relative: joining an absolute path would drop the data home.
    return *home / std::filesystem::path(identifier);
}

}  // namespace shell
