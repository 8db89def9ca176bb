// Fixed-seed random and mutated inputs: the readers never crash (run this
// under AddressSanitizer and UBSan too), and whatever they accept encodes
// again to bytes that decode to the same value.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "proto/envelope.hpp"
#include "proto/utf8.hpp"
#include "proto/wire.hpp"
#include "tests/proto/message_helpers.hpp"

namespace {

using namespace proto::messages;
using proto::Bytes;
using proto_test::AnyMessage;
using proto_test::Kind;

// Every random value comes from the one engine seeded in the constructor, so the same seed walks
// through the same inputs and a reported index can be replayed. Each draw advances that engine:
// adding, removing or reordering a draw changes the inputs after it. The message builders stick to
// values the encoding can carry back unchanged, because the first test compares for exact
// equality; mutate() then damages the encoded bytes.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Returns a value from 0 to n - 1, so below(3) gives 0, 1 or 2. n must be at least 1: for 0
    // the unsigned n - 1 wraps to the largest value and the result may be anything. How the
    // distribution maps engine output is left to the standard library, so replaying a failure
    // needs the same one.
    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    bool coin() { return below(2) == 1; }

    // Integers near the interesting edges more often than uniform ones.
    template <class T>
    T number() {
        switch (below(4)) {
            case 0:
                return static_cast<T>(below(3));
            case 1:
                // Gives the maximum or one less, for example 65535 or 65534 for a 16-bit field,
                // where the varint reaches its full length.
                return std::numeric_limits<T>::max() - static_cast<T>(below(2));
            case 2:
                // For uint8_t the cast keeps the low eight bits, so 256 to 299 come out as 0 to
                // 43. For wider types, values from 128 up need a second varint byte.
                return static_cast<T>(below(300));
            default:
                // Keeps the low bits of a raw draw. For int32_t this is the one branch that can
                // give negative numbers.
                return static_cast<T>(rng_());
        }
    }

    // The four ranges give characters of one, two, three and four UTF-8 bytes: 0x20 to 0x7E, 0x80
    // to 0x7FF, 0xE000 to 0xFFFF and 0x10000 to 0x10FFFF. Surrogates must stay out, since the
    // writer sends U+FFFD in their place and the decoded message would differ from the generated
    // one.
    char32_t scalar() {
        switch (below(4)) {
            case 0:
                return static_cast<char32_t>(0x20 + below(0x5F));
            case 1:
                return static_cast<char32_t>(0x80 + below(0x780));
            case 2:
                return static_cast<char32_t>(0xE000 + below(0x2000));
            default:
                return static_cast<char32_t>(0x10000 + below(0x100000));
        }
    }

    // Builds 0 to 7 characters, at most 28 bytes. The text is valid UTF-8 because it is appended
    // scalar by scalar; arbitrary bytes would be replaced by the writer and spoil the exact round
    // trip.
    std::string text() {
        std::string out;
        for (std::uint64_t n = below(8); n > 0; --n) proto::utf8::append(out, scalar());
        return out;
    }

