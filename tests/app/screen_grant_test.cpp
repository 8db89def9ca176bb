// The remembered screen grant in a temporary data directory: kept private and whole, read back,
// and no grant from a file that holds no token.
#include "app/screen_grant.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using velto_remote::load_screen_grant;
using velto_remote::save_screen_grant;
using velto_remote::SCREEN_GRANT_FILE;

// Each test works in a fresh directory: it saves a grant or writes the file by hand, then checks
// what load_screen_grant makes of it. write() goes around save_screen_grant, so a test can plant
// bytes that a save might refuse. TearDown removes the whole tree, nested directories and links
// included.
class ScreenGrantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string path = (fs::temp_directory_path() / "velto-grant.XXXXXX").string();
        // mkdtemp overwrites the six X characters in path itself, so dir_ can take the name only
        // afterwards.
        ASSERT_NE(::mkdtemp(path.data()), nullptr);
        dir_ = path;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void write(const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next load.
        std::ofstream(dir_ / SCREEN_GRANT_FILE, std::ios::binary) << bytes;
    }

    fs::path dir_;
};

TEST_F(ScreenGrantTest, AKeptTokenIsPrivateAndReadBack) {
    // Nothing has made this subdirectory yet, so the save has to create it.
    const auto nested = dir_ / "velto";
    ASSERT_TRUE(save_screen_grant(nested, "b3bda31b-7d0c-4a7c-9f1e-0e2f4c5d6a7b").has_value());

    EXPECT_EQ(load_screen_grant(nested), "b3bda31b-7d0c-4a7c-9f1e-0e2f4c5d6a7b");
    struct stat info {};
    ASSERT_EQ(::stat((nested / SCREEN_GRANT_FILE).c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_FALSE(fs::exists(nested / (std::string(SCREEN_GRANT_FILE) + ".tmp")));
}

TEST_F(ScreenGrantTest, ANewTokenReplacesTheOldOne) {
    ASSERT_TRUE(save_screen_grant(dir_, "first").has_value());
    // A leftover temporary file, even a link to elsewhere, is replaced, never written through.
    const auto elsewhere = dir_ / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    fs::create_symlink(elsewhere, dir_ / (std::string(SCREEN_GRANT_FILE) + ".tmp"));

    ASSERT_TRUE(save_screen_grant(dir_, "second").has_value());

    EXPECT_EQ(load_screen_grant(dir_), "second");
    std::ifstream kept(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "untouched");
}

TEST_F(ScreenGrantTest, NoGrantFromAFileWithoutAToken) {
    EXPECT_EQ(load_screen_grant(dir_), std::nullopt) << "missing";
    const struct {
        const char* what;
        // A std::string with an explicit length keeps all six bytes of the NUL case; a plain C
        // string would end at "to".
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"a line break", "token\n"},
        {"a control character", std::string("to\0ken", 6)},
        {"too long", std::string(1025, 'a')},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        EXPECT_EQ(load_screen_grant(dir_), std::nullopt) << c.what;
    }
    EXPECT_FALSE(save_screen_grant(dir_, "two words").has_value());
}

}  // namespace
