// The process entry of velto Remote: installs logging, builds the application
// context on a thread of its own with an 8 MiB stack, and hands the main
// thread to the window layer, which runs until the window is closed.
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "app/context.hpp"
#include "app/pages.hpp"
#include "logging/log.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    velto_remote::PageFileTable table;
    std::optional<velto_remote::ShellContext> context;
    std::string failure;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = velto_remote::main::inner(std::move(job->table));
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

[[noreturn]] void stop(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(101);
}

}  // namespace

int main() {
    if (auto installed = logging::install_from_environment(); !installed) {
        stop("Unable to install global subscriber: " +
             std::string(logging::message(installed.error())));
    }
    shell::Builder builder;

    ContextJob job{velto_remote::embedded_page_files(), std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, kContextStack) != 0 ||
        pthread_create(&thread, &attributes, build_context, &job) != 0) {
        stop("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.context) {
        stop("building the application context failed: " + job.failure);
    }

    const shell::ShellError error =
        builder.run(velto_remote::to_shell_context(std::move(*job.context)));
    stop("velto Remote failed to start: " + std::string(shell::message(error)));
}
