// Which log events are written.
//
// A Filter is a plain value built once from the VELTO_LOG environment variable
// (a comma-separated list of directives, each a level or `target=level`) when
// logging is installed; the installed logger then owns it and only reads it,
// from any thread, for the rest of the process. A target matches a directive
// when it equals the directive's target or continues it after "::"; the most
// specific matching directive decides, and a bare level covers every target
// that no targeted directive matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// How severe an event is; a directive admits its own level and every more severe one.
enum class Level : std::uint8_t {
    // An operation failed and was abandoned.
    Error = 1,
    // Something went wrong that the user is not told about.
    Warn = 2,
    // A notable step of normal operation.
    Info = 3,
    // Detail for diagnosing a problem.
    Debug = 4,
    // Very fine detail, such as one event per message or frame.
    Trace = 5,
};

// The upper-case name written in log lines: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

class Filter {
  public:
    // "warn": warnings and errors of every target, the filter when VELTO_LOG is unusable.
    static Filter fallback();

    // Parses a directive list; nullopt when any directive is invalid or there is none.
    // Levels are error, warn, info, debug, trace and off, in any letter case.
    static std::optional<Filter> parse(std::string_view text);

    // The filter for a raw environment value: absent (nullptr), not valid UTF-8 or
    // not parseable all give fallback(); the reason is deliberately not reported.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive admits (0 when none), a cheap first test.
    std::uint8_t max_verbosity() const { return max_verbosity_; }

  private:
    struct Directive {
        std::string target;
        // Highest Level value admitted; 0 admits nothing ("off").
        std::uint8_t verbosity;
    };

    // Targeted directives, most specific (longest target) first.
    std::vector<Directive> targeted_;
    // Verbosity for targets that no targeted directive matches.
    std::uint8_t default_verbosity_ = 0;
    std::uint8_t max_verbosity_ = 0;
};

}  // namespace logging
