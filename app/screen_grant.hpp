// The remembered screen grant: the token with which the desktop portal lets this computer's
// screen be shared again without asking, once the person at it chose "Remember this selection".
//
// It lives in the file "screen-grant" in the per-user data directory, beside the device key, as
// the portal's token and nothing else. It is as sensitive as the grant itself: written to a fresh
// temporary file that nobody but the owner can read from its first byte (mode 0600), synced, and
// renamed over the old one, so a reader sees the old token or the new one, never a part. It is
// never logged. A missing, unreadable or malformed file is no grant (the portal asks again).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velto_remote {

// The file's name in the data directory.
inline constexpr const char* SCREEN_GRANT_FILE = "screen-grant";

// The token kept in `data_dir`, if there is a usable one.
std::optional<std::string> load_screen_grant(const std::filesystem::path& data_dir);

// Keeps `token` in `data_dir` (created when missing); the errno value of a failure.
std::expected<void, int> save_screen_grant(const std::filesystem::path& data_dir,
                                           const std::string& token);

}  // namespace velto_remote
