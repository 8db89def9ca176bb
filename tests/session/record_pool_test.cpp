// The pool of received records' memory: reuse only once a record is let go, the bound on what it
// keeps, and records that outlive it.
#include "session/record_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using session::RecordPool;

TEST(RecordPool, ARecordsMemoryIsHandedOutAgainOnlyOnceItsLastShareIsGone) {
    const auto pool = RecordPool::create();
    auto first = pool->take(1000);
    std::memset(first.bytes.data(), 0xAB, first.bytes.size());
    auto view = first.owner;  // a decoded tile's share
    first.owner.reset();
    const auto second = pool->take(1000);
    EXPECT_NE(second.bytes.data(), first.bytes.data());
    EXPECT_EQ(first.bytes[999], 0xAB);
    view.reset();
    EXPECT_EQ(pool->kept(), 1u);
    const auto third = pool->take(900);
    EXPECT_EQ(third.bytes.data(), first.bytes.data());
    EXPECT_EQ(third.bytes.size(), 900u);
    EXPECT_EQ(pool->kept(), 0u);
}

TEST(RecordPool, KeepsTheBuffersGivenBackLastUpToItsBound) {
    const auto pool = RecordPool::create();
    std::vector<std::size_t> capacities;
    {
        std::vector<RecordPool::Record> held;
        for (std::size_t i = 0; i < RecordPool::KEPT + 2; ++i) {
            held.push_back(pool->take(std::size_t{1000} << i));
            capacities.push_back(held.back().capacity);
        }
        EXPECT_EQ(pool->kept(), 0u);
        // Given back smallest first: the smallest two go.
    }
    EXPECT_EQ(pool->kept(), RecordPool::KEPT);
    std::size_t last = 0;
    for (std::size_t i = 2; i < capacities.size(); ++i) last += capacities[i];
    EXPECT_EQ(pool->kept_bytes(), last);
    EXPECT_EQ(pool->lent_bytes(), 0u);
}

// A record takes a spare buffer only when that is at most twice its size (its tiles keep the
// whole buffer alive), the smallest of those that fit, and otherwise memory of its own.
struct FitCase {
    const char* name;
    std::size_t spare;  // size the spare buffer was first taken for
    std::size_t asked;
    bool reused;
};

class RecordPoolFit : public testing::TestWithParam<FitCase> {};

TEST_P(RecordPoolFit, ReusesOnlyASpareThatFitsClosely) {
    const FitCase& c = GetParam();
    const auto pool = RecordPool::create();
    const std::uint8_t* spare = nullptr;
    {
        const auto first = pool->take(c.spare);
        spare = first.bytes.data();
    }
    const auto record = pool->take(c.asked);
    EXPECT_EQ(record.bytes.data() == spare, c.reused);
    EXPECT_EQ(record.bytes.size(), c.asked);
    EXPECT_GE(record.capacity, c.asked);
    EXPECT_LE(record.capacity, std::max(c.asked * 2, c.asked + c.asked / 8));
    EXPECT_EQ(pool->lent_bytes(), record.capacity);
    EXPECT_EQ(pool->kept(), c.reused ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    RecordPool, RecordPoolFit,
    testing::Values(FitCase{"same_size", 1 << 20, 1 << 20, true},
                    FitCase{"a_little_larger_within_the_room", 1 << 20, (1 << 20) + 1000, true},
                    FitCase{"larger_than_the_room", 1 << 20, 2 << 20, false},
                    FitCase{"at_least_half_the_buffer", 1 << 20, 600 * 1024, true},
                    FitCase{"under_half_the_buffer", 1 << 20, 400 * 1024, false},
                    FitCase{"a_one_tile_frame_after_a_large_one", 15 << 20, 40, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordPool, TakesTheSmallestSpareThatFits) {
    const auto pool = RecordPool::create();
    const std::uint8_t* middle = nullptr;
    {
        const auto a = pool->take(1000);
        const auto b = pool->take(1500);
        const auto c = pool->take(1900);
        middle = b.bytes.data();
    }
    EXPECT_EQ(pool->take(1200).bytes.data(), middle);
}

// A capacity of the size and an eighth that would wrap is refused, not handed out short.
class RecordPoolWrap : public testing::TestWithParam<std::size_t> {};

TEST_P(RecordPoolWrap, RefusesACapacityThatWouldWrap) {
    const auto pool = RecordPool::create();
    EXPECT_THROW(pool->take(GetParam()), std::bad_alloc);
    EXPECT_EQ(pool->lent_bytes(), 0u);
}

constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
// The smallest size whose capacity wraps, and the largest.
INSTANTIATE_TEST_SUITE_P(RecordPool, RecordPoolWrap, testing::Values(MAX / 9 * 8 + 7, MAX));

TEST(RecordPool, ARecordOutlivesItsPool) {
    auto pool = RecordPool::create();
    auto record = pool->take(4096);
    pool.reset();
    std::memset(record.bytes.data(), 1, record.bytes.size());
    EXPECT_EQ(record.bytes[4095], 1);
    record.owner.reset();  // freed, with no pool to go back to
}

}  // namespace
