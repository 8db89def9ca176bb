#include "shell/data_move.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

std::vector<fs::path> move_old_data(const fs::path& from, const fs::path& to) {
    std::vector<fs::path> left;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(from, error))) return left;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(from, error)) entries.push_back(entry.path());
    if (error) return {from};
    fs::create_directories(to, error);
    for (const fs::path& entry : entries) {
        const fs::path target = to / entry.filename();
        // Never replaces what the new directory has; an entry another instance moved meanwhile
        // (ENOENT) is where it belongs.
        if (renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0 &&
            errno != ENOENT) {
            left.push_back(entry);
        }
    }
    if (left.empty()) fs::remove(from, error);
    return left;
}

}  // namespace shell
