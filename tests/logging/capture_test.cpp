// The macros and emit() against an in-memory destination.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "logging/log.hpp"

namespace {

using logging::Capture;
using logging::Filter;
using logging::Level;

// Counts how often it is formatted.
struct Counted {
    // Points at a counter the test owns, so copies of the argument share one count and format()
    // can raise it through a const reference.
    int* formatted;
};

}  // namespace

// The anonymous namespace is closed around this because a specialization of fmt::formatter cannot
// be declared inside it. The string_view base supplies parse().
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

TEST(LogMacros, FilteredOutEventsEvaluateAndFormatNothing) {
    // The bare warn applies to relay, while peer::host goes up to info. The first three events are
    // therefore refused: debug and trace are beyond info, and relay's info is beyond warn.
    const Capture capture(*Filter::parse("warn,peer::host=info"));
    int formatted = 0;
    int fields_built = 0;
    auto make_fields = [&] {
        ++fields_built;
        return logging::fields("k", 1);
    };

    VLOG_DEBUG("peer::host", "{}", Counted{&formatted});
    VLOG_INFO("relay", "{}", Counted{&formatted});
    VLOG_WITH(Level::Trace, "peer::host", make_fields(), "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(fields_built, 0);
    EXPECT_TRUE(capture.lines().empty());

    VLOG_INFO("peer::host", "{}", Counted{&formatted});
    // Only this admitted event has a fields expression, so fields_built ends at 1 while formatted
    // reaches 2.
    VLOG_WITH(Level::Warn, "relay", make_fields(), "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(fields_built, 1);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Comparing the end leaves out the time, which differs on each run. Of the two leading spaces
    // one separates and one pads INFO to five columns.
    EXPECT_TRUE(lines[0].ends_with("  INFO peer::host: counted")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  WARN relay: counted k=1")) << lines[1];
}

TEST(LogMacros, TargetExpressionIsEvaluatedOnce) {
    const Capture capture(*Filter::parse("trace"));
    int calls = 0;
    auto target = [&] {
        ++calls;
        return std::string_view("app");
    };
    // A macro that expanded its target once for the filter and again for the record would bring
    // calls to 2.
    VLOG_ERROR(target(), "x {}", 1);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].ends_with("ERROR app: x 1"));
}

TEST(Emit, WritesReadyMessagesThroughTheSameFilter) {
    // The directive covers glib::gtk as a path below glib. There is no bare level, so app is
    // refused even at error.
    const Capture capture(*Filter::parse("glib=info"));
    const logging::Fields fields = logging::fields("domain", "Gtk");
    logging::emit(Level::Info, "glib::gtk", "window shown", fields);
    logging::emit(Level::Debug, "glib::gtk", "too verbose");
    logging::emit(Level::Error, "app", "other target");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("  INFO glib::gtk: window shown domain=Gtk")) << lines[0];
    EXPECT_TRUE(logging::enabled(Level::Info, "glib"));
    EXPECT_FALSE(logging::enabled(Level::Info, "app"));
}

TEST(Capture, ColourIsChosenByTheDestination) {
    const Capture capture(*Filter::parse("warn"), true);
    VLOG_WARN("t", "m");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

// The inner braces destroy the capture before the check. Error is the least verbose level, so its
// refusal implies that of the others.
TEST(Capture, NothingIsWrittenAfterItEndsWhenNothingIsInstalled) {
    { const Capture capture(*Filter::parse("trace")); }
    EXPECT_FALSE(logging::enabled(Level::Error, "t"));
}

}  // namespace
