// Finding the processes a test started, directly or through others, by an entry of their
// environment (a program's helper processes inherit its HOME, so a per-test home finds them
// all), for checks that everything started has also ended.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto_test {

// The processes whose environment holds `entry` exactly ("NAME=value").
inline std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = dir.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(dir.path() / "environ", std::ios::binary);
        std::string item;
        while (std::getline(environ, item, '\0')) {
            if (item == entry) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

}  // namespace velto_test
