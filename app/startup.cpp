/*
 * Collects the start-up stages as callables and runs them in a fixed order, with each failure
 * handled here ending in stop(). The context is built on a second thread, and a ContextJob on the
 * stack of start() carries the builder there and the result or error text back. The job needs no
 * lock, because start() touches it again only after pthread_join.
 */
#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/pages.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "logging/log.hpp"

namespace velto_remote {
namespace {

// In bytes. The message for a failed thread creation in start() spells the size out and has to
// follow a change here.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::function<shell::Context()> build;
    std::optional<shell::Context> context;
    std::string failure;
};

// An exception leaving a thread's start routine would terminate the process, so both handlers turn
// it into text. An empty `context` is what tells start() that the build failed.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = job->build();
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

Startup program_startup() {
    Startup stages;
    stages.install_logging = []() -> std::expected<void, std::string> {
        if (auto installed = logging::install_from_environment(); !installed) {
            return std::unexpected(std::string(logging::message(installed.error())));
        }
        return {};
    };
    // Only stores the work: the page files are not read until the context thread calls this.
    stages.build_context = [] { return to_shell_context(main::inner(embedded_page_files())); };
    stages.setup = setup;
    stages.dispatcher = dispatch;
    return stages;
}

void start(Startup stages) {
    if (auto installed = stages.install_logging(); !installed) {
        stop("Unable to install global subscriber: " + installed.error());
    }

    shell::Builder builder;
    builder.manage(std::make_shared<AppState>());
    builder.setup(std::move(stages.setup));
    builder.commands(std::move(stages.dispatcher));

    ContextJob job{std::move(stages.build_context), std::nullopt, {}};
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
        stop("the application context panicked during creation:\n" + job.failure);
    }

    const shell::ShellError error = builder.run(std::move(*job.context));
    stop("velto Remote failed to start: " + std::string(shell::message(error)));
}

}  // namespace velto_remote
