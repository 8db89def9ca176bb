// The resident memory of a process, read from /proc, for tests and benchmarks that watch what
// another process (a relay, a host) holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace velto_test {

// The resident memory of `pid` now (VmRSS), in bytes; 0 when it cannot be read.
inline std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            std::istringstream fields(line.substr(6));
            std::size_t kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

}  // namespace velto_test
