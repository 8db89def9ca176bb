/*
 * Installs a log writer that GLib calls with each structured message. The writer picks domain and
 * text out of the message's fields, maps the level and asks the logger's filter before emitting.
 * Nothing is kept between messages.
 */
#include "shell/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace shell {
namespace {

logging::Level level_of(GLogLevelFlags flags) {
    // The flags are a bit set that may also carry the fatal bit, so levels are tested by mask,
    // gravest first.
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return logging::Level::Error;
    if ((flags & G_LOG_LEVEL_WARNING) != 0) return logging::Level::Warn;
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return logging::Level::Info;
    return logging::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr) {
        return {};
    }
    const auto* text = static_cast<const char*>(field.value);
    // A negative length marks NUL-terminated text; otherwise the length rules and no NUL need
    // follow.
    return field.length < 0 ? std::string_view(text)
                            : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (key == "GLIB_DOMAIN") {
            domain = field_text(fields[i]);
        } else if (key == "MESSAGE") {
            message = field_text(fields[i]);
        }
    }
    const logging::Level level = level_of(flags);
    const std::string target =
        domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
    if (logging::enabled(level, target)) {
        logging::emit(level, target, message);
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
    static std::once_flag once;
    // GLib lets a program set its writer only once, so a second call must not reach it.
    std::call_once(once, [] { g_log_set_writer_func(write, nullptr, nullptr); });
}

}  // namespace shell
