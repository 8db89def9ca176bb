/*
 * Checks the symmetric SPAKE2 exchange against an independent implementation, between two local
 * sides, and with messages that must be refused. PythonPeer keeps one Python process running
 * behind two pipes and speaks a line protocol in hex with it. Each exchange there is one start
 * followed by one finish, because the script reads two lines per round and answers after each. The
 * tests with that peer need /usr/bin/python3 with the spake2 module installed.
 */
#include "session/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; it hands our environment on to the Python
// process.
extern char** environ;

namespace {

using session::spake2::Message;
using session::spake2::SharedKey;
using session::spake2::Symmetric;

// Copies by the string's length, not up to a NUL, so a password such as "\0\xFF\0" keeps its three
// bytes.
std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// sodium_bin2hex also writes a terminating NUL, hence the extra byte in the buffer, which is
// removed again before returning.
std::string hex(std::span<const std::uint8_t> data) {
    std::string out(data.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data.data(), data.size());
    out.pop_back();
    return out;
}

// With no characters to ignore and no end pointer, sodium_hex2bin fails on the first character
// that is not a hex digit instead of returning the part before it. A garbled answer is thus
// reported with its text.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out(text.size() / 2);
    std::size_t length = 0;
    EXPECT_EQ(
        sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr),
        0)
        << text;
    out.resize(length);
    return out;
}

// Debian's python3-spake2 as the other side, one process for many exchanges:
// per exchange it reads "password-hex,identity-hex", answers with its
// message, reads ours and answers with its key.
class PythonPeer {
  public:
    PythonPeer() {
        // The script flushes after each answer. Python buffers output to a pipe, so without that
        // the answer would stay in the child while both sides wait for each other.
        static const char* script =
            "import sys\n"
            "from spake2 import SPAKE2_Symmetric\n"
            "while True:\n"
            "    line = sys.stdin.readline()\n"
            "    if not line:\n"
            "        break\n"
            "    pw, ident = (bytes.fromhex(x) for x in line.strip().split(','))\n"
            "    s = SPAKE2_Symmetric(pw, idSymmetric=ident)\n"
            "    print(s.start().hex(), flush=True)\n"
            "    peer = bytes.fromhex(sys.stdin.readline().strip())\n"
            "    print(s.finish(peer).hex(), flush=True)\n";
        int to_child[2];
        int from_child[2];
        EXPECT_EQ(pipe(to_child), 0);
        EXPECT_EQ(pipe(from_child), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads standard input from one pipe and writes standard output to the other.
        // Standard error is left as it is, so a Python traceback appears in the test's output.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // The child must drop its copies of our two ends. If it kept the write end of its own
        // input, it would not see end of file when we close ours and would never leave its loop.
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                        const_cast<char*>(script), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends for the same reason: while it held the write end of
        // the answer pipe, a child that died would leave read_line blocked instead of at end of
        // file.
        close(to_child[0]);
        close(from_child[1]);
        // The streams take over the descriptors, so the fclose calls in the destructor close the
        // pipes as well.
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }

    ~PythonPeer() {
        // Closing the child's input comes first: the script then reads an empty line, leaves its
        // loop and exits. Waiting for it before this would block forever.
        fclose(in_);
        fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3-spake2 failed";
    }

    // Starts an exchange; returns the peer's message.
    std::vector<std::uint8_t> start(std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> identity) {
        // An empty identity leaves nothing after the comma; the script's split still yields two
        // parts, the second of them empty.
        send_line(hex(password) + "," + hex(identity));
        return unhex(read_line());
    }

    // Finishes it with our message; returns the peer's key.
    std::vector<std::uint8_t> finish(std::span<const std::uint8_t> ours) {
        send_line(hex(ours));
        return unhex(read_line());
    }

  private:
    void send_line(const std::string& line) {
        fputs((line + "\n").c_str(), in_);
        // Without the flush the line would stay in our buffer while the script waits for it and we
        // wait for its answer.
        fflush(in_);
    }

    // Joins pieces until a line break arrives and returns the line without it. At end of file it
    // records a failure and returns what came so far.
    std::string read_line() {
        std::string line;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, out_) != nullptr) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                return line;
            }
        }
        ADD_FAILURE() << "python3-spake2 stopped answering";
        return line;
    }

    pid_t pid_ = 0;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Two sides that share a mistyped constant would still agree with each other, so it is derived
// anew and compared.
TEST(Spake2, HardCodedSymmetricElementIsTheDerivedOne) {
    EXPECT_EQ(session::spake2::derive_symmetric_element(), session::spake2::SYMMETRIC_ELEMENT);
}

