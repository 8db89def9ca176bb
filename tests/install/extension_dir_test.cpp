// Where the window finds its web-process extension (build tree, installed beside the program, or
// under the prefix), and when it refuses a directory: anything that decides what the web process
// loads must be changeable only by the user running the program and root.
#include "shell/extension_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::ExtensionProblem;

// The trees create a file of this name and the check is given the same name, so both sides agree
// on it. The file holds only the text "module", since these tests look at paths, owners and modes
// and load nothing.
constexpr const char* kModule = "libvelto_page_extension.so";

// A private temporary directory (0700, under /tmp's sticky bit), removed with its contents.
class Tree {
  public:
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array rather than a
    // pointer to a literal.
    Tree() {
        char pattern[] = "/tmp/velto-extension-test.XXXXXX";
        root_ = mkdtemp(pattern);
    }
    // Owner permissions come back first, because emptying the root needs write and search access
    // to it. The error_code overloads keep a failed cleanup from throwing out of the destructor.
    ~Tree() {
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    // A copy would share the root, and whichever object died first would delete it under the
    // other.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const fs::path& root() const { return root_; }

    // The chmod makes the mode exact whatever the umask, and applies to the last component only;
    // parents created on the way keep the default mode. On an existing directory just the mode
    // changes, so dir("ext") followed by dir("ext", 0757) reopens the same directory to others.
    fs::path dir(const std::string& name, mode_t mode = 0755) const {
        const fs::path path = root_ / name;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The parent directory must exist already. Calling this again rewrites the file and sets the
    // new mode.
    fs::path file(const std::string& name, mode_t mode = 0644) const {
        const fs::path path = root_ / name;
        std::ofstream(path) << "module";
        ::chmod(path.c_str(), mode);
        return path;
    }

  private:
    fs::path root_;
};

// The path names the entry that caused the refusal, which can be a parent, a link's target
// directory or a neighbouring file rather than the directory checked.
struct Refusal {
    ExtensionProblem problem;
    std::string path;  // relative to the tree's root
};

struct CheckCase {
    const char* name;
    // Builds the tree; returns the directory to check, relative to the root.
    std::function<std::string(const Tree&)> build;
    std::optional<Refusal> refused;  // nullopt: the directory is used
    // Giving a file away with chown takes root, so such a case is passed over for other users.
    bool needs_root = false;
};

// The accepted baseline: 0755 on both entries leaves the group and other write bits (022) clear.
// Most refusal cases start here and spoil one thing.
std::string private_extension(const Tree& tree) {
    tree.dir("ext");
    tree.file(std::string("ext/") + kModule, 0755);
    return "ext";
}

TEST(ExtensionDir, RefusesWhatOtherUsersCouldChange) {
    const CheckCase cases[] = {
        {"a private directory with its module", private_extension, std::nullopt},
        {"the directory writable by others",
         [](const Tree& t) {
             private_extension(t);
             t.dir("ext", 0757);
             return "ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "ext"}},
        {"the directory writable by its group",
         [](const Tree& t) {
             private_extension(t);
             t.dir("ext", 0775);
             return "ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "ext"}},
        {"the module writable by others",
         [](const Tree& t) {
             private_extension(t);
             t.file(std::string("ext/") + kModule, 0757);
             return "ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, std::string("ext/") + kModule}},
        {"another file of the directory writable by its group",
         [](const Tree& t) {
             private_extension(t);
             t.file("ext/notes.txt", 0664);
             return "ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "ext/notes.txt"}},
        {"a directory above writable by others",
         [](const Tree& t) {
             // Without the sticky bit, write access here lets anyone rename or replace ext, even
             // though ext itself is 0755.
             t.dir("shared", 0777);
             t.dir("shared/ext");
             t.file(std::string("shared/ext/") + kModule);
             return "shared/ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "shared"}},
        {"a directory above writable by all with the sticky bit, as /tmp",
         [](const Tree& t) {
             // The sticky bit limits renaming and deleting to an entry's owner, the directory's
             // owner and root, so other users cannot swap ext.
             t.dir("sticky", 01777);
             t.dir("sticky/ext");
             t.file(std::string("sticky/ext/") + kModule);
             return "sticky/ext";
         },
         std::nullopt},
        {"the module a link into a directory others can write",
         [](const Tree& t) {
             t.dir("ext");
             t.dir("drop", 0777);
             t.file("drop/real.so");
             // The link and its directory have acceptable modes; only following the link to its
             // target reveals that real.so can be replaced through drop.
             fs::create_symlink(t.root() / "drop/real.so", t.root() / "ext" / kModule);
             return "ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "drop"}},
        {"the directory reached through a link in a directory others can write",
         [](const Tree& t) {
             private_extension(t);
             t.dir("drop", 0777);
             // The reverse of the previous case: the resolved directory is acceptable, but the
             // link to it can be redirected, so the path as given must be examined too.
             fs::create_directory_symlink(t.root() / "ext", t.root() / "drop/ext");
             return "drop/ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "drop"}},
        {"the directory owned by another user",
         [](const Tree& t) {
             private_extension(t);
             // An owner can change the mode at will, so a foreign owner counts as writable by
             // others even at 0755. This runs as root, so 12345 is never the user being checked
             // for.
             EXPECT_EQ(::chown((t.root() / "ext").c_str(), 12345, 12345), 0);
             return "ext";
         },
         Refusal{ExtensionProblem::WritableByOthers, "ext"}, true},
        {"no module in the directory",
         [](const Tree& t) {
             t.dir("ext");
             return "ext";
         },
         Refusal{ExtensionProblem::Missing, std::string("ext/") + kModule}},
        {"no directory", [](const Tree&) { return "ext"; },
         Refusal{ExtensionProblem::Missing, "ext"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            continue;
        }
        // A new tree for each case keeps one case's modes and links from affecting the next.
        const Tree tree;
        const fs::path dir = tree.root() / c.build(tree);
        const auto checked = shell::check_extension_dir(dir, kModule, geteuid());
        if (!c.refused) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(checked.has_value()) << checked.error().path;
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().problem, c.refused->problem);
        EXPECT_EQ(checked.error().path, tree.root() / c.refused->path);
    }
}

TEST(ExtensionDir, AnInstalledProgramUsesTheDirectoryBesideItAndABuiltOneItsBuildTree) {
    const Tree tree;
    const fs::path build = tree.dir("build");
    // The relative path starts from the program's own directory: stage/usr/bin with
    // ../lib/velto-remote gives stage/usr/lib/velto-remote.
    const shell::ExtensionLayout layout{
        .build_dir = build,
        .build_extension = build / "shell/web-extension",
        .installed_relative = "../lib/velto-remote",
        .installed_absolute = "/usr/lib/velto-remote",
        .module = kModule,
    };
    tree.dir("stage/usr/lib/velto-remote");
    // This directory sets the install inside the build tree apart from the built program:
    // build/stage/bin has an extension beside it, while build/app would need
    // build/lib/velto-remote, which is not created.
    tree.dir("build/stage/lib/velto-remote");
    struct Case {
        const char* name;
        fs::path program;
        fs::path expected;
    };
    // The bare and build2 directories are never created, so their expected paths show that an
    // installed program gets its neighbouring path even when nothing is there. The build2 case
    // also fails if the build directory is matched as a plain string prefix.
    const Case cases[] = {
        {"built, in its build tree", build / "app/velto-remote", layout.build_extension},
        {"installed into a staging prefix", tree.root() / "stage/usr/bin/velto-remote",
         tree.root() / "stage/usr/lib/velto-remote"},
        {"installed without its extension", tree.root() / "bare/bin/velto-remote",
         tree.root() / "bare/lib/velto-remote"},
        {"installed into a prefix inside the build tree", build / "stage/bin/velto-remote",
         build / "stage/lib/velto-remote"},
        {"beside the build tree under a longer name", tree.root() / "build2/app/velto-remote",
         tree.root() / "build2/lib/velto-remote"},
        {"at an unknown path", fs::path(), "/usr/lib/velto-remote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::extension_dir_for(c.program, layout), c.expected);
    }
}

// This uses the real layout and the running test's own location, so the extension must be built
// first, and a build tree with group-writable directories on the way to it fails the second
// expectation.
TEST(ExtensionDir, ThisTestFindsTheBuildTreesExtension) {
    EXPECT_EQ(shell::extension_dir(), shell::this_build().build_extension);
    EXPECT_TRUE(
        shell::check_extension_dir(shell::extension_dir(), shell::this_build().module, geteuid())
            .has_value())
        << "the build tree's extension directory is refused";
}

}  // namespace