    Bytes bytes() {
        Bytes out(below(24));
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
        return out;
    }

    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
        return out;
    }

    // Enumerators must run from 0 without gaps and count must not go past the last one the reader
    // accepts. pick<MouseButton>(3) gives 0, 1 or 2; an index of 3 is refused as an unknown tag. A
    // new enumerator is generated once the count here grows with it.
    template <class E>
    E pick(std::uint32_t count) {
        return static_cast<E>(below(count));
    }

    InputEvent input() {
        switch (below(5)) {
            case 0:
                // Braced initialisers are evaluated left to right, so the draws happen in field
                // order. With a plain function call the order would be up to the compiler and the
                // same seed could give other messages.
                return InputEvent::Move{number<std::uint16_t>(), number<std::uint16_t>()};
            case 1:
                return InputEvent::Button{pick<MouseButton>(3), coin()};
            case 2:
                return InputEvent::Scroll{number<std::int32_t>(), number<std::int32_t>()};
            case 3: {
                Key key = Key::Char{scalar()};
                if (coin()) {
                    const auto kind = pick<NamedKey::Kind>(NamedKey::kind_count);
                    // A number travels just with the F kind. Any other kind keeps 0, as a number
                    // there would have no byte on the wire to come back from.
                    const std::uint8_t n = kind == NamedKey::Kind::F ? number<std::uint8_t>() : 0;
                    key = Key::Named{NamedKey{kind, n}};
                }
                return InputEvent::Key{key, coin()};
            }
            default:
                return InputEvent::Text{text()};
        }
    }

    SessionMsg session() {
        switch (below(11)) {
            case 0:
                return SessionMsg::Confirm{coin()};
            case 1: {
                HostInfo info{text(), text(), {}, number<std::uint32_t>()};
                for (std::uint64_t n = below(4); n > 0; --n) {
                    info.monitors.push_back(
                        {text(), number<std::uint32_t>(), number<std::uint32_t>(), coin()});
                }
                return info;
            }
            case 2: {
                // Wide enough for the tiles: a frame has each tile of its grid at most once.
                Frame frame{number<std::uint64_t>(),
                            std::max<std::uint32_t>(number<std::uint32_t>(), 256),
                            std::max<std::uint32_t>(number<std::uint32_t>(), 1),
                            coin(),
                            {}};
                // Adds at most 3 tiles. Tiles are counted on a 64-pixel grid, so a width of at
                // least 256 has 4 columns even when the height is 1, and the reader cannot refuse
                // the frame for too many tiles.
                for (std::uint64_t n = below(4); n > 0; --n) {
                    // Position and size are arbitrary and may lie outside the frame; what has to
                    // fit the grid is the number of tiles.
                    frame.tiles.push_back({number<std::uint32_t>(), number<std::uint32_t>(),
                                           number<std::uint32_t>(), number<std::uint32_t>(),
                                           bytes()});
                }
                return frame;
            }
            case 3:
                return SessionMsg::FrameAck{number<std::uint64_t>()};
            case 4:
                return SessionMsg::KeyframeRequest{};
            case 5:
                return SessionMsg::SelectMonitor{number<std::uint32_t>()};
            case 6:
                return SessionMsg::Input{input()};
            case 7:
                return SessionMsg::Bye{text()};
            case 8:
                return SessionMsg::Permissions{coin(), coin()};
            case 9:
                return SessionMsg::PermissionRequest{pick<PermissionKind>(2)};
            default: {
                // The reason is drawn independently of the granted flag, so a grant with a reason
                // and a refusal without one both occur. The encoding carries either.
                std::optional<DenyReason> reason;
                if (coin()) reason = pick<DenyReason>(3);
                return SessionMsg::PermissionAnswer{pick<PermissionKind>(2), coin(), reason};
            }
        }
    }

    RelayRequest request() {
        switch (below(7)) {
            case 0:
                return RelayRequest::Register{array<32>()};
            case 1:
                return RelayRequest::Proof{bytes()};
            case 2:
                return RelayRequest::Connect{number<std::uint32_t>()};
            case 3:
                return RelayRequest::Join{array<16>()};
            case 4:
                return RelayRequest::Ping{};
            case 5: {
                std::optional<AccountClaim> account;
                if (coin()) account = AccountClaim{text(), text()};
                return RelayRequest::RegisterV2{array<32>(), account};
            }
            default:
                return RelayRequest::ListDevices{text()};
        }
    }

    RelayResponse response() {
        switch (below(8)) {
            case 0:
                return RelayResponse::Challenge{array<32>()};
            case 1:
                return RelayResponse::Registered{number<std::uint32_t>()};
            case 2:
                return RelayResponse::Incoming{array<16>()};
            case 3:
                return RelayResponse::Connected{array<16>()};
            case 4:
                return RelayResponse::Pong{};
            case 5:
                return RelayResponse::Error{pick<RelayErrorCode>(8)};
            case 6:
                return RelayResponse::RegisteredV2{number<std::uint32_t>(), pick<AccountState>(4)};
            default: {
                RelayResponse::Devices devices;
                for (std::uint64_t n = below(4); n > 0; --n) {
                    devices.devices.push_back({number<std::uint32_t>(), text(), coin()});
                }
                return devices;
            }
        }
    }

    AnyMessage message() {
        switch (below(5)) {
            case 0:
                return session();
            case 1:
                // The first field is the hello's own version, a separate byte from the envelope's.
                // Any value must survive, because the reader passes it on unchecked.
                return AuthHello{number<std::uint8_t>(), pick<AuthMode>(2)};
            case 2:
                return AuthSalt{array<16>()};
            case 3:
                return request();
            default:
                return response();
        }
    }

    // One random edit of the kind that turns valid input into edge cases.
    void mutate(Bytes& input) {
        static constexpr std::uint8_t edges[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x0F, 0x10,
                                                 0x7F, 0x80, 0x81, 0xC3, 0xED, 0xF4, 0xFF};
        // below() needs at least 1, so an empty input takes position 0, which is still a valid
        // place to insert. The edits that touch an existing byte check for empty themselves.
        const std::size_t at = input.empty() ? 0 : below(input.size());
        switch (below(6)) {
            case 0:
                if (!input.empty()) input[at] = edges[below(std::size(edges))];
                break;
            case 1:
                if (!input.empty()) input[at] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 2:
                // Inserts before an existing byte and shifts the rest, so lengths and counts ahead
                // of it no longer match what follows. An empty input grows to one byte.
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                             edges[below(std::size(edges))]);
                break;
            case 3:
                if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 4:
                // Cuts the input to `at` bytes. Because `at` is below the size, a non-empty input
                // loses at least its last byte and may become empty.
                input.resize(at);
                break;
            default:
                if (!input.empty()) input[at] = static_cast<std::uint8_t>(rng_());
                break;
        }
    }

  private:
    std::mt19937_64 rng_;
};

