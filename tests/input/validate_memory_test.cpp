// How much memory checking an event takes. A text arrives from the viewer in one record of up to
// 16 MiB; refusing it as too long must not cost a multiple of its size first.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "input/validate.hpp"

namespace {

// The largest single allocation since the last reset, counted by the replaced operator new below.
std::atomic<std::size_t> largest{0};

}  // namespace

void* operator new(std::size_t size) {
    std::size_t seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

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
        largest = 0;
        const auto result = validate(event);
        const std::size_t used = largest;
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), InputError::invalid(c.refusal)) << c.what;
        // The first 1025 characters are all a check may need to look at.
        EXPECT_LE(used, std::size_t{64} << 10) << c.what;
    }
}

}  // namespace
}  // namespace input
