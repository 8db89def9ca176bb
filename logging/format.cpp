/*
 * Builds one log line by appending each part to a single string. Target, message, field keys and
 * values pass through the escaping helper, while the colour sequences are added around them
 * unescaped, so styling survives and control characters in the data do not. Values may also be
 * quoted, a choice made on the raw text before escaping. With colour off, the same parts are
 * written without the styles.
 */
#include "logging/format.hpp"

#include <ctime>
#include <iterator>

namespace logging {
namespace {

// Clears every attribute at once, so one reset ends whichever style came before it.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_style(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    // An unknown level gets no style of its own; the reset that styled still appends then has no
    // effect.
    return "";
}

// Copies text, escaping C0 and C1 control characters (C1 as their UTF-8 form).
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // Covers the remaining C0 controls and DEL: an escape byte becomes the four characters
            // \x1b.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                           static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Values with spaces, quotes or '=' (or none at all) are quoted so a line splits back into pairs.
void append_value(std::string& out, std::string_view value) {
    // An empty value becomes "" so that the key is not left with nothing after it. A newline alone
    // does not cause quoting, because escaping removes it: a, newline, b comes out as a\nb.
    const bool quote = value.empty() || value.find_first_of(" \"=") != std::string_view::npos;
    if (quote) {
        out += '"';
    }
    append_escaped(out, value, quote);
    if (quote) {
        out += '"';
    }
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounding down rather than towards zero keeps the fraction non-negative before 1970 as well:
    // -0.25 s becomes second -1 plus 750000 microseconds.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto micros = duration_cast<microseconds>(time - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm tm{};
    // The reentrant form fills a local struct, so threads formatting at once do not share a
    // buffer.
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros);
}

// The callback appends to the same string, so whatever it writes lies between style and reset.
void styled(std::string& out, bool colour, std::string_view style, auto&& write) {
    if (colour) {
        out += style;
    }
    write();
    if (colour) {
        out += kReset;
    }
}

}  // namespace

std::string format_line(const Record& record, bool colour) {
    std::string out;
    // An estimate that saves reallocations; escaping or long fields may exceed it, and the string
    // then grows.
    out.reserve(64 + record.target.size() + record.message.size() + 24 * record.fields.size());
    styled(out, colour, kDim, [&] { append_time(out, record.time); });
    out += ' ';
    // Right-aligning to five characters keeps the columns even: WARN gets one leading space.
    styled(out, colour, level_style(record.level),
           [&] { fmt::format_to(std::back_inserter(out), "{:>5}", level_name(record.level)); });
    out += ' ';
    styled(out, colour, kDim, [&] {
        append_escaped(out, record.target, false);
        out += ':';
    });
    out += ' ';
    append_escaped(out, record.message, false);
    for (const auto& field : record.fields) {
        out += ' ';
        styled(out, colour, kItalic, [&] { append_escaped(out, field.key, false); });
        out += '=';
        append_value(out, field.value);
    }
    return out;
}

}  // namespace logging
