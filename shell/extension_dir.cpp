#include "shell/extension_dir.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace shell {
namespace {

namespace fs = std::filesystem;

bool is_under(const fs::path& path, const fs::path& dir) {
    if (dir.empty()) {
        return false;
    }
    const fs::path relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether another user can change what `path` names: its owner, or its write bits for group and
// others. A directory above the extension may be writable by all when it has the sticky bit (as
// /tmp has): others can then add entries but not replace ours.
bool changeable_by_others(const struct stat& info, uid_t uid, bool above) {
    if (info.st_uid != 0 && info.st_uid != uid) {
        return true;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return false;
    }
    return !(above && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0);
}

// The first of `path` and the directories above it that another user can change.
std::optional<fs::path> unsafe_along(const fs::path& path, uid_t uid) {
    bool above = false;
    for (fs::path at = path;; at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || changeable_by_others(info, uid, above)) {
            return at;
        }
        if (at == at.root_path() || at.parent_path() == at) {
            return std::nullopt;
        }
        above = true;
    }
}

// The same for the path as given and for where its links lead.
std::optional<fs::path> unsafe_path(const fs::path& path, uid_t uid) {
    if (auto found = unsafe_along(path, uid)) {
        return found;
    }
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) {
        return path;
    }
    return real == path ? std::nullopt : unsafe_along(real, uid);
}

}  // namespace

const ExtensionLayout& this_build() {
    static const ExtensionLayout layout{
        .build_dir = VELTO_BUILD_DIR,
        .build_extension = VELTO_WEB_EXTENSION_DIR,
        .installed_relative = VELTO_INSTALLED_EXTENSION_RELATIVE,
        .installed_absolute = VELTO_INSTALLED_EXTENSION_DIR,
        .module = VELTO_WEB_EXTENSION_MODULE,
    };
    return layout;
}

fs::path extension_dir_for(const fs::path& program, const ExtensionLayout& layout) {
    if (program.empty()) {
        return layout.installed_absolute;
    }
    const fs::path installed =
        (program.parent_path() / layout.installed_relative).lexically_normal();
    std::error_code error;
    if (!fs::exists(installed, error) && is_under(program, layout.build_dir)) {
        return layout.build_extension;
    }
    return installed;
}

fs::path extension_dir() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return extension_dir_for(error ? fs::path() : program, this_build());
}

std::string_view message(ExtensionProblem problem) {
    switch (problem) {
        case ExtensionProblem::Missing:
            return "is missing";
        case ExtensionProblem::WritableByOthers:
            return "is writable by other users";
    }
    return "is unusable";
}

std::expected<void, ExtensionRefusal> check_extension_dir(const fs::path& dir,
                                                          std::string_view module, uid_t uid) {
    const fs::path absolute = fs::absolute(dir).lexically_normal();
    std::error_code error;
    for (const fs::path& needed : {absolute, absolute / module}) {
        if (!fs::exists(needed, error)) {
            return std::unexpected(ExtensionRefusal{ExtensionProblem::Missing, needed});
        }
    }
    if (auto unsafe = unsafe_path(absolute, uid)) {
        return std::unexpected(ExtensionRefusal{ExtensionProblem::WritableByOthers, *unsafe});
    }
    // Every entry counts, not only the modules WebKit picks by their name: what is there can be
    // renamed by whoever may write it.
    for (fs::directory_iterator it(absolute, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path entry = it->path();
        struct stat info {};
        if (::stat(entry.c_str(), &info) != 0 || changeable_by_others(info, uid, false)) {
            return std::unexpected(ExtensionRefusal{ExtensionProblem::WritableByOthers, entry});
        }
        if (auto unsafe = unsafe_path(entry, uid)) {
            return std::unexpected(ExtensionRefusal{ExtensionProblem::WritableByOthers, *unsafe});
        }
    }
    if (error) {
        return std::unexpected(ExtensionRefusal{ExtensionProblem::Missing, absolute});
    }
    return {};
}

}  // namespace shell
