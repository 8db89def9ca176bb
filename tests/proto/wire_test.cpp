// The compact encoding and the message envelope: the published byte
// examples, the reader's refusals, size limits and allocation bounds.
#include "proto/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "proto/envelope.hpp"
#include "tests/proto/alloc_probe.hpp"
#include "tests/proto/message_helpers.hpp"
#include "tests/support/relay_error_names.hpp"

namespace {

using namespace proto::messages;
using proto::Bytes;
using proto::ProtoError;
using proto::WireError;
using proto_test::AnyMessage;
using proto_test::hex;
using proto_test::Kind;

// Fills an array with consecutive bytes, so a swapped, shifted or cut field shows up in the hex.
// counting_bytes<32>(0x10) runs from 10 to 2F; the cast wraps past FF to 00.
template <std::size_t N>
std::array<std::uint8_t, N> counting_bytes(std::uint8_t first) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Prints upper-case pairs separated by one space, the same form as the tables below, so encodings
// can be compared as text and a failure shows readable bytes. Bytes before `skip` are left out.
std::string hex_of(std::span<const std::uint8_t> bytes, std::size_t skip = 0) {
    std::string out;
    for (std::size_t i = skip; i < bytes.size(); ++i) {
        static constexpr char digits[] = "0123456789ABCDEF";
        // Tests the output rather than the index, so no space leads even when the first bytes are
        // skipped.
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string with_hex_of(std::string prefix, std::span<const std::uint8_t> tail) {
    return prefix + " " + hex_of(tail);
}

// ---------------------------------------------------------------------------
// Every published example, both directions, byte for byte.

struct Example {
    const char* name;
    AnyMessage message;
    // The complete envelope, version byte included.
    std::string hex;
};

const auto kToken = counting_bytes<16>(0xA0);
const auto kKey = counting_bytes<32>(0x10);
const auto kSalt = counting_bytes<16>(0x30);

// The expected bytes are written out by hand rather than taken from the encoder, so a change that
// alters writer and reader alike still fails here. Changing a row means changing what peers
// receive.
std::vector<Example> examples() {
    const std::string token_hex = hex_of(kToken);
    const std::string key_hex = hex_of(kKey);
    // In most rows the version byte is followed by the variant's index and then its fields in
    // order. FrameAck 300 is 01, 03, then AC 02: the low seven bits of 300 are 44, sent as 0xAC
    // with the continue bit, and the remaining 2 follows. The scroll of -1 and 1 travels in zigzag
    // form as 01 and 02. In the HostInfo row 1920 is 80 0F, as 15 times 128, and strings and lists
    // start with their length.
    return {
        {"KeyframeRequest", SessionMsg{SessionMsg::KeyframeRequest{}}, "01 04"},
        {"SelectMonitor1", SessionMsg{SessionMsg::SelectMonitor{1}}, "01 05 01"},
        {"FrameAck300", SessionMsg{SessionMsg::FrameAck{300}}, "01 03 AC 02"},
        {"ConfirmFromViewer", SessionMsg{SessionMsg::Confirm{true}}, "01 00 01"},
        {"ConfirmFromHost", SessionMsg{SessionMsg::Confirm{false}}, "01 00 00"},
        {"MoveMaxX", SessionMsg{SessionMsg::Input{InputEvent::Move{65535, 0}}},
         "01 06 00 FF FF 03 00"},
        {"ScrollMinusOneOne", SessionMsg{SessionMsg::Input{InputEvent::Scroll{-1, 1}}},
         "01 06 02 01 02"},
        {"KeyCharEAcuteDown",
         SessionMsg{SessionMsg::Input{InputEvent::Key{Key::Char{U'\u00E9'}, true}}},
         "01 06 03 00 02 C3 A9 01"},
        {"KeyF5Up",
         SessionMsg{SessionMsg::Input{InputEvent::Key{Key::Named{NamedKey::function(5)}, false}}},
         "01 06 03 01 14 05 00"},
        {"PermissionDeclined",
         SessionMsg{
             SessionMsg::PermissionAnswer{PermissionKind::Control, false, DenyReason::Declined}},
         "01 0A 00 00 01 00"},
        {"PermissionGranted",
         SessionMsg{SessionMsg::PermissionAnswer{PermissionKind::Control, true, std::nullopt}},
         "01 0A 00 01 00"},
        {"HostInfo",
         SessionMsg{HostInfo{"pc", "linux", {MonitorInfo{"DP-1", 1920, 1080, true}}, 0}},
         "01 01 02 70 63 05 6C 69 6E 75 78 01 04 44 50 2D 31 80 0F B8 08 01 00"},
        {"Frame", SessionMsg{Frame{1, 64, 64, true, {Tile{0, 0, 64, 64, {0xAA, 0xBB, 0xCC}}}}},
         "01 02 01 40 40 01 01 00 00 40 40 03 AA BB CC"},
        {"ByeClosedByViewer", SessionMsg{SessionMsg::Bye{"closed by viewer"}},
         "01 07 10 63 6C 6F 73 65 64 20 62 79 20 76 69 65 77 65 72"},
        {"AuthHelloPassword", AuthHello{1, AuthMode::Password}, "01 01 01"},
        {"AuthSalt", AuthSalt{kSalt}, with_hex_of("01", kSalt)},
        {"Ping", RelayRequest{RelayRequest::Ping{}}, "01 04"},
        {"Pong", RelayResponse{RelayResponse::Pong{}}, "01 04"},
        {"Connect123456789", RelayRequest{RelayRequest::Connect{123456789}}, "01 02 95 9A EF 3A"},
        {"Connect999999999", RelayRequest{RelayRequest::Connect{999999999}},
         "01 02 FF 93 EB DC 03"},
        {"Join", RelayRequest{RelayRequest::Join{kToken}}, "01 03 " + token_hex},
        {"Connected", RelayResponse{RelayResponse::Connected{kToken}}, "01 03 " + token_hex},
        {"Register", RelayRequest{RelayRequest::Register{kKey}}, "01 00 " + key_hex},
        {"Challenge", RelayResponse{RelayResponse::Challenge{kKey}}, "01 00 " + key_hex},
        {"RegisterV2WithoutAccount", RelayRequest{RelayRequest::RegisterV2{kKey, std::nullopt}},
         "01 05 " + key_hex + " 00"},
        {"ErrorRateLimited", RelayResponse{RelayResponse::Error{RelayErrorCode::RateLimited}},
         "01 05 04"},
        {"RegisteredV2Unbound",
         RelayResponse{RelayResponse::RegisteredV2{100000000, AccountState::Unbound}},
         "01 06 80 C2 D7 2F 01"},
        {"DevicesNone", RelayResponse{RelayResponse::Devices{}}, "01 07 00"},
    };
}

class PublishedExample : public testing::TestWithParam<Example> {};

TEST_P(PublishedExample, EncodesAndDecodesByteForByte) {
    const Example& example = GetParam();
    const Bytes expected = hex(example.hex);

    const auto encoded = proto_test::encode_any(example.message);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    // Compared as hex text, so a mismatch prints both byte sequences.
    EXPECT_EQ(hex_of(*encoded), hex_of(expected));

    // Decodes the bytes from the table, not the ones just encoded, so the reader is checked
    // independently of the writer.
    const auto decoded = proto_test::decode_any(proto_test::kind_of(example.message), expected);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(*decoded == example.message);
}

// The row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Envelopes, PublishedExample, testing::ValuesIn(examples()),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay message spends two bytes before its fields, the version and the variant's index: 1 + 1 +
// 16 = 18 and 1 + 1 + 32 = 34.
TEST(PublishedExample, SizesOfFixedArrayMessages) {
    // Join and Connected carry 16 raw bytes, Register and Challenge 32, and
    // RegisterV2 without an account one option byte more.
    EXPECT_EQ(proto::encode(RelayRequest{RelayRequest::Join{kToken}})->size(), 18u);
    EXPECT_EQ(proto::encode(RelayResponse{RelayResponse::Connected{kToken}})->size(), 18u);
    EXPECT_EQ(proto::encode(RelayRequest{RelayRequest::Register{kKey}})->size(), 34u);
    EXPECT_EQ(proto::encode(RelayResponse{RelayResponse::Challenge{kKey}})->size(), 34u);
    EXPECT_EQ(proto::encode(RelayRequest{RelayRequest::RegisterV2{kKey, std::nullopt}})->size(),
              35u);
    // AuthSalt is a plain struct with no variant index, so it takes 1 + 16 bytes.
    EXPECT_EQ(proto::encode(AuthSalt{kSalt})->size(), 17u);
}

// ---------------------------------------------------------------------------
// Values without a published example: each variant's fields in wire order.

TEST(WireRoundTrip, EveryRemainingVariant) {
    // Nested variants write one index per level. The middle button reads 01 version, 06 input, 01
    // button, 02 middle, 01 down. An option is a 00 or 01 byte followed by its value when present,
    // as in the RegisterV2 row, where 01 comes before the two account strings. The Devices row
    // starts with its count of 2, and its second device has an empty name, sent as a lone 00.
    const std::vector<std::pair<AnyMessage, std::string>> cases = {
        {SessionMsg{SessionMsg::Input{InputEvent::Button{MouseButton::Middle, true}}},
         "01 06 01 02 01"},
        {SessionMsg{SessionMsg::Input{InputEvent::Text{"hi"}}}, "01 06 04 02 68 69"},
        {SessionMsg{
             SessionMsg::Input{InputEvent::Key{Key::Named{{NamedKey::Kind::CapsLock}}, true}}},
         "01 06 03 01 13 01"},
        {SessionMsg{SessionMsg::Input{InputEvent::Key{Key::Char{U'\U0001F600'}, true}}},
         "01 06 03 00 04 F0 9F 98 80 01"},
        {SessionMsg{SessionMsg::Permissions{true, false}}, "01 08 01 00"},
        {SessionMsg{SessionMsg::PermissionRequest{PermissionKind::Elevated}}, "01 09 01"},
        {SessionMsg{
             SessionMsg::PermissionAnswer{PermissionKind::Elevated, false, DenyReason::Pending}},
         "01 0A 01 00 01 02"},
        {AuthHello{1, AuthMode::Code}, "01 01 00"},
        {RelayRequest{RelayRequest::Proof{{1, 2, 3}}}, "01 01 03 01 02 03"},
        {RelayRequest{RelayRequest::RegisterV2{kKey, AccountClaim{"a.b", "pc"}}},
         "01 05 " + hex_of(kKey) + " 01 03 61 2E 62 02 70 63"},
        {RelayRequest{RelayRequest::ListDevices{"tok"}}, "01 06 03 74 6F 6B"},
        {RelayResponse{RelayResponse::Registered{100000000}}, "01 01 80 C2 D7 2F"},
        {RelayResponse{RelayResponse::Incoming{kToken}}, "01 02 " + hex_of(kToken)},
        {RelayResponse{RelayResponse::Error{RelayErrorCode::AccountsDisabled}}, "01 05 07"},
        {RelayResponse{RelayResponse::Devices{
             {AccountDevice{123456789, "pc", true}, AccountDevice{999999999, "", false}}}},
         "01 07 02 95 9A EF 3A 02 70 63 01 FF 93 EB DC 03 00 00"},
    };
    for (const auto& [message, text] : cases) {
        // Adds the row's hex to any failure below, since all the rows share one test.
        SCOPED_TRACE(text);
        const auto encoded = proto_test::encode_any(message);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(hex_of(*encoded), text);
        const auto decoded = proto_test::decode_any(proto_test::kind_of(message), *encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_TRUE(*decoded == message);
    }
}

TEST(WireRoundTrip, ACharThatIsNoScalarValueTravelsAsReplacement) {
    // A surrogate cannot be written as UTF-8; the writer cannot fail, so it
    // sends U+FFFD rather than bytes the peer would refuse.
    const SessionMsg message =
        SessionMsg::Input{InputEvent::Key{Key::Char{char32_t{0xD800}}, true}};
    // A char is sent as a length and its UTF-8 bytes, so the replacement is 03 EF BF BD. The
    // trailing 01 is the key's down flag.
    EXPECT_EQ(hex_of(*proto::encode(message)), "01 06 03 00 03 EF BF BD 01");
}

TEST(WireRoundTrip, StringsThatAreNotUtf8TravelWithReplacementsThePeerAccepts) {
    // Monitor names from EDID, host names and system error texts are bytes
    // nobody checked; the peer refuses a message with a string that is not
    // UTF-8, so the writer sends U+FFFD for each maximal undecodable run.
    const std::string R = "\xEF\xBF\xBD";
    // `written` is what the sender holds and `read` what the peer must get. The number of
    // replacements follows the maximal bad runs: E2 82 is the start of a real three-byte character
    // and counts once, while ED cannot be followed by A0, so the surrogate's three bytes are
    // replaced one by one. C0 cannot start a character, and F4 cannot be followed by 90.
    const struct {
        const char* name;
        std::string written;
        std::string read;
    } cases[] = {
        {"Latin1Byte", "caf\xE9", "caf" + R},
        {"LoneFF", "DELL\xFF U2412M", "DELL" + R + " U2412M"},
        {"CutSequenceAtEnd", "ab\xE2\x82", "ab" + R},
        {"CutSequenceInside", "a\xE2\x82z", "a" + R + "z"},
        {"Surrogate", "\xED\xA0\x80", R + R + R},
        {"Overlong", "\xC0\xAF", R + R},
        {"PastU10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"ValidMultibyteKept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    // Encodes a message, checks its size and returns what a peer would decode. Being generic, it
    // serves both the session and the relay request messages below.
    const auto read_back = []<class T>(const T& message) {
        const auto encoded = *proto::encode(message);
        // The sizing pass has to count replacements too: "caf" plus one bad byte is 4 bytes in
        // memory but 6 on the wire. A size taken from the raw string would disagree with the bytes
        // written.
        EXPECT_EQ(1 + proto::wire::encoded_size(message), encoded.size());
        auto read = proto::decode<T>(encoded);
        EXPECT_TRUE(read.has_value()) << read.error().message();
        // After a failed decode this returns a default message, so the caller's comparison can
        // still run without reading a missing value.
        return read.value_or(T{});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the same text in every string of the message, the monitor's nested name included,
        // so a field that skips the replacement step is noticed.
        const SessionMsg info =
            HostInfo{c.written, c.written, {MonitorInfo{c.written, 1, 1, true}}, 0};
        const SessionMsg bye = SessionMsg::Bye{c.written};
        const SessionMsg text = SessionMsg::Input{InputEvent::Text{c.written}};
        const RelayRequest claim =
            RelayRequest::RegisterV2{kKey, AccountClaim{c.written, c.written}};
        const SessionMsg info_read = HostInfo{c.read, c.read, {MonitorInfo{c.read, 1, 1, true}}, 0};
        const SessionMsg bye_read = SessionMsg::Bye{c.read};
        const SessionMsg text_read = SessionMsg::Input{InputEvent::Text{c.read}};
        const RelayRequest claim_read =
            RelayRequest::RegisterV2{kKey, AccountClaim{c.read, c.read}};
        EXPECT_EQ(read_back(info), info_read);
        EXPECT_EQ(read_back(bye), bye_read);
        EXPECT_EQ(read_back(text), text_read);
        EXPECT_EQ(read_back(claim), claim_read);
    }
}

// ---------------------------------------------------------------------------
// Primitives.

TEST(Varint, WriterUsesFewestBytes) {
    // Each byte carries seven bits, lowest first, and its top bit says that more follow. 127 is
    // the last value to fit one byte and 128 the first to need two. 65535 splits into 7F, 7F and
    // 3, sent as FF FF 03. The 64-bit maximum needs ten bytes, nine with seven bits and a last one
    // with a single bit.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "00"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {65535, "FF FF 03"},
        {4294967295u, "FF FF FF FF 0F"},
        {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& [value, text] : cases) {
        Bytes out;
        proto::wire::write_varint(out, value);
        EXPECT_EQ(hex_of(out), text) << value;
    }
}

// One read of a single integer. A row with a value must succeed and leave `left` bytes; a row
// without one must fail with `error`.
struct VarintCase {
    const char* name;
    int width;  // 16, 32 or 64
    std::string hex;
    std::optional<std::uint64_t> value;  // or the error below
    // The default lets successful rows omit it; it is compared just when `value` is empty.
    WireError error = WireError::Truncated;
    std::size_t left = 0;  // bytes left after a successful read
};

class VarintBoundary : public testing::TestWithParam<VarintCase> {};

TEST_P(VarintBoundary, ReadsOrRefusesPerWidth) {
    const VarintCase& c = GetParam();
    const Bytes input = hex(c.hex);
    proto::wire::Reader in(input);
    std::uint64_t value = 0;
    // The same bytes can be valid for one width and too long for another, so the row chooses the
    // read function. The cases use 16, 32 and 64, and the last goes through the default.
    switch (c.width) {
        case 16:
            value = in.u16();
            break;
        case 32:
            value = in.u32();
            break;
        default:
            value = in.u64();
            break;
    }
    // The read functions return a plain number and record failure in the reader, so ok() has to be
    // looked at before the number means anything. After a failure the number is not compared.
    if (c.value) {
        ASSERT_TRUE(in.ok()) << proto::message(*in.error());
        EXPECT_EQ(value, *c.value);
        // Shows that the reader stops at the integer's last byte: AC 02 FF gives 300 and leaves
        // the FF.
        EXPECT_EQ(in.rest().size(), c.left);
    } else {
        ASSERT_FALSE(in.ok());
        EXPECT_EQ(*in.error(), c.error);
    }
}

// The limit sits in the last byte a width allows. A u16 has 16 - 14 = 2 bits left for its third
// byte, so 03 fits and 04 overflows; a u32 has 4 bits for its fifth, so 0F fits and 10 does not; a
// u64 has 1 bit for its tenth. A last byte that asks for more is an overflow as well. Overlong
// forms such as 80 80 00 are accepted as long as they end within the width.
INSTANTIATE_TEST_SUITE_P(
    Widths, VarintBoundary,
    testing::Values(
        VarintCase{"U16Max", 16, "FF FF 03", 65535},
        VarintCase{"U16ThirdByte04", 16, "FF FF 04", std::nullopt, WireError::VarintOverflow},
        VarintCase{"U16ThirdByteContinues", 16, "80 80 80 00", std::nullopt,
                   WireError::VarintOverflow},
        VarintCase{"U16Overlong", 16, "80 80 00", 0},
        VarintCase{"U16EndsEarly", 16, "FF FF", std::nullopt, WireError::Truncated},
        VarintCase{"U16Empty", 16, "", std::nullopt, WireError::Truncated},
        VarintCase{"U32Max", 32, "FF FF FF FF 0F", 4294967295u},
        VarintCase{"U32FifthByte10", 32, "FF FF FF FF 10", std::nullopt, WireError::VarintOverflow},
        VarintCase{"U32FifthByteContinues", 32, "80 80 80 80 80 00", std::nullopt,
                   WireError::VarintOverflow},
        VarintCase{"U32Overlong", 32, "80 80 80 80 00", 0},
        VarintCase{"U32EndsEarly", 32, "FF FF FF FF", std::nullopt, WireError::Truncated},
        VarintCase{"U64Max", 64, "FF FF FF FF FF FF FF FF FF 01",
                   std::numeric_limits<std::uint64_t>::max()},
        VarintCase{"U64TenthByte02", 64, "FF FF FF FF FF FF FF FF FF 02", std::nullopt,
                   WireError::VarintOverflow},
        VarintCase{"U64TenthByteContinues", 64, "80 80 80 80 80 80 80 80 80 81 00", std::nullopt,
                   WireError::VarintOverflow},
        VarintCase{"U64Overlong", 64, "80 80 80 80 80 80 80 80 80 00", 0},
        VarintCase{"U64EndsEarly", 64, "FF FF FF FF FF FF FF FF FF", std::nullopt,
                   WireError::Truncated},
        VarintCase{"StopsAtItsEnd", 32, "AC 02 FF", 300, WireError::Truncated, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Zigzag, MapsBothWaysWithoutOverflow) {
    constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    // Zero and positive numbers map to 2n and negative ones to -2n - 1, so values near zero stay
    // short: -50 becomes 99 and 50 becomes 100. At the minimum, doubling in 32 signed bits would
    // overflow, and the expected result is the largest unsigned value.
    const std::vector<std::pair<std::int32_t, std::uint32_t>> cases = {
        {0, 0}, {-1, 1}, {1, 2}, {-50, 99}, {50, 100}, {min, 4294967295u}, {max, 4294967294u},
    };
    for (const auto& [n, u] : cases) {
        EXPECT_EQ(proto::wire::zigzag(n), u) << n;
        EXPECT_EQ(proto::wire::unzigzag(u), n) << u;
    }
    // Sends both extremes through a real message. The minimum becomes 4294967295, five bytes
    // ending in 0F, and the maximum is one less, so its first byte is FE.
    const SessionMsg extremes = SessionMsg::Input{InputEvent::Scroll{min, max}};
    EXPECT_EQ(hex_of(*proto::encode(extremes)), "01 06 02 FF FF FF FF 0F FE FF FF FF 0F");
    EXPECT_TRUE(*proto::decode<SessionMsg>(*proto::encode(extremes)) == extremes);
}

// ---------------------------------------------------------------------------
// Refusals: whole envelopes and the error decode reports.

struct Malformed {
    const char* name;
    Kind kind;
    std::string hex;
    // The exact error expected, not just any refusal, so the order in which the reader checks
    // things is part of the test.
    ProtoError error;
};

ProtoError malformed(WireError e) {
    return ProtoError::Malformed{e};
}

// Rows usually start from a valid message and spoil one thing, leaving the bytes before it sound
// so that the reader gets as far as the fault. What the reader meets first decides the error: a
// wrong version is reported without looking at the body, which is why 00 FF FF is an unsupported
// version and not a malformed message.
std::vector<Malformed> malformed_cases() {
    using enum WireError;
    const std::string key_hex = hex_of(kKey);
    // Bytes left after a complete message are reported as Truncated, the same error as too few
    // bytes. A char's length is judged before its bytes are looked for, so a length of 5 with
    // nothing after it is InvalidChar, while a length of 2 with one byte present is Truncated. The
    // 64 by 64 frame announcing 4294967295 tiles must be refused as Truncated, although its grid
    // has room for one tile.
    return {
        // Envelope.
        {"EmptyInput", Kind::Session, "", ProtoError::Empty{}},
        {"Version2", Kind::Session, "02 04", ProtoError::UnsupportedVersion{2}},
        {"VersionZeroNotLookedPast", Kind::Response, "00 FF FF", ProtoError::UnsupportedVersion{0}},
        {"VersionOnly", Kind::Session, "01", malformed(Truncated)},
        {"TrailingByte", Kind::Session, "01 04 00", malformed(Truncated)},
        {"TrailingByteRelay", Kind::Response, "01 04 04", malformed(Truncated)},
        // Varints inside messages.
        {"MoveXThirdByte04", Kind::Session, "01 06 00 FF FF 04 00", malformed(VarintOverflow)},
        {"MoveXEndsEarly", Kind::Session, "01 06 00 FF FF", malformed(Truncated)},
        {"SelectMonitorFifthByte10", Kind::Session, "01 05 FF FF FF FF 10",
         malformed(VarintOverflow)},
        {"FrameAckTenthByte02", Kind::Session, "01 03 FF FF FF FF FF FF FF FF FF 02",
         malformed(VarintOverflow)},
        {"TagSixBytes", Kind::Session, "01 80 80 80 80 80 00", malformed(VarintOverflow)},
        {"ConnectIdOverflow", Kind::Request, "01 02 FF FF FF FF 1F", malformed(VarintOverflow)},
        // Tags: enumerations refuse with UnknownTag, bools with InvalidBool,
        // option tags with InvalidOption, even for the same byte.
        {"SessionMsgIndex11", Kind::Session, "01 0B", malformed(UnknownTag)},
        {"SessionMsgIndexHuge", Kind::Session, "01 FF FF FF FF 0F", malformed(UnknownTag)},
        {"InputEventIndex5", Kind::Session, "01 06 05", malformed(UnknownTag)},
        {"NamedKeyIndex21", Kind::Session, "01 06 03 01 15 00", malformed(UnknownTag)},
        {"MouseButtonIndex3", Kind::Session, "01 06 01 03 00", malformed(UnknownTag)},
        {"DenyReasonIndex3", Kind::Session, "01 0A 00 00 01 03", malformed(UnknownTag)},
        {"ConfirmRole2", Kind::Session, "01 00 02", malformed(UnknownTag)},
        {"PermissionKind2", Kind::Session, "01 09 02", malformed(UnknownTag)},
        {"KeyIndex2", Kind::Session, "01 06 03 02", malformed(UnknownTag)},
        {"AuthMode2", Kind::Hello, "01 01 02", malformed(UnknownTag)},
        {"PermissionsBool2", Kind::Session, "01 08 02 00", malformed(InvalidBool)},
        {"ButtonDownBool2", Kind::Session, "01 06 01 00 02", malformed(InvalidBool)},
        {"FrameKeyBool2", Kind::Session, "01 02 01 40 40 02 00", malformed(InvalidBool)},
        {"DeniedReasonTag2", Kind::Session, "01 0A 00 00 02", malformed(InvalidOption)},
        {"RegisterV2AccountTag2", Kind::Request, "01 05 " + key_hex + " 02",
         malformed(InvalidOption)},
        {"RegisterV2AccountTagMissing", Kind::Request, "01 05 " + key_hex, malformed(Truncated)},
        // Chars.
        {"CharLength0", Kind::Session, "01 06 03 00 00 01", malformed(InvalidChar)},
        {"CharLength5", Kind::Session, "01 06 03 00 05 61 61 61 61 61 01", malformed(InvalidChar)},
        {"CharLength5NothingAfter", Kind::Session, "01 06 03 00 05", malformed(InvalidChar)},
        {"CharBytesMissing", Kind::Session, "01 06 03 00 02 C3", malformed(Truncated)},
        {"CharNotUtf8", Kind::Session, "01 06 03 00 01 FF 01", malformed(InvalidChar)},
        {"CharCutSequence", Kind::Session, "01 06 03 00 01 C3 01", malformed(InvalidChar)},
        {"CharTailNotUtf8", Kind::Session, "01 06 03 00 02 61 FF 01", malformed(InvalidChar)},
        // Strings and byte vectors.
        {"StringCutShort", Kind::Session, "01 07 03 61 62", malformed(Truncated)},
        {"StringFFFE", Kind::Session, "01 07 02 FF FE", malformed(InvalidUtf8)},
        {"StringSurrogate", Kind::Session, "01 07 03 ED A0 80", malformed(InvalidUtf8)},
        {"StringOverlongNul", Kind::Session, "01 07 02 C0 80", malformed(InvalidUtf8)},
        {"StringAboveUnicode", Kind::Session, "01 07 04 F4 90 80 80", malformed(InvalidUtf8)},
        {"StringLengthOverflows", Kind::Session, "01 07 FF FF FF FF FF FF FF FF FF 01",
         malformed(Truncated)},
        {"ProofHugeWithTenBytes", Kind::Request,
         "01 01 80 D0 AC F3 0E 00 01 02 03 04 05 06 07 08 09", malformed(Truncated)},
        {"TileDataCutShort", Kind::Session, "01 02 01 40 40 01 01 00 00 40 40 03 AA BB",
         malformed(Truncated)},
        {"FrameTilesCountHuge", Kind::Session, "01 02 01 40 40 01 FF FF FF FF 0F 00",
         malformed(Truncated)},
        {"HostInfoMonitorCutShort", Kind::Session, "01 01 02 70 63 05 6C 69 6E 75 78 01 04 44 50",
         malformed(Truncated)},
        // Fixed arrays.
        {"SaltFifteenBytes", Kind::Salt, "01 " + hex_of(counting_bytes<15>(0)),
         malformed(Truncated)},
        {"JoinTokenShort", Kind::Request, "01 03 00 01 02", malformed(Truncated)},
        // Relay responses.
        {"RelayResponseIndex8", Kind::Response, "01 08", malformed(UnknownTag)},
        {"RelayRequestIndex7", Kind::Request, "01 07", malformed(UnknownTag)},
        {"ErrorCode8", Kind::Response, "01 05 08", malformed(UnknownTag)},
        {"AccountState4", Kind::Response, "01 06 80 C2 D7 2F 04", malformed(UnknownTag)},
        {"DeviceOnlineBool2", Kind::Response, "01 07 01 01 00 02", malformed(InvalidBool)},
        {"DeviceNameNotUtf8", Kind::Response, "01 07 01 01 01 FF 01", malformed(InvalidUtf8)},
        {"DevicesCountHuge", Kind::Response, "01 07 FF FF FF FF FF FF FF FF FF 01 01 00 00",
         malformed(Truncated)},
        {"ChallengeShort", Kind::Response, "01 00 " + hex_of(counting_bytes<31>(0)),
         malformed(Truncated)},
    };
}

class MalformedInput : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, IsRefusedWithTheExactError) {
    const Malformed& c = GetParam();
    // The same bytes can mean different things to different types, so the row's kind picks the
    // reader.
    const auto decoded = proto_test::decode_any(c.kind, hex(c.hex));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error() == c.error)
        << "got: " << decoded.error().message() << "\nwant: " << c.error.message();
    // Compares the text as well, which is what a person would get to see.
    EXPECT_EQ(decoded.error().message(), c.error.message());
    if (c.kind == Kind::Session) {
        // A received record is decoded with its tiles left in place, and refused the same way.
        const auto record = std::make_shared<const Bytes>(hex(c.hex));
        // The record is its own shared copy of the bytes, passed both as the range to read and as
        // the owner for tile views. Both ways of decoding must agree on the error, or a message
        // would be judged differently by how it arrived.
        const auto shared = proto::decode_shared<SessionMsg>(*record, record);
        ASSERT_FALSE(shared.has_value());
        EXPECT_TRUE(shared.error() == c.error) << "got: " << shared.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(Envelopes, MalformedInput, testing::ValuesIn(malformed_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Forms a strict reader might refuse but this one must accept.
TEST(LenientInput, AcceptsOverlongIndexesAndAnyHelloVersion) {
    // In the first row both the variant index and the role are 0 spelled 80 00. In the row with 14
    // C8 01 the function key's number is a raw byte, not a varint: C8 is 200 and the 01 after it
    // is the down flag. Read as a varint, C8 01 would swallow that flag and the message would end
    // too early.
    const std::vector<std::tuple<Kind, std::string, AnyMessage>> cases = {
        // An enumeration index in an overlong form is still its index.
        {Kind::Session, "01 80 00 80 00", SessionMsg{SessionMsg::Confirm{false}}},
        {Kind::Session, "01 06 00 80 80 00 00",
         SessionMsg{SessionMsg::Input{InputEvent::Move{0, 0}}}},
        // A char run of two characters yields the first.
        {Kind::Session, "01 06 03 00 02 61 62 01",
         SessionMsg{SessionMsg::Input{InputEvent::Key{Key::Char{U'a'}, true}}}},
        // Function-key numbers are not the encoding's concern.
        {Kind::Session, "01 06 03 01 14 00 01",
         SessionMsg{SessionMsg::Input{InputEvent::Key{Key::Named{NamedKey::function(0)}, true}}}},
        {Kind::Session, "01 06 03 01 14 C8 01",
         SessionMsg{SessionMsg::Input{InputEvent::Key{Key::Named{NamedKey::function(200)}, true}}}},
        // The hello's version byte is the receiver's to check.
        {Kind::Hello, "01 07 00", AuthHello{7, AuthMode::Code}},
        // A reason may come with a grant; the reader keeps what was sent.
        {Kind::Session, "01 0A 00 01 01 01",
         SessionMsg{
             SessionMsg::PermissionAnswer{PermissionKind::Control, true, DenyReason::Unsupported}}},
    };
    for (const auto& [kind, text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto decoded = proto_test::decode_any(kind, hex(text));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_TRUE(*decoded == expected);
    }
}

// ---------------------------------------------------------------------------
// Allocation bounds.

TEST(AllocationBound, HugeAnnouncedLengthsAllocateNothingLarge) {
    // 80 D0 AC F3 0E is the varint for 4,000,000,000. Each input holds a few bytes after its
    // announced length, so a reader that reserved by the announced number would ask for gigabytes
    // before noticing that the data ends.
    const std::vector<std::pair<Kind, std::string>> cases = {
        // A byte vector announcing 4,000,000,000 bytes with 10 present.
        {Kind::Request, "01 01 80 D0 AC F3 0E 00 01 02 03 04 05 06 07 08 09"},
        // A tile whose data announces 4,000,000,000 bytes.
        {Kind::Session, "01 02 01 40 40 01 01 00 00 40 40 80 D0 AC F3 0E AA BB"},
        // Sequences announcing billions of records.
        {Kind::Session, "01 02 01 40 40 01 80 D0 AC F3 0E 00 00 40 40 00"},
        {Kind::Session, "01 01 00 00 80 D0 AC F3 0E 00 01 01 01"},
        {Kind::Response, "01 07 80 D0 AC F3 0E 01 00 00"},
        // A string announcing 2^63 bytes.
        {Kind::Session, "01 07 80 80 80 80 80 80 80 80 80 01 61"},
    };
    for (const auto& [kind, text] : cases) {
        SCOPED_TRACE(text);
        // Parsed before the probe is reset, so the allocations made by hex() do not count towards
        // the decode.
        const Bytes input = hex(text);
        proto_test::reset_largest_allocation();
        const auto decoded = proto_test::decode_any(kind, input);
        // Read before the assertions, which may allocate memory of their own.
        const std::size_t largest = proto_test::largest_allocation();
        ASSERT_FALSE(decoded.has_value());
        EXPECT_TRUE(decoded.error() == malformed(WireError::Truncated));
        // Leaves room for small bookkeeping but not for a buffer sized by the announced length.
        EXPECT_LT(largest, 256u);
    }
}

TEST(AllocationBound, SequenceReservationStopsAtOneMebibyte) {
    // 43 bytes per device follow a count of 30,000 devices, enough for devices
    // with 40-character names, so the count could be honest; still no more than
    // 1 MiB is reserved before elements arrive. The first device is refused, so
    // nothing grows past the reservation.
    constexpr std::size_t count = 30'000;
    // Version 1, then index 7, the device list.
    Bytes input{1, 7};
    proto::wire::write_varint(input, count);
    // The first device: ID 1, an empty name and an online byte of 02, which is not a bool.
    // Decoding stops here, after the reservation and before a second element.
    input.insert(input.end(), {0x01, 0x00, 0x02});
    // Adds 1,290,000 zero bytes that are not reached. They are there so that the count of 30,000
    // looks plausible against the bytes that remain.
    input.resize(input.size() + 43 * count, 0x00);
    proto_test::reset_largest_allocation();
    const auto decoded = proto::decode<RelayResponse>(input);
    const std::size_t largest = proto_test::largest_allocation();
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error() == malformed(WireError::InvalidBool));
    // Without this lower bound a reader that reserves nothing would pass, and the cap below would
    // go untested.
    EXPECT_GT(largest, std::size_t{512 * 1024});  // it did reserve ahead
    EXPECT_LE(largest, std::size_t{1024 * 1024});
}

// A whole frame of the smallest elements the encoding allows: a frame of empty tiles on a huge
// grid, a device list of nameless devices. Decoding costs at most a few times the message
// (here: the message itself plus at most three times its size held at once), however it ends.
Bytes whole_frame_of(std::uint8_t tag, const Bytes& head, const Bytes& element) {
    // The 16 bytes leave room for the version, the tag and the count, which together need at most
    // 6 here, since a count below 2^28 fits in four varint bytes.
    const std::size_t limit = proto::frame::MAX_FRAME - 16;
    // Rounds down to whole elements: with no head and 3-byte devices, 16,777,200 / 3 gives
    // 5,592,400 of them. `element` must not be empty, as its size is the divisor, and `head` must
    // be shorter than the limit.
    const std::size_t n = (limit - head.size()) / element.size();
    Bytes out{1, tag};
    out.insert(out.end(), head.begin(), head.end());
    // The count is written after the head, because the fields before the list come first on the
    // wire.
    proto::wire::write_varint(out, n);
    out.reserve(out.size() + n * element.size());
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), element.begin(), element.end());
    return out;
}

TEST(AllocationBound, AWholeFrameOfTinyElementsDecodesIntoAFewTimesItsSize) {
    // The head of a frame up to its tile list: sequence number, width, height and keyframe flag. A
    // grid this large needs far more tiles than the 3,355,437 that fit in the message, so the
    // number of tiles is not out of proportion to the grid.
    Bytes huge_grid{0x01};  // seq 1
    proto::wire::write_varint(huge_grid, 0xFFFF'FFFFu);
    proto::wire::write_varint(huge_grid, 0xFFFF'FFFFu);
    huge_grid.push_back(0x01);  // keyframe
    struct Case {
        const char* name;
        Kind kind;
        Bytes input;
        // When set, the input is decoded as a relay response that keeps at most this many devices;
        // when empty, the ordinary decoder for `kind` is used.
        std::optional<std::uint64_t> device_limit;
        bool decodes;
    };
    // The same device list appears twice: without a limit it must be refused, and with a limit of
    // 32 it must decode. A tile of five zero bytes has zero position, size and data length; a
    // device of 1, 0, 1 has ID 1, no name and is online.
    const Case cases[] = {
        {"empty_tiles", Kind::Session, whole_frame_of(2, huge_grid, {0, 0, 0, 0, 0}), std::nullopt,
         false},
        {"nameless_devices", Kind::Response, whole_frame_of(7, {}, {1, 0, 1}), std::nullopt, false},
        {"nameless_devices_kept_to_32", Kind::Response, whole_frame_of(7, {}, {1, 0, 1}), 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset after the inputs are built, so the cost of building them does not set the peak.
        proto_test::reset_peak_held();
        bool decoded = false;
        std::size_t kept = 0;
        if (c.device_limit) {
            // A list longer than the limit is no error here: the answer succeeds with the extra
            // devices left out.
            const auto answer = proto::decode_response(c.input, *c.device_limit);
            decoded = answer.has_value();
            if (decoded) kept = std::get<RelayResponse::Devices>(*answer).devices.size();
        } else {
            decoded = proto_test::decode_any(c.kind, c.input).has_value();
        }
        EXPECT_EQ(decoded, c.decodes);
        if (c.device_limit) {
            // The message lists millions of devices, so exactly the limit must be kept; fewer
            // would mean that entries were lost.
            EXPECT_EQ(kept, *c.device_limit);
        }
        // Checked for refused inputs too, as a message that ends in an error must not cost more on
        // the way there. For an input of about 16 MiB the ceiling is about 48 MiB.
        EXPECT_LE(proto_test::peak_held(), 3 * c.input.size());
    }
}

TEST(AllocationBound, AFrameWithMoreTilesThanItsGridIsRefused) {
    // At 64 pixels a tile this is one column and two rows, so the grid holds two tiles.
    Frame frame{1, 64, 128, true, {}};
    // The y positions are 0, 64 and 0 again, so the third tile repeats the first one's place.
    for (std::uint32_t i = 0; i < 3; ++i) frame.tiles.push_back({0, 64 * (i % 2), 64, 64, {1}});
    // The writer does not compare the tiles with the grid, so this succeeds and the refusal has to
    // come from the reader.
    const auto encoded = proto::encode(SessionMsg(frame));
    ASSERT_TRUE(encoded);
    const auto decoded = proto::decode<SessionMsg>(*encoded);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error() == malformed(WireError::TooMany)) << decoded.error().message();
    // With two tiles the same frame fits its grid exactly and must be accepted, which shows that
    // the limit is not one too low.
    frame.tiles.pop_back();
    const auto two = proto::encode(SessionMsg(frame));
    EXPECT_TRUE(proto::decode<SessionMsg>(*two));
}

// ---------------------------------------------------------------------------
// Envelope size limit and error texts.

TEST(EnvelopeLimit, CountsTheVersionByte) {
    // Bye = tag byte, a 4-byte length and the text: a text of 16,777,210
    // bytes makes a body of 16,777,215 and an envelope of 16,777,216.
    const std::size_t fits = proto::frame::MAX_FRAME - 6;
    // The size adds up as 1 version byte, 1 tag byte, 4 length bytes and 16,777,210 of text,
    // exactly the limit.
    const auto ok = proto::encode(SessionMsg{SessionMsg::Bye{std::string(fits, 'x')}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), proto::frame::MAX_FRAME);

    const auto over = proto::encode(SessionMsg{SessionMsg::Bye{std::string(fits + 1, 'x')}});
    ASSERT_FALSE(over.has_value());
    // The reported size is that of the whole envelope, version byte included, which is one byte
    // over.
    EXPECT_TRUE(over.error() == ProtoError{ProtoError::FrameTooLarge{16777217}});
    EXPECT_EQ(over.error().message(), "frame of 16777217 bytes is over the 16777216 byte limit");
}

TEST(ErrorText, EveryVariantShowsItsFixedText) {
    // The texts are compared in full, so rewording one means changing its row. The version numbers
    // 2 and 255 show that the byte is printed as a number and not as a character.
    const std::vector<std::pair<ProtoError, std::string>> cases = {
        {ProtoError::FrameTooLarge{16777217},
         "frame of 16777217 bytes is over the 16777216 byte limit"},
        {ProtoError::Empty{}, "empty message"},
        {ProtoError::UnsupportedVersion{2},
         "protocol version 2 is not supported (this build speaks 1)"},
        {ProtoError::UnsupportedVersion{255},
         "protocol version 255 is not supported (this build speaks 1)"},
        {malformed(WireError::Truncated),
         "malformed message: Hit the end of buffer, expected more data"},
        {malformed(WireError::InvalidBool), "malformed message: Found a bool that wasn't 0 or 1"},
        {malformed(WireError::InvalidChar), "malformed message: Found an invalid unicode char"},
        {malformed(WireError::InvalidUtf8), "malformed message: Tried to parse invalid utf-8"},
        {malformed(WireError::InvalidOption),
         "malformed message: Found an Option discriminant that wasn't 0 or 1"},
        {malformed(WireError::VarintOverflow),
         "malformed message: A variable-length integer did not end within its width"},
        {malformed(WireError::UnknownTag), "malformed message: Could not decode the message"},
        {ProtoError::Io{proto::IoKind::UnexpectedEof, "early eof"}, "connection: early eof"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(TextForms, AuthModeAndRelayErrorCode) {
    EXPECT_EQ(to_string(AuthMode::Code), "Code");
    EXPECT_EQ(to_string(AuthMode::Password), "Password");
    // The expected names come from a shared table, so a code added there is checked here without a
    // change to this test.
    for (const auto& [code, text] : velto_test::relay_error_names()) {
        EXPECT_EQ(to_string(code), text);
    }
}

// A frame decoded out of a shared record reads its tiles in place, and they keep the record alive
// after everyone else has let it go; every other byte field is still copied.
TEST(SharedDecode, TilesAreViewsIntoTheRecordThatKeepItAlive) {
    // A width of 130 makes three columns of 64, 64 and 2 pixels. The middle tile has no data, to
    // cover a view of nothing between two real ones.
    const Frame frame{.seq = 9,
                      .width = 130,
                      .height = 64,
                      .key = true,
                      .tiles = {Tile{0, 0, 64, 64, Bytes(40, 0x5A)}, Tile{64, 0, 64, 64, {}},
                                Tile{128, 0, 2, 64, Bytes{1, 2, 3}}}};
    auto record = std::make_shared<Bytes>(*proto::encode(SessionMsg{frame}));
    // Plain pointers, remembered to compare addresses later. They do not keep the record alive.
    const std::uint8_t* begin = record->data();
    const std::uint8_t* end = begin + record->size();
    auto decoded = proto::decode_shared<SessionMsg>(*record, record);
    // Drops the test's own hold on the record. From here the decoded tiles alone keep the bytes
    // alive; if they did not, the reads below would touch freed memory, which AddressSanitizer
    // reports.
    record.reset();
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const auto* read = std::get_if<SessionMsg::Frame>(&*decoded);
    ASSERT_NE(read, nullptr);
    // Compares contents, which goes through the tile views after the test has let the record go.
    EXPECT_EQ(*read, frame);
    for (const Tile& tile : read->tiles) {
        // An empty tile has no bytes to locate, so its pointer need not lie inside the record.
        if (tile.data.empty()) continue;
        // The data must lie wholly within the record's buffer. A copy would have its own storage
        // and fail this check, even though the contents are equal.
        EXPECT_TRUE(tile.data.data() >= begin && tile.data.data() + tile.data.size() <= end);
    }
    // A copied message shares the bytes and outlives the first.
    const SessionMsg copy = *decoded;
    decoded = std::unexpected(ProtoError::Empty{});
    EXPECT_EQ(std::get<SessionMsg::Frame>(copy), frame);
}

TEST(WireReader, ReadsOneValueAndLeavesTheRest) {
    // The per-type reader stops at its value's end and advances the range
    // only on success.
    const Bytes input = hex("02 01 63 01 FF");
    // A view that the reads below move forward; `input` owns the bytes and must outlive it.
    std::span<const std::uint8_t> rest(input);
    // Takes 02 as the ID, 01 63 as the name "c" and 01 as the online flag, which leaves the FF.
    const auto device = proto::wire::read<AccountDevice>(rest);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(*device, (AccountDevice{2, "c", true}));
    EXPECT_EQ(rest.size(), 1u);

    // The FF announces another varint byte and none follows, so the ID is cut short. The range
    // must still hold that byte afterwards, so a caller can tell where the failed value began.
    const auto bad = proto::wire::read<AccountDevice>(rest);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), WireError::Truncated);
    EXPECT_EQ(rest.size(), 1u);
}

}  // namespace