// check_input tries just the types listed here, so a new Kind has to be added to be covered.
constexpr Kind kKinds[] = {Kind::Session, Kind::Hello, Kind::Salt, Kind::Request, Kind::Response};

// Decodes `input` as every message type; what decodes must survive a
// re-encode unchanged. Returns how many types accepted it.
int check_input(const Bytes& input) {
    // One input can suit several types: 01 04 is a keyframe request, a ping and a pong, and counts
    // 3.
    int accepted = 0;
    for (const Kind kind : kKinds) {
        const auto decoded = proto_test::decode_any(kind, input);
        if (kind == Kind::Session) {
            // Tiles read in place from a received record: the same message or the same refusal.
            const auto record = std::make_shared<const Bytes>(input);
            // The range and the owner refer to the same buffer. Tile views point into that range,
            // so the owner has to be what keeps it alive.
            const auto shared = proto::decode_shared<proto::messages::SessionMsg>(*record, record);
            EXPECT_EQ(shared.has_value(), decoded.has_value());
            if (shared && decoded) {
                EXPECT_TRUE(AnyMessage(*shared) == *decoded);
            }
            if (!shared && !decoded) {
                EXPECT_TRUE(shared.error() == decoded.error());
            }
        }
        // A refusal is a good outcome; what counts is that the reader got there without a crash.
        if (!decoded) continue;
        ++accepted;
        const auto again = proto_test::encode_any(*decoded);
        EXPECT_TRUE(again.has_value());
        if (!again) continue;
        // A canonical encoding is never longer than what was accepted.
        EXPECT_LE(again->size(), input.size());
        // The comparison is between values, not bytes, because an accepted input may be overlong
        // and then differs from its re-encoding.
        const auto round = proto_test::decode_any(kind, *again);
        EXPECT_TRUE(round.has_value());
        if (round) {
            EXPECT_TRUE(*round == *decoded);
        }
    }
    return accepted;
}

TEST(WireFuzz, GeneratedMessagesRoundTripExactly) {
    Generator gen(0x5EED'0001);
    for (int i = 0; i < 20'000; ++i) {
        const AnyMessage message = gen.message();
        const auto encoded = proto_test::encode_any(message);
        ASSERT_TRUE(encoded.has_value());
        // The sizing pass that encode allocates by agrees with the writer.
        const std::size_t counted =
            std::visit([](const auto& m) { return proto::wire::encoded_size(m); }, message);
        // The 1 is the envelope's version byte, which encoded_size leaves out.
        ASSERT_EQ(1 + counted, encoded->size()) << i;
        const auto decoded = proto_test::decode_any(proto_test::kind_of(message), *encoded);
        // The streamed text is evaluated when the assertion fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().message();
        ASSERT_TRUE(*decoded == message) << i;
    }
}

TEST(WireFuzz, MutatedMessagesNeverCrashAndReencodeStably) {
    Generator gen(0x5EED'0002);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 100'000; ++i) {
        auto encoded = proto_test::encode_any(gen.message());
        ASSERT_TRUE(encoded.has_value());
        Bytes input = std::move(*encoded);
        // Applies one to three edits. They can cancel out or leave the bytes as they were, so an
        // input may still be fully valid.
        for (std::uint64_t edits = 1 + gen.below(3); edits > 0; --edits) gen.mutate(input);
        const int n = check_input(input);
        // accepted adds up types and can grow by more than one per input, while refused counts
        // inputs that no type took. The two do not sum to the number of rounds.
        accepted += n;
        refused += n == 0 ? 1 : 0;
        // check_input uses EXPECT checks, which record a failure and carry on. Stopping here names
        // the first bad input instead of repeating the failure through the remaining rounds.
        if (testing::Test::HasFailure()) FAIL() << "input " << i;
    }
    // Both outcomes must be common, or the edits test only one side.
    EXPECT_GT(accepted, 20'000);
    EXPECT_GT(refused, 20'000);
}

TEST(WireFuzz, RandomBytesNeverCrash) {
    Generator gen(0x5EED'0003);
    for (int i = 0; i < 100'000; ++i) {
        // Lengths run from 0 to 39 bytes, so the empty envelope and bodies long enough for a
        // 32-byte key both turn up.
        Bytes input(gen.below(40));
        for (auto& b : input) b = static_cast<std::uint8_t>(gen.below(256));
        // Mostly a valid version byte, so the readers see the rest.
        if (!input.empty() && gen.below(8) != 0) input[0] = proto::VERSION;
        // The count is ignored: random bytes are not required to be accepted at any particular
        // rate.
        check_input(input);
        if (testing::Test::HasFailure()) FAIL() << "input " << i;
    }
}

}  // namespace
