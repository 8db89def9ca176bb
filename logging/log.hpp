// The process-wide structured log.
//
// The process entry installs one destination at start-up (install_from_environment:
// standard output, colour only when that is a terminal and NO_COLOR is not set to a
// non-empty value, the filter from VELTO_LOG); it then lives until the process ends and cannot be
// replaced, so a second installation fails. Until then events go nowhere. Any thread may log at any
// time; each event becomes exactly one whole line.
//
// Events are written with the VLOG macros, which test the level and target
// before any argument is evaluated or formatted, so a filtered-out event costs
// one comparison (plus a target match when its level is admitted somewhere):
//
//     VLOG_WARN("peer::host", "input not applied: {}", error);
//     VLOG_WITH(logging::Level::Info, "relay::client", logging::fields("id", id), "registered");
//
// The target expression is evaluated exactly once; the fields expression and
// the format arguments only when the event is written. Bridges from other
// logging interfaces (GLib) call emit() with a ready message.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/filter.hpp"
#include "logging/format.hpp"

namespace logging {

enum class LogError {
    // A log destination was already installed in this process.
    AlreadyInstalled,
};

// The fixed English description of an error.
std::string_view message(LogError error);

// Receives one finished line (no newline); always called with the logger's lock held.
using Sink = std::function<void(std::string_view line)>;

// Writes each line to standard output, flushed at once.
Sink stdout_sink();

struct Config {
    Filter filter = Filter::fallback();
    bool colour = true;
    // Standard output when empty.
    Sink sink;
};

// Colour is on unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// Colour for standard output: only when it is a terminal, and as colour_from_environment says.
bool colour_for_stdout();

// The filter from VELTO_LOG, or "warn" when it is absent or unusable.
Filter filter_from_environment();

// Makes `config` the process's log destination, once; later calls fail.
std::expected<void, LogError> install(Config config);

// Start-up: standard output, colour and filter read once from the environment.
std::expected<void, LogError> install_from_environment();

namespace detail {
// The most verbose level the active destination admits (0: nothing is written).
inline std::atomic<std::uint8_t> max_verbosity{0};

bool enabled_by_filter(Level level, std::string_view target);
}  // namespace detail

// Whether an event of this level and target would be written now.
inline bool enabled(Level level, std::string_view target) {
    return static_cast<std::uint8_t>(level) <=
               detail::max_verbosity.load(std::memory_order_relaxed) &&
           detail::enabled_by_filter(level, target);
}

// Writes one event with a ready message when the filter admits it.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

namespace detail {
template <class... Args>
void write(Level level, std::string_view target, const Fields& fields,
           fmt::format_string<Args...> format, Args&&... args) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...), fields);
}
}  // namespace detail

// Sends every event of this process to memory instead of the installed destination
// while it lives, for tests. One at a time; destroy it only after the threads that
// log through it have stopped.
class Capture {
  public:
    explicit Capture(Filter filter, bool colour = false);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The lines written so far, oldest first.
    std::vector<std::string> lines() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace logging

#define VLOG_WITH(level, target, fields_expr, ...)                                           \
    do {                                                                                     \
        const ::logging::Level vlog_level_ = (level);                                        \
        const ::std::string_view vlog_target_ = (target);                                    \
        if (::logging::enabled(vlog_level_, vlog_target_)) {                                 \
            ::logging::detail::write(vlog_level_, vlog_target_, (fields_expr), __VA_ARGS__); \
        }                                                                                    \
    } while (false)

#define VLOG(level, target, ...) VLOG_WITH(level, target, ::logging::Fields{}, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG(::logging::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG(::logging::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG(::logging::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG(::logging::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG(::logging::Level::Trace, target, __VA_ARGS__)