TEST(Spake2, AgreesWithPythonSpake2InBothDirections) {
    const struct {
        std::string password;
        std::string identity;
    } cases[] = {
        {"ABCD2345", "velto-remote-1|code|123456789|0123456789abcdef"},
        {std::string(32, '\x01'), std::string(66, 'i')},
        {"p\xC3\xA4ssw\xC3\xB6rd", ""},
        {std::string("\0\xFF\0", 3), "x"},
    };
    PythonPeer python;
    for (const auto& c : cases) {
        const auto password = bytes(c.password);
        const auto identity = bytes(c.identity);
        const auto ours = Symmetric::start(password, identity);
        const auto theirs = python.start(password, identity);
        // One byte for the side, then the 32 bytes of the encoded group element.
        ASSERT_EQ(theirs.size(), 33u);
        const auto our_key = ours.finish(theirs);
        const auto their_key = python.finish(ours.message());
        ASSERT_TRUE(our_key.has_value()) << c.password;
        EXPECT_EQ(hex(*our_key), hex(their_key)) << c.password;
    }
}

// A wrong password is not an error in finish: both sides get a key, and just the keys differ. A
// result from finish alone therefore does not show that the passwords match.
TEST(Spake2, ADifferentPasswordGivesDifferentKeys) {
    PythonPeer python;
    const auto identity = bytes("velto-remote-1|code|123456789|0123456789abcdef");
    const auto ours = Symmetric::start(bytes("ABCD2345"), identity);
    const auto theirs = python.start(bytes("ABCD2346"), identity);
    const auto our_key = ours.finish(theirs);
    const auto their_key = python.finish(ours.message());
    ASSERT_TRUE(our_key.has_value());
    EXPECT_NE(hex(*our_key), hex(their_key));
}

// The identity is bound into the key like the password: the same password under "one" and "two"
// must not lead to the same key.
TEST(Spake2, TwoLocalSidesAgreeOnlyOnTheSameIdentity) {
    const auto a = Symmetric::start(bytes("ABCD2345"), bytes("one"));
    const auto b = Symmetric::start(bytes("ABCD2345"), bytes("one"));
    const auto c = Symmetric::start(bytes("ABCD2345"), bytes("two"));
    EXPECT_EQ(a.finish(b.message()), b.finish(a.message()));
    EXPECT_NE(a.finish(c.message()), c.finish(a.message()));
}

TEST(Spake2, RefusesMessagesThatAreNotAPeersElement) {
    const auto ours = Symmetric::start(bytes("ABCD2345"), bytes("id"));
    const auto peer = Symmetric::start(bytes("ABCD2345"), bytes("id")).message();
    // Changes one byte of a valid message. Position 0 is the side byte, so the element behind it
    // stays genuine.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto m = std::vector<std::uint8_t>(peer.begin(), peer.end());
        m[at] = value;
        return m;
    };
    // Puts the symmetric side byte 0x53 in front, so that a refusal is due to the 32 bytes of the
    // element and not to the side.
    auto element = [](const std::string& hex_text) {
        auto m = unhex("53" + hex_text);
        return m;
    };
    // The cases go from wrong length and side to encodings that are no valid element of the group.
    // The last is our own message sent back: well formed in itself, but it must not count as a
    // peer's.
    const struct {
        const char* name;
        std::vector<std::uint8_t> message;
    } cases[] = {
        {"ThirtyTwoBytes", std::vector<std::uint8_t>(peer.begin(), peer.end() - 1)},
        {"ThirtyFourBytes",
         [&] {
             auto m = std::vector<std::uint8_t>(peer.begin(), peer.end());
             m.push_back(0);
             return m;
         }()},
        {"Empty", {}},
        {"SideA", with(0, 0x41)},
        {"SideB", with(0, 0x42)},
        {"Identity", element("0100000000000000000000000000000000000000000000000000000000000000")},
        // A point of order 8.
        {"SmallOrder", element("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
        // y = 2 has no x on the curve.
        {"OffCurve", element("0200000000000000000000000000000000000000000000000000000000000000")},
        // The identity written with y = p + 1, and with the sign of x = 0 set.
        {"NonCanonicalIdentity",
         element("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"NegativeZeroIdentity",
         element("0100000000000000000000000000000000000000000000000000000000000080")},
        // A genuine element plus a point of order 8: on the curve, outside the group.
        {"MixedOrder",
         [&] {
             const auto torsion =
                 unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
             std::vector<std::uint8_t> m(peer.begin(), peer.end());
             // Skips the side byte of both messages and adds the points in place, leaving 0x53 in
             // front of the sum.
             EXPECT_EQ(crypto_core_ed25519_add(m.data() + 1, peer.data() + 1, torsion.data()), 0);
             return m;
         }()},
        {"Reflected", std::vector<std::uint8_t>(ours.message().begin(), ours.message().end())},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ours.finish(c.message).has_value()) << c.name;
    }
    // The unaltered message still works after all the refusals. This shows that the cases failed
    // because of their changes, and that a refused message does not spoil the exchange.
    EXPECT_TRUE(ours.finish(peer).has_value());
}

}  // namespace
