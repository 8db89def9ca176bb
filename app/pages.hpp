// The embedded page files: the four files of the page (app/ui), stored
// Brotli-compressed in the program at build time and served decompressed by
// path, with the content-security-policy hash sources that go with them.
//
// The process entry builds the PageFileTable once (constant data, referenced
// in place) and moves it into the application context; PageFiles is the
// provider the window layer calls on the main thread for every page request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace velto_remote {

struct PageFileTable {
    // Path ("/index.html") → Brotli-compressed bytes stored in the program.
    std::map<std::string_view, std::span<const std::uint8_t>> files;
    // Script hash sources that apply to every page: those of the two scripts
    // the window layer injects.
    std::vector<shell::PolicyHash> global_hashes;
    // Page path → its own hash sources.
    std::map<std::string_view, std::vector<shell::PolicyHash>> page_hashes;
};

// The table of this program's page files. Cannot fail.
PageFileTable embedded_page_files();

// The page-file provider over a table.
class PageFiles final : public shell::PageFiles {
  public:
    explicit PageFiles(PageFileTable table);

    // Set-up hook, given the running application: nothing to prepare.
    void setup() const {}
    // The file's bytes after Brotli decoding; nullopt for a path not in the table.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    // Every (path, decoded bytes) pair, in path order.
    void for_each(
        const std::function<void(std::string_view, const std::vector<std::uint8_t>&)>& visit) const;
    // The global hash sources followed by the page's own.
    std::vector<shell::PolicyHash> policy_hashes(std::string_view path) const override;

    const PageFileTable& table() const { return table_; }

  private:
    PageFileTable table_;
};

// Brotli decoding of one stored file; nullopt when the bytes are not a whole Brotli stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed);

}  // namespace velto_remote
