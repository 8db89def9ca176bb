// The pool of received records' memory: reuse only once a record is let go, the bound on what it
// keeps, and records that outlive it.
#include "session/record_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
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

TEST(RecordPool, KeepsAtMostItsBoundAndReplacesASpareTooSmall) {
    const auto pool = RecordPool::create();
    {
        std::vector<RecordPool::Record> held;
        for (std::size_t i = 0; i < RecordPool::KEPT + 2; ++i) held.push_back(pool->take(64));
    }
    EXPECT_EQ(pool->kept(), RecordPool::KEPT);
    const std::size_t small = pool->kept_bytes();
    {
        const auto large = pool->take(1 << 20);
        EXPECT_EQ(large.bytes.size(), std::size_t{1} << 20);
        EXPECT_EQ(pool->kept(), RecordPool::KEPT - 1);
    }
    EXPECT_EQ(pool->kept(), RecordPool::KEPT);
    EXPECT_GE(pool->kept_bytes(), small + (std::size_t{1} << 20));
}

TEST(RecordPool, ARecordOutlivesItsPool) {
    auto pool = RecordPool::create();
    auto record = pool->take(4096);
    pool.reset();
    std::memset(record.bytes.data(), 1, record.bytes.size());
    EXPECT_EQ(record.bytes[4095], 1);
    record.owner.reset();  // freed, with no pool to go back to
}

}  // namespace
