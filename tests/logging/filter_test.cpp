/*
 * Checks which filter texts are accepted, which directive decides for a target, and what an
 * unusable environment value turns into, all without writing an event. Parse cases look only at
 * whether a filter comes back, while match cases go on to ask enabled() about one target and
 * level. from_env_value() hands back a filter even for bad input, so its cases can observe a
 * rejected value only through the levels that remain enabled.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using logging::Filter;
using logging::Level;

struct ParseCase {
    std::string text;
    bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. The quotes make empty and blank texts visible.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class FilterParse : public testing::TestWithParam<ParseCase> {};

TEST_P(FilterParse, AcceptsLevelsAndTargetLevelsOnly) {
    EXPECT_EQ(Filter::parse(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

// Empty parts between commas are skipped as long as one directive remains: "warn,," passes and " ,
// " does not. Case and surrounding spaces are ignored. A part without '=' has to be a level, which
// is why "peer::host" alone is rejected.
INSTANTIATE_TEST_SUITE_P(
    Logging, FilterParse,
    testing::Values(ParseCase{"warn", true}, ParseCase{"TRACE", true},
                    ParseCase{" info , peer::host = debug ", true}, ParseCase{"warn,,", true},
                    ParseCase{"off", true}, ParseCase{"é::x=debug", true}, ParseCase{"", false},
                    ParseCase{" , ", false}, ParseCase{"bogus", false},
                    ParseCase{"peer::host", false}, ParseCase{"=info", false},
                    ParseCase{"peer=", false}, ParseCase{"peer=verbose", false},
                    ParseCase{"peer=info=debug", false}, ParseCase{"warn;info", false}));

struct MatchCase {
    std::string text;
    std::string target;
    Level level;
    bool enabled;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.text << " / " << c.target;
}

class FilterMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(FilterMatch, DecidesByTheMostSpecificDirective) {
    const auto& c = GetParam();
    const auto filter = Filter::parse(c.text);
    // Has to stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.text << " / " << c.target;
}

// In the third row peer::viewer matches only peer=error, so Warn, one step more verbose, is
// refused. In "debug,info" the second bare level replaces the first, which leaves info and refuses
// Debug.
INSTANTIATE_TEST_SUITE_P(
    Logging, FilterMatch,
    testing::Values(
        // Order of directives does not decide, specificity does.
        MatchCase{"peer::host=trace,peer=error", "peer::host", Level::Trace, true},
        MatchCase{"peer=error,peer::host=trace", "peer::host", Level::Trace, true},
        MatchCase{"peer=error,peer::host=trace", "peer::viewer", Level::Warn, false},
        // A later directive for the same target replaces the earlier one.
        MatchCase{"peer=trace,peer=error", "peer", Level::Warn, false},
        MatchCase{"debug,info", "any", Level::Debug, false},
        // Targets match whole path segments only.
        MatchCase{"peer=info", "peerx", Level::Error, false},
        MatchCase{"peer::host=info", "peer::hostile", Level::Error, false},
        MatchCase{"peer::host=info", "peer::host::input", Level::Info, true},
        MatchCase{"peer::host=info", "peer", Level::Error, false},
        // Without a bare level, other targets write nothing.
        MatchCase{"peer=trace", "relay", Level::Error, false},
        MatchCase{"off,peer=warn", "relay", Level::Error, false},
        MatchCase{"off,peer=warn", "peer", Level::Warn, true}));

struct EnvCase {
    std::string raw;
    Level level;
    bool enabled;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.raw.size() << " bytes";
}

class FilterFromEnvValue : public testing::TestWithParam<EnvCase> {};

TEST_P(FilterFromEnvValue, FallsBackToWarnOnAnythingUnusable) {
    const auto filter = Filter::from_env_value(GetParam().raw.c_str());
    // No directive in the cases names this target, so the bare level decides: debug if the list
    // was accepted, warn if it was discarded.
    EXPECT_EQ(filter.enabled(GetParam().level, "velto_remote"), GetParam().enabled);
}

// The last two rows share one value: Debug refused together with Warn admitted shows that the
// result is warn, neither the leading debug nor off.
INSTANTIATE_TEST_SUITE_P(
    Logging, FilterFromEnvValue,
    testing::Values(EnvCase{"debug", Level::Debug, true},
                    EnvCase{"é::x=debug,debug", Level::Debug, true},
                    // Overlong '/', a lone surrogate, a truncated sequence, above U+10FFFF.
                    EnvCase{"debug,\xc0\xaf=info", Level::Debug, false},
                    EnvCase{"debug,\xed\xa0\x80=info", Level::Debug, false},
                    EnvCase{"debug,\xe2\x82", Level::Debug, false},
                    EnvCase{"debug,\xf4\x90\x80\x80=info", Level::Debug, false},
                    EnvCase{"debug,\xf4\x90\x80\x80=info", Level::Warn, true}));

TEST(Filter, AbsentValueIsWarn) {
    // A null pointer is what getenv() returns for a variable that is not set.
    const auto filter = Filter::from_env_value(nullptr);
    EXPECT_TRUE(filter.enabled(Level::Error, "x"));
    EXPECT_TRUE(filter.enabled(Level::Warn, "x"));
    EXPECT_FALSE(filter.enabled(Level::Info, "x"));
    EXPECT_EQ(filter.max_verbosity(), static_cast<int>(Level::Warn));
}

}  // namespace
