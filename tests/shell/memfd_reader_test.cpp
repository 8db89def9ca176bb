// The web-process extension's reading of a message out of a memfd: what it reads, and that a
// memfd changed under it is refused without a read past its end.
#include "shell/extension/memfd_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using shell::extension::MemfdReader;

constexpr std::size_t SIZE = 1 << 20;
constexpr int SIZE_SEALS = F_SEAL_SHRINK | F_SEAL_GROW;

struct Memfd {
    int fd = memfd_create("memfd-reader-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ~Memfd() {
        if (fd >= 0) close(fd);
    }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return bytes;
}

struct ReadCase {
    const char* name;
    // Done to the memfd once it holds the message, before the read.
    std::function<void(int fd)> before;
    // Done while the reader asks for the memory to copy into.
    std::function<void(int fd)> at_room;
    bool read;
    std::size_t mapped;  // memfds the reader keeps mapped after it
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

void seal(int fd) {
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, SIZE_SEALS), 0);
}

void shrink_and_seal(int fd) {
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    seal(fd);
}

class MemfdReading : public testing::TestWithParam<ReadCase> {};

TEST_P(MemfdReading, ReadsAWholeMessageOrRefusesWithoutReadingPastTheEnd) {
    const ReadCase& c = GetParam();
    const Memfd memfd;
    ASSERT_GE(memfd.fd, 0);
    const auto sent = pattern(SIZE);
    ASSERT_EQ(ftruncate(memfd.fd, SIZE), 0);
    ASSERT_EQ(pwrite(memfd.fd, sent.data(), SIZE, 0), static_cast<ssize_t>(SIZE));
    if (c.before) c.before(memfd.fd);

    MemfdReader reader;
    std::vector<std::uint8_t> received(SIZE);
    const bool read = reader.read("channel", memfd.fd, SIZE, [&]() {
        if (c.at_room) c.at_room(memfd.fd);
        return received.data();
    });
    EXPECT_EQ(read, c.read);
    if (c.read) {
        EXPECT_EQ(received, sent);
    }
    EXPECT_EQ(reader.mapped(), c.mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Extension, MemfdReading,
    testing::Values(
        ReadCase{"sealed_is_read_from_a_kept_mapping", seal, {}, true, 1},
        ReadCase{"unsealed_is_read_without_a_mapping", {}, {}, true, 0},
        ReadCase{"shrunk_and_sealed_before_the_read", shrink_and_seal, {}, false, 0},
        // Between taking the size and the copy the page is asked for its buffer:
        // a memfd shrunk and sealed then must not be mapped by the earlier size.
        ReadCase{
            "shrunk_and_sealed_while_the_page_gives_its_buffer", {}, shrink_and_seal, false, 0},
        ReadCase{"shrunk_while_the_page_gives_its_buffer",
                 {},
                 [](int fd) { ASSERT_EQ(ftruncate(fd, 4096), 0); },
                 false,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemfdReader, AMemfdTooShortIsRefusedBeforeThePageIsAskedForMemory) {
    const Memfd memfd;
    ASSERT_EQ(ftruncate(memfd.fd, 100), 0);
    MemfdReader reader;
    bool asked = false;
    EXPECT_FALSE(reader.read("channel", memfd.fd, 101, [&]() -> std::uint8_t* {
        asked = true;
        return nullptr;
    }));
    EXPECT_FALSE(asked);
}

}  // namespace
