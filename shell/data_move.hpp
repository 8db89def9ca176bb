// Moving the page's stored data (local storage and the rest WebKit keeps) into the application's
// data directory. WebKit used to keep it under the program's name ("velto-remote") beside the
// application's own directory (named by its identifier); the window now gives WebKit the
// application's directory, and the first start after that moves the old files over once.
//
// Nothing is overwritten or deleted: an entry whose name the new directory already has stays
// where it was and is reported, and the old directory goes only once it is empty. Owns nothing;
// each call is one pass over the old directory.
#pragma once

#include <filesystem>
#include <vector>

namespace shell {

// Moves each entry of `from` that `to` does not have into `to` (created when missing), then
// removes `from` if that left it empty. Returns the entries left in `from` (an empty list when
// `from` does not exist or everything moved).
std::vector<std::filesystem::path> move_old_data(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

}  // namespace shell
