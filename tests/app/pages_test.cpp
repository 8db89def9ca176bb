// The embedded page files: stored compressed, served decoded by path, with
// the policy hash sources of the scripts the window layer injects.
#include "app/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/account/domain.hpp"
#include "shell/policy.hpp"
#include "shell/scripts.hpp"

namespace {

using velto_remote::PageFiles;

// Works in place from left to right. `name` must not be empty: an empty one is found at every
// position, so the loop would not end.
void replace_all(std::string& text, std::string_view name, std::string_view value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        // Continuing behind the inserted text keeps a value that itself contains `name` from being
        // replaced again without end.
        at += value.size();
    }
}

// The source file as the build embeds it: with the relay and account domain of the build.
std::vector<std::uint8_t> source(const std::string& name) {
    // A file that cannot be opened reads as empty text, so it shows up as a mismatch with the
    // decoded page.
    std::ifstream in(std::string(VELTO_APP_UI_DIR) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    replace_all(text, "@VELTO_RELAY@", VELTO_PAGE_DEFAULT_RELAY);
    replace_all(text, "@VELTO_ACCOUNT_DOMAIN@", velto_remote::account::ACCOUNT_DOMAIN);
    return {text.begin(), text.end()};
}

TEST(Pages, EachFileDecodesToItsSource) {
    const PageFiles pages(velto_remote::embedded_page_files());
    for (const char* name : {"index.html", "app.js", "account.js", "style.css"}) {
        const auto plain = pages.get(std::string("/") + name);
        ASSERT_TRUE(plain) << name;
        EXPECT_EQ(*plain, source(name)) << name;
        const std::string text(plain->begin(), plain->end());
        // The comparison above cannot see a placeholder that both the build and source() leave
        // alone; this search finds one that has no replacement yet.
        EXPECT_EQ(text.find("@VELTO_"), std::string::npos) << name << " keeps a setting unfilled";
        EXPECT_LT(pages.table().files.at(std::string("/") + name).size(), plain->size())
            << name << " is not stored compressed";
    }
    std::vector<std::string> paths;
    pages.for_each([&](std::string_view path, const std::vector<std::uint8_t>& bytes) {
        paths.emplace_back(path);
        EXPECT_FALSE(bytes.empty());
    });
    // The order counts as well: for_each has to visit the paths sorted. A page added to the build
    // must be listed here too.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/account.js", "/app.js", "/index.html", "/style.css"}));
}

TEST(Pages, OtherPathsYieldNothing) {
    const PageFiles pages(velto_remote::embedded_page_files());
    // Lookup is by the exact path: "/" does not stand for the index page, the leading slash is
    // required, and "..", a trailing slash or a source directory is not normalised away.
    for (const char* path :
         {"/", "index.html", "/index.htm", "/app.js/", "/../app.js", "/ui/app.js"}) {
        EXPECT_FALSE(pages.get(path)) << path;
    }
}

TEST(Pages, PolicyHashesAreThoseOfTheInjectedScripts) {
    const PageFiles pages(velto_remote::embedded_page_files());
    const std::vector<std::string> expected = {shell::hash_source(shell::bridge_script()),
                                               shell::hash_source(shell::page_api_script())};
    // The answer does not depend on the page: even a path without a file gets the two hashes, the
    // bridge script's first.
    for (const char* path : {"/index.html", "/app.js", "/nowhere"}) {
        std::vector<std::string> sources;
        for (const shell::PolicyHash& hash : pages.policy_hashes(path)) {
            EXPECT_EQ(hash.kind, shell::PolicyHash::Kind::Script);
            EXPECT_EQ(hash.source.size(), 53u);
            sources.push_back(hash.source);
        }
        EXPECT_EQ(sources, expected) << path;
    }
    // The only entry is empty, so the hashes seen above come from the injected scripts and not
    // from the page.
    const auto& page_hashes = pages.table().page_hashes;
    ASSERT_EQ(page_hashes.size(), 1u);
    EXPECT_TRUE(page_hashes.at("/index.html").empty());
}

TEST(Pages, BrokenStreamsDecodeToNothing) {
    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(velto_remote::brotli_decode(garbage));
    const PageFiles pages(velto_remote::embedded_page_files());
    // Half of a valid stream starts out decodable, so the decoder has to notice the missing end
    // instead of returning the part it got.
    auto stored = pages.table().files.at("/index.html");
    EXPECT_FALSE(velto_remote::brotli_decode(stored.first(stored.size() / 2))) << "truncated";
}

}  // namespace
