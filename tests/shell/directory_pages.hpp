// Page files for test programs of the window layer: the named files of one source directory,
// read into memory when built and served under "/name", each page allowing the bridge and page
// API scripts. Owned by the program's shell::Context for the program's lifetime.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"
#include "shell/scripts.hpp"

namespace velto_test {

class DirectoryPages final : public shell::PageFiles {
  public:
    DirectoryPages(const std::string& dir, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const std::string text = bytes.str();
            files_["/" + std::string(name)] = std::vector<std::uint8_t>(text.begin(), text.end());
        }
    }
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        const auto it = files_.find(std::string(path));
        return it == files_.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<shell::PolicyHash> policy_hashes(std::string_view) const override {
        return {{shell::PolicyHash::Kind::Script, shell::bridge_script_hash()},
                {shell::PolicyHash::Kind::Script, shell::page_api_script_hash()}};
    }

  private:
    std::map<std::string, std::vector<std::uint8_t>> files_;
};

}  // namespace velto_test
