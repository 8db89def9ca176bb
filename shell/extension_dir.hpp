// Where the window's web-process extension is loaded from, and whether that
// place is safe. WebKit loads every module of the directory it is given into
// the web process, which runs the page; a directory or file there that another
// user can change would let that user run code with the page and its channels.
//
// A program inside its build tree uses the build tree's own extension
// directory; an installed program uses the private directory its installation
// keeps at a fixed place relative to the program (so a staged or moved prefix
// still finds it), or, when the program's own path cannot be read, the one
// under the install prefix. Nothing here keeps state: every call looks at the
// file system anew.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// Where a build keeps and installs the extension.
struct ExtensionLayout {
    std::filesystem::path build_dir;           // the build tree the program was built in
    std::filesystem::path build_extension;     // the extension directory inside that tree
    std::filesystem::path installed_relative;  // from an installed program's directory
    std::filesystem::path installed_absolute;  // under the install prefix
    std::string module;                        // the extension's file name
};

// The layout of this build.
const ExtensionLayout& this_build();

// The extension directory of the program at `program` (an absolute path with
// links resolved; empty when unknown): the installed directory beside it when
// that exists, else the build tree's when the program lies in that tree, else
// the installed directory beside it (which is then missing).
std::filesystem::path extension_dir_for(const std::filesystem::path& program,
                                        const ExtensionLayout& layout);

// The extension directory of this process (reads /proc/self/exe).
std::filesystem::path extension_dir();

// Why an extension directory is not used.
enum class ExtensionProblem {
    // The directory or the module in it does not exist.
    Missing,
    // The directory, a directory above it (without the sticky bit) or a file
    // in it is writable by group or others, or owned by a user other than
    // root and the one running the program.
    WritableByOthers,
};

struct ExtensionRefusal {
    ExtensionProblem problem = ExtensionProblem::Missing;
    std::filesystem::path path;  // what is missing or writable by others
};

// The fixed text of a problem, e.g. "is writable by other users".
std::string_view message(ExtensionProblem problem);

// Whether `dir` holds `module` and nothing that decides what the web process
// loads from it can be changed by anyone but `uid` and root.
std::expected<void, ExtensionRefusal> check_extension_dir(const std::filesystem::path& dir,
                                                          std::string_view module, uid_t uid);

}  // namespace shell
