// The relay program and its registry as an operator meets them: a state directory it cannot use
// stops it with a message that says why, a database held by another program leaves hosts and
// sessions running, a flood of fresh keys stays within its quotas, and keys registered once are
// forgotten while keys that come back keep their IDs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/device_key.hpp"
#include "tests/relayd/relay_process.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using relayd_test::refusal;
using relayd_test::registered_id;
using relayd_test::RelayProcess;
using relayd_test::StateDir;
using relayd_test::Wire;

// One kind of broken state directory with a piece of the error it must cause. `spoil` is a plain
// function pointer, so the lambdas in the list below cannot capture anything.
struct BadState {
    const char* name;
    // Makes the state directory `dir` unusable.
    void (*spoil)(const std::filesystem::path& dir);
    const char* message;
};

void PrintTo(const BadState& state, std::ostream* out) {
    *out << state.name;
}

class BadStates : public testing::TestWithParam<BadState> {};

// Each case starts from an empty directory, spoils it and runs the program, which has to exit by
// itself. The program is started directly because it is not expected to reach the point of
// listening.
TEST_P(BadStates, StopTheRelayWithTheirOwnMessage) {
    StateDir state;
    // A directory inside the temporary one is spoiled, so a case may even replace it with a file
    // and leave the outer directory intact.
    const auto dir = state.path() / "state";
    std::filesystem::create_directory(dir);
    GetParam().spoil(dir);
    velto_test::ChildProcess relay(VELTO_RELAY_PROGRAM,
                                   {"--listen", "127.0.0.1:0", "--state", dir.string()});
    EXPECT_EQ(relay.wait_exit(), 1);
    EXPECT_NE(relay.errors().find(GetParam().message), std::string::npos) << relay.errors();
    // What was there is left as it was.
    if (std::filesystem::is_regular_file(dir / "registry.sqlite3")) {
        EXPECT_FALSE(std::filesystem::exists(dir / "registry.sqlite3-wal"));
    }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the relay starts.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The FIFO is the case that could hang: opening one for reading normally blocks until a writer
// appears. The relay has to look at the file type before it opens the registry, or the test would
// wait for an exit that does not come.
INSTANTIATE_TEST_SUITE_P(
    RelayRegistry, BadStates,
    testing::Values(BadState{"ZeroLengthRegistry",
                             [](const auto& dir) { write_file(dir / "registry.sqlite3", ""); },
                             "registry.sqlite3 is empty (zero length)"},
                    BadState{"NotADatabase",
                             [](const auto& dir) {
                                 // The file is long enough to hold a database header but lacks
                                 // SQLite's signature, so it fails for its content and not for its
                                 // length.
                                 write_file(dir / "registry.sqlite3", std::string(8192, 'x'));
                             },
                             "registry.sqlite3 is damaged or not a device registry"},
                    BadState{"RegistryIsADirectory",
                             [](const auto& dir) {
                                 std::filesystem::create_directory(dir / "registry.sqlite3");
                             },
                             "is not a regular file"},
                    BadState{"StateIsAFile",
                             [](const auto& dir) {
                                 // The directory is still empty, so it can be removed and a file
                                 // can take its name.
                                 std::filesystem::remove(dir);
                                 write_file(dir, "x");
                             },
                             "the state directory is not a directory"},
                    BadState{
                        "RegistryIsAFifo",
                        [](const auto& dir) { ::mkfifo((dir / "registry.sqlite3").c_str(), 0600); },
                        "is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program (a backup, an operator's sqlite3 shell) holds the registry's write lock.
class Holder {
  public:
    // BEGIN IMMEDIATE takes the write lock at once, not at the first write, and waits up to 10
    // seconds if the relay is writing. "held" is printed only after that, and flushed because
    // output to a pipe is buffered. Reading the input then keeps the process, and with it the
    // lock, until the input closes.
    explicit Holder(const std::filesystem::path& database)
        : process_("/usr/bin/python3",
                   {"-c",
                    "import sqlite3, sys\n"
                    "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)\n"
                    "c.execute('BEGIN IMMEDIATE')\n"
                    "print('held', flush=True)\n"
                    "sys.stdin.read()\n",
                    database.string()}) {}
    bool held() {
        return process_.wait_line([](const std::string& line) { return line == "held"; })
            .has_value();
    }
    // Closing the input ends the script's read. The script exits with its transaction uncommitted,
    // SQLite rolls it back and the lock is free. Waiting for the exit makes that certain before
    // the test goes on.
    void release() {
        process_.close_input();
        process_.wait_exit();
    }

  private:
    velto_test::ChildProcess process_;
};

// All that needs the database is done first: a known key, an online host and a joined session.
// Then the lock is taken and each of them is tried again. The clients use different loopback
// addresses so that limits per address do not blur the result.
TEST(RelayRegistry, ADatabaseHeldByAnotherProgramLeavesHostsAndSessionsRunning) {
    StateDir state;
    RelayProcess relay(state.path());
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    const auto returning = relay::DeviceKey::generate();
    ASSERT_NE(registered_id(Wire(relay.address()).register_host(returning)), 0u);
    Wire host(relay.address(), "127.0.0.20");
    const auto id = registered_id(host.register_host(relay::DeviceKey::generate()));
    ASSERT_NE(id, 0u);
    Wire viewer(relay.address(), "127.0.0.21");
    viewer.send(RelayRequest::Connect{id});
    const auto incoming = host.answer();
    ASSERT_TRUE(incoming && std::holds_alternative<RelayResponse::Incoming>(*incoming));
    Wire joined(relay.address(), "127.0.0.20");
    joined.send(RelayRequest::Join{std::get<RelayResponse::Incoming>(*incoming).token});
    // Both ends must read their Connected answer now. Left unread, it would stand in front of the
    // session's bytes in the comparison below.
    ASSERT_TRUE(joined.answer());
    ASSERT_TRUE(viewer.answer());

    Holder holder(state.path() / "registry.sqlite3");
    ASSERT_TRUE(holder.held());
    // A new key needs the database: it is turned away, not kept waiting.
    EXPECT_EQ(
        refusal(Wire(relay.address(), "127.0.0.22").register_host(relay::DeviceKey::generate())),
        RelayErrorCode::Unavailable);
    // Everything else goes on: known keys, Pings, the session's bytes.
    EXPECT_NE(registered_id(Wire(relay.address(), "127.0.0.23").register_host(returning)), 0u);
    // Each round fills its 64 KiB with another value (0, 1, 2), so bytes left over from an earlier
    // round would not match.
    for (int i = 0; i < 3; ++i) {
        host.send(RelayRequest::Ping{});
        EXPECT_EQ(host.answer(), RelayResponse(RelayResponse::Pong{}));
        const std::vector<std::uint8_t> bytes(64 * 1024, static_cast<std::uint8_t>(i));
        viewer.send_bytes(bytes);
        EXPECT_EQ(joined.read_bytes(bytes.size()), bytes);
    }
    holder.release();
    // Once the other program lets go, new keys are registered again.
    std::uint32_t fresh = 0;
    // The relay may need a moment to get at the database again. A refusal reads as ID 0 and leads
    // to another try with a new key, up to 100 times with 100 ms between them, about 10 seconds of
    // pauses.
    for (int attempt = 0; attempt < 100 && fresh == 0; ++attempt) {
        fresh = registered_id(
            Wire(relay.address(), "127.0.0.24").register_host(relay::DeviceKey::generate()));
        if (fresh == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(fresh, 0u);
}

TEST(RelayRegistry, AFloodOfFreshKeysStaysWithinItsQuotas) {
    StateDir state;
    // Two new keys a day from one address, ten in all (each its own burst).
    RelayProcess relay(state.path(), {"--new-keys-per-network", "2", "--new-keys-per-day", "10"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    const auto known = relay::DeviceKey::generate();
    // This key takes one of the relay's ten places, which leaves nine for the flood.
    const auto known_id = registered_id(Wire(relay.address(), "127.0.4.1").register_host(known));
    ASSERT_NE(known_id, 0u);
    std::set<std::uint32_t> ids{known_id};
    int network_refusals = 0;
    int relay_refusals = 0;
    // Twenty addresses send three new keys each, 60 in all. The first four addresses get two in
    // and lose the third, which makes nine keys with the known one. The fifth address gets the
    // tenth in, and after that the relay's own quota is used up.
    for (int address = 1; address <= 20; ++address) {
        for (int key = 0; key < 3; ++key) {
            const auto answer = Wire(relay.address(), "127.0.5." + std::to_string(address))
                                    .register_host(relay::DeviceKey::generate());
            // A refused registration reads as ID 0 and falls through to the refusals, where the
            // code tells which quota was hit: RateLimited for the address, Unavailable for the
            // relay as a whole.
            if (const auto id = registered_id(answer)) {
                ids.insert(id);
            } else if (refusal(answer) == RelayErrorCode::RateLimited) {
                ++network_refusals;
            } else {
                EXPECT_EQ(refusal(answer), RelayErrorCode::Unavailable);
                ++relay_refusals;
            }
        }
    }
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_GT(network_refusals, 0);
    // The 60 flood keys and the known one make 61 outcomes. `ids` holds distinct values, so two
    // keys given the same ID would leave the sum short.
    EXPECT_EQ(network_refusals + relay_refusals + ids.size(), 61u);
    // A known key is no new key: it registers whatever the quotas.
    EXPECT_EQ(registered_id(Wire(relay.address(), "127.0.5.1").register_host(known)), known_id);
}

TEST(RelayRegistry, KeysRegisteredOnceAreForgottenAndKeysThatComeBackAreKept) {
    StateDir state;
    // Forgotten after about three seconds.
    RelayProcess relay(state.path(), {"--forget-unused-days", "0.00004"});
    ASSERT_FALSE(relay.address().empty()) << relay.process().errors();
    const auto once = relay::DeviceKey::generate();
    const auto twice = relay::DeviceKey::generate();
    const auto online = relay::DeviceKey::generate();
    const auto once_id = registered_id(Wire(relay.address()).register_host(once));
    const auto twice_id = registered_id(Wire(relay.address()).register_host(twice));
    // The second registration is what marks this key as one that comes back. It has to happen
    // before the limit runs out.
    ASSERT_EQ(registered_id(Wire(relay.address()).register_host(twice)), twice_id);
    // This connection stays open throughout. It is all that sets its key apart from the forgotten
    // one, since both have registered a single time.
    Wire online_host(relay.address());
    const auto online_id = registered_id(online_host.register_host(online));
    ASSERT_NE(once_id, 0u);
    ASSERT_NE(online_id, 0u);
    // The log line is the event to wait for: the checks after it see the registry as it is once
    // keys have been forgotten, with no guess at how long that takes.
    ASSERT_TRUE(relay.process().wait_line([](const std::string& line) {
        return line.find("forgot keys registered once") != std::string::npos;
    }));
    // The host still online pings on, as hosts do.
    online_host.send(RelayRequest::Ping{});
    EXPECT_EQ(online_host.answer(), RelayResponse(RelayResponse::Pong{}));
    EXPECT_EQ(registered_id(Wire(relay.address()).register_host(twice)), twice_id);
    EXPECT_EQ(registered_id(Wire(relay.address()).register_host(online)), online_id);
    // The forgotten key may register again but counts as new and gets another ID. The ID from its
    // first registration was checked to be nonzero, so the last comparison is between two real
    // IDs.
    const auto again = registered_id(Wire(relay.address()).register_host(once));
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, once_id);
}

}  // namespace
