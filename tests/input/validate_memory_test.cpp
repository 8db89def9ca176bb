// How much memory checking an event takes. A text arrives from the viewer in one record of up to
// 16 MiB; refusing it as too long must not cost a multiple of its size first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/validate.hpp"
#include "tests/proto/alloc_probe.hpp"

namespace input {
namespace {

using proto::messages::InputEvent;

TEST(ValidateMemoryTest, RefusingAHugeTextAllocatesNothingLikeItsSize) {
    struct Case {
        const char* what;
        std::string text;
        std::string refusal;
    };
    constexpr std::size_t huge = std::size_t{16} << 20;
    std::vector<Case> cases;
    cases.push_back({"16 MiB of letters", std::string(huge, 'a'), "text too long"});
    cases.push_back({"16 MiB of stray bytes", std::string(huge, '\xFF'), "text too long"});
    cases.push_back({"a control character first", "\r" + std::string(huge, 'a'), "text too long"});
    for (const Case& c : cases) {
        const InputEvent event = InputEvent::Text{c.text};
        proto_test::reset_largest_allocation();
        const auto result = validate(event);
        const std::size_t used = proto_test::largest_allocation();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), InputError::invalid(c.refusal)) << c.what;
        // The first 1025 characters are all a check may need to look at.
        EXPECT_LE(used, std::size_t{64} << 10) << c.what;
    }
}

}  // namespace
}  // namespace input
