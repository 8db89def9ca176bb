/*
 * Pins the exact text of a log line, plain and coloured, and the conversion of values to field
 * text. Each record carries a fixed time instead of the clock's, so whole lines can be compared
 * without a pattern. The table covers the plain layout with its quoting and escaping, and separate
 * tests cover the colour codes, the time's fraction and fields().
 */
#include "logging/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using logging::Field;
using logging::Level;

// 2024-03-05 06:07:08.000123 UTC
const system_clock::time_point kTime =
    sys_days{year{2024} / 3 / 5} + hours{6} + minutes{7} + seconds{8} + microseconds{123};

struct LineCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string plain;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatLine : public testing::TestWithParam<LineCase> {};

TEST_P(FormatLine, WritesTimeLevelTargetMessageAndFields) {
    const auto& c = GetParam();
    EXPECT_EQ(logging::format_line({kTime, c.level, c.target, c.message, c.fields}, false),
              c.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Logging, FormatLine,
    testing::Values(
        LineCase{"Warn",
                 Level::Warn,
                 "peer::host",
                 "input not applied: broken",
                 {},
                 "2024-03-05T06:07:08.000123Z  WARN peer::host: input not applied: broken"},
        LineCase{"ErrorWithFields",
                 Level::Error,
                 "relay::client",
                 "gone",
                 {{"id", "123456789"}, {"attempt", "3"}},
                 "2024-03-05T06:07:08.000123Z ERROR relay::client: gone id=123456789 attempt=3"},
        LineCase{"OtherLevels",
                 Level::Trace,
                 "t",
                 "m",
                 {{"k", "v"}},
                 "2024-03-05T06:07:08.000123Z TRACE t: m k=v"},
        LineCase{"ValuesThatNeedQuotes",
                 Level::Info,
                 "t",
                 "m",
                 {{"name", "my pc"}, {"empty", ""}, {"q", R"(say "hi" \o/)"}, {"eq", "a=b"}},
                 R"(2024-03-05T06:07:08.000123Z  INFO t: m name="my pc" empty="" )"
                 R"(q="say \"hi\" \\o/" eq="a=b")"},
        LineCase{"ControlCharactersCannotSplitTheLine",
                 Level::Debug,
                 "t",
                 "one\ntwo\r\tthree\x1b[31m\x7f",
                 {{"v", "a\nb"}},
                 R"(2024-03-05T06:07:08.000123Z DEBUG t: one\ntwo\r\tthree\x1b[31m\x7f v=a\nb)"},
        LineCase{"C1ControlsEscapedOtherTextKept",
                 Level::Info,
                 "t",
                 "\xc2\x9b"
                 "2J ü €",
                 {},
                 "2024-03-05T06:07:08.000123Z  INFO t: \\u{9b}2J ü €"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The codes are 2 for dim, 33 for yellow, 31 for red and 3 for italic. The level's padding and the
// target's colon lie inside their styles, while '=' and the value stay outside the key's.
TEST(FormatLineColour, StylesTimeLevelTargetAndKeys) {
    const std::vector<Field> fields = {{"id", "7"}};
    EXPECT_EQ(logging::format_line({kTime, Level::Warn, "peer::host", "late", fields}, true),
              "\x1b[2m2024-03-05T06:07:08.000123Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mpeer::host:\x1b[0m late \x1b[3mid\x1b[0m=7");
    const auto error = logging::format_line({kTime, Level::Error, "t", "m", {}}, true);
    EXPECT_NE(error.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << error;
}

// One microsecond short of a full second shows that the fraction keeps six digits and is not
// rounded up.
TEST(FormatLine, TimeIsUtcWithMicroseconds) {
    const auto line = logging::format_line(
        {system_clock::time_point{} + microseconds{999'999}, Level::Info, "t", "m", {}}, false);
    EXPECT_EQ(line, "1970-01-01T00:00:00.999999Z  INFO t: m");
}

TEST(Fields, FormatsEachValue) {
    // Arguments are taken in pairs, so eight of them give four fields, each value already turned
    // into text.
    const auto built = logging::fields("id", 123456789u, "name", "pc", "ok", true, "ratio", 0.5);
    ASSERT_EQ(built.size(), 4u);
    EXPECT_EQ(built[0].key, "id");
    EXPECT_EQ(built[0].value, "123456789");
    EXPECT_EQ(built[1].value, "pc");
    EXPECT_EQ(built[2].value, "true");
    EXPECT_EQ(built[3].value, "0.5");
}

}  // namespace
