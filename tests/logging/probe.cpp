// Installs logging the way the application's start-up does, then logs:
//   probe events   one event per (target, level) of a fixed grid
//   probe twice    installs a second time and reports it as the application does
//   probe threads  many long events from several threads at once
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace {

constexpr int kInstallFailed = 101;

bool install_or_report() {
    auto installed = logging::install_from_environment();
    if (!installed) {
        std::fprintf(stderr, "Unable to install global subscriber: %s\n",
                     std::string(logging::message(installed.error())).c_str());
        return false;
    }
    return true;
}

void log_grid() {
    constexpr std::string_view kTargets[] = {"velto_remote",      "peer",         "peer::host",
                                             "peer::host::input", "peer::viewer", "peerx"};
    constexpr logging::Level kLevels[] = {logging::Level::Error, logging::Level::Warn,
                                          logging::Level::Info, logging::Level::Debug,
                                          logging::Level::Trace};
    for (const auto target : kTargets) {
        for (const auto level : kLevels) {
            VLOG_WITH(level, target, logging::fields("n", 1), "event {}", target);
        }
    }
}

void log_from_threads() {
    constexpr int kThreads = 8;
    constexpr int kEvents = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string body(4000, static_cast<char>('a' + t));
            for (int i = 0; i < kEvents; ++i) {
                VLOG_WITH(logging::Level::Warn, "peer::host", logging::fields("thread", t), "{}",
                          body);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (!install_or_report()) {
        return kInstallFailed;
    }
    if (mode == "events") {
        log_grid();
    } else if (mode == "twice") {
        VLOG_WARN("velto_remote", "first installation");
        if (!install_or_report()) {
            return kInstallFailed;
        }
    } else if (mode == "threads") {
        log_from_threads();
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    return 0;
}
