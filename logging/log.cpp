/*
 * Routes log events from any thread to the active logger, which is the installed one, a capture
 * while it lives, or none. Installing and capturing change that choice under one mutex, and
 * activate then publishes the logger and its maximum verbosity through atomics. Logging calls load
 * the pointer without that mutex, test the filter, format the line and pass it to the sink under
 * the logger's own lock.
 */
#include "logging/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace logging {
namespace detail {

// Filter, colour and sink are constant after construction, so threads can read them without
// locking; the mutex serialises calls to the sink.
class Logger {
  public:
    Logger(Filter filter, bool colour, Sink sink)
        : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)) {}

    const Filter& filter() const { return filter_; }

    void write(Level level, std::string_view target, std::string_view message,
               std::span<const Field> fields) const {
        // Formatting happens before the lock, so threads wait on each other just for the output.
        // The time is taken here too, so lines from competing threads may appear slightly out of
        // time order.
        const auto line = format_line(
            {std::chrono::system_clock::now(), level, target, message, fields}, colour_);
        const std::lock_guard lock(mutex_);
        // A sink must not log through this same logger: the mutex is already held and is not
        // recursive.
        sink_(line);
    }

  private:
    const Filter filter_;
    const bool colour_;
    const Sink sink_;
    mutable std::mutex mutex_;
};

}  // namespace detail

namespace {

// The installed logger is never freed: other threads may still log while the process exits.
detail::Logger* g_installed = nullptr;
detail::Logger* g_capture = nullptr;
std::atomic<const detail::Logger*> g_active{nullptr};
// Serialises installation and captures; logging itself only reads g_active.
std::mutex g_switch;

// Callers hold g_switch. The release store pairs with the acquire loads, so a thread that sees the
// pointer also sees the finished logger. The verbosity can be relaxed because it is just a first
// test, repeated against the loaded logger's own filter; 0 admits no level, as they start at 1.
void activate(const detail::Logger* logger) {
    g_active.store(logger, std::memory_order_release);
    detail::max_verbosity.store(logger ? logger->filter().max_verbosity() : 0,
                                std::memory_order_relaxed);
}

}  // namespace

std::string_view message(LogError error) {
    switch (error) {
        case LogError::AlreadyInstalled:
            return "a global log destination has already been installed";
    }
    return "unknown logging error";
}

Sink stdout_sink() {
    return [](std::string_view line) {
        // Holding the stream lock across text, newline and flush keeps other stdio writers in the
        // process from getting in between.
        flockfile(stdout);
        fwrite_unlocked(line.data(), 1, line.size(), stdout);
        putc_unlocked('\n', stdout);
        fflush_unlocked(stdout);
        funlockfile(stdout);
    };
}

bool colour_from_environment() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
}

bool colour_for_stdout() {
    // A journal, a pipe or a file gets plain text: escape codes there are only noise.
    return isatty(STDOUT_FILENO) == 1 && colour_from_environment();
}

Filter filter_from_environment() {
    return Filter::from_env_value(std::getenv("VELTO_LOG"));
}

std::expected<void, LogError> install(Config config) {
    const std::lock_guard lock(g_switch);
    if (g_installed != nullptr) {
        return std::unexpected(LogError::AlreadyInstalled);
    }
    Sink sink = config.sink ? std::move(config.sink) : stdout_sink();
    g_installed =
        std::make_unique<detail::Logger>(std::move(config.filter), config.colour, std::move(sink))
            .release();
    // During a capture the new logger is just recorded; the capture's destructor activates it
    // later.
    if (g_capture == nullptr) {
        activate(g_installed);
    }
    return {};
}

std::expected<void, LogError> install_from_environment() {
    return install({filter_from_environment(), colour_for_stdout(), stdout_sink()});
}

bool detail::enabled_by_filter(Level level, std::string_view target) {
    const auto* logger = g_active.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter().enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    const auto* logger = g_active.load(std::memory_order_acquire);
    // Tested again here because callers may come without the macros, and because the active logger
    // may have changed since the macro's test.
    if (logger != nullptr && logger->filter().enabled(level, target)) {
        logger->write(level, target, message, fields);
    }
}

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<detail::Logger> logger;
};

Capture::Capture(Filter filter, bool colour) : state_(std::make_unique<State>()) {
    // The sink captures this raw pointer, which stays valid because the state sits on the heap and
    // owns the logger holding the sink.
    State* state = state_.get();
    state->logger =
        std::make_unique<detail::Logger>(std::move(filter), colour, [state](std::string_view line) {
            const std::lock_guard lock(state->mutex);
            state->lines.emplace_back(line);
        });
    const std::lock_guard lock(g_switch);
    g_capture = state->logger.get();
    activate(g_capture);
}

Capture::~Capture() {
    // Logging is switched back before state_ is destroyed, which happens after this body. With
    // nothing installed the pointer becomes null and events are dropped again.
    const std::lock_guard lock(g_switch);
    g_capture = nullptr;
    activate(g_installed);
}

std::vector<std::string> Capture::lines() const {
    // Takes the same lock as the sink, so the copy is consistent even while other threads are
    // logging.
    const std::lock_guard lock(state_->mutex);
    return state_->lines;
}

}  // namespace logging
