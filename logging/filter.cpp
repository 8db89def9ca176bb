/*
 * Turns a directive list into a filter and answers whether an event passes it. Parsing trims and
 * splits the text, gathers a default verbosity and per-target ones, then sorts the targets and
 * computes the overall maximum. The check relies on both results: the maximum rejects events
 * early, and the sort order makes the first match the most specific one. Unusable environment text
 * leads to the fallback filter rather than an error.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace logging {
namespace {

// The result is a view into the argument's storage, so it lives no longer than that; text of
// blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because tolower is undefined for negative values other than EOF,
               // which a plain char above 0x7F can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::uint8_t> parse_verbosity(std::string_view word) {
    // The position in this list is the result, so the order must follow the Level values: "off"
    // gives 0, "warn" 2 and "trace" 5.
    static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                               "info", "debug", "trace"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (equals_ignoring_case(word, kNames[i])) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        // The smallest code point that needs this sequence length; a smaller result means an
        // overlong form. The bytes C0 80 decode to 0, below 0x80, and are refused.
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            // Reached by a continuation byte with no lead before it, and by 0xF8 and above.
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end cannot
        // cause a read past the text.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The prefix must end at a "::" boundary: "peer" matches "peer" and "peer::host", but not
// "peering".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) {
        return false;
    }
    const auto rest = target.substr(prefix.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached when the value is none of the enumerators, which a cast can produce.
    return "?";
}

Filter Filter::fallback() {
    Filter filter;
    filter.default_verbosity_ = static_cast<std::uint8_t>(Level::Warn);
    // The maximum has to be raised too, because enabled tests it first and its initial 0 would
    // reject every event.
    filter.max_verbosity_ = filter.default_verbosity_;
    return filter;
}

// For example, "info,peer=debug,peer::host=off" gives default 3, the targets peer::host (0) and
// peer (4) in that order, and maximum 4.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    // Tells a list with no directives, such as "" or ", ,", from a valid one like "off", which
    // also leaves the verbosities at zero.
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const auto directive = trim(text.substr(0, comma));
        // Empty entries are skipped, so a trailing or doubled comma is harmless.
        if (!directive.empty()) {
            const auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                const auto verbosity = parse_verbosity(directive);
                if (!verbosity) {
                    return std::nullopt;
                }
                // The last bare level wins. Without one the default stays 0, so "peer=debug" alone
                // silences other targets.
                filter.default_verbosity_ = *verbosity;
            } else {
                const auto target = trim(directive.substr(0, equals));
                // The split is at the first '=', so "a=b=c" looks up "b=c" as a level and fails
                // the whole list.
                const auto verbosity = parse_verbosity(trim(directive.substr(equals + 1)));
                if (target.empty() || !verbosity) {
                    return std::nullopt;
                }
                // A later directive for the same target replaces the earlier one.
                const auto same =
                    std::find_if(filter.targeted_.begin(), filter.targeted_.end(),
                                 [&](const Directive& d) { return d.target == target; });
                if (same != filter.targeted_.end()) {
                    same->verbosity = *verbosity;
                } else {
                    filter.targeted_.push_back({std::string(target), *verbosity});
                }
            }
            any = true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (!any) {
        return std::nullopt;
    }
    // Longest first lets enabled stop at its first match. Two different targets of equal length
    // cannot both match one event, so their order does not matter.
    std::stable_sort(
        filter.targeted_.begin(), filter.targeted_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    filter.max_verbosity_ = filter.default_verbosity_;
    for (const auto& d : filter.targeted_) {
        filter.max_verbosity_ = std::max(filter.max_verbosity_, d.verbosity);
    }
    return filter;
}

Filter Filter::from_env_value(const char* value) {
    // The null test must come first, since building a string_view from a null pointer is
    // undefined.
    if (value == nullptr || !is_valid_utf8(value)) {
        return fallback();
    }
    auto parsed = parse(value);
    return parsed ? std::move(*parsed) : fallback();
}

bool Filter::enabled(Level level, std::string_view target) const {
    const auto wanted = static_cast<std::uint8_t>(level);
    if (wanted > max_verbosity_) {
        return false;
    }
    for (const auto& d : targeted_) {
        if (target_matches(target, d.target)) {
            // The first match is final, even when it refuses: with "trace,peer=off", an error from
            // peer::host is dropped although the default would admit it.
            return wanted <= d.verbosity;
        }
    }
    return wanted <= default_verbosity_;
}

}  // namespace logging
