/*
 * Converts protocol messages to and from a compact byte form: integers mostly as base-128 varints,
 * strings and byte runs behind a length, unions behind an index. Each type has a put and a get
 * that must visit the same fields in the same order, since nothing in the bytes names a field. The
 * put side is templated on its output, so one definition both writes bytes and measures them. The
 * get side draws everything from a Reader whose first error sticks and turns later reads into zero
 * or empty results. read() checks that error once at the end and discards a partial value.
 */
#include "proto/wire.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "proto/utf8.hpp"

namespace proto::wire {

namespace m = messages;

// ---------------------------------------------------------------------------
// Reader primitives.

namespace {

// Up-front reservation for a sequence never exceeds this many bytes.
constexpr std::size_t RESERVE_LIMIT = 1024 * 1024;

}  // namespace

// Keeps the first error, so the code reported is the cause and not a follow-on failure from code
// that went on reading.
void Reader::fail(WireError error) {
    if (!error_) error_ = error;
}

// Reads groups of seven bits, lowest first; the high bit of a byte announces another. AC 02 gives
// 0x2C + (2 << 7) = 300. Bytes are consumed only on success, so after a failure rest_ still starts
// at the bad number. Padded forms are accepted: 80 00 reads as zero.
std::uint64_t Reader::varint(unsigned max_bytes, std::uint8_t last_max) {
    if (error_) return 0;
    std::uint64_t value = 0;
    // The loop needs no bound of its own: u16, u32 and u64 pass a last_max below 0x80, so at byte
    // max_bytes the number either ends or overflows, and the shift stays at 63 or less.
    for (unsigned i = 0;; ++i) {
        if (i >= rest_.size()) {
            fail(WireError::Truncated);
            return 0;
        }
        const std::uint8_t b = rest_[i];
        // The last allowed byte may only carry the bits left in the width,
        // which also rules out a continuation bit there.
        if (i + 1 == max_bytes && b > last_max) {
            fail(WireError::VarintOverflow);
            return 0;
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            rest_ = rest_.subspan(i + 1);
            return value;
        }
    }
}

std::uint8_t Reader::u8() {
    const auto b = take(1);
    return b.empty() ? 0 : b[0];
}

std::uint16_t Reader::u16() {
    // Two full groups carry 14 bits and the third byte, capped at 3, the last two, so the cast
    // loses nothing.
    return static_cast<std::uint16_t>(varint(3, 0x03));
}
std::uint32_t Reader::u32() {
    // Four full groups carry 28 bits, which leaves four for the fifth byte.
    return static_cast<std::uint32_t>(varint(5, 0x0F));
}
std::uint64_t Reader::u64() {
    // Nine full groups carry 63 bits, which leaves one for the tenth byte.
    return varint(10, 0x01);
}
std::int32_t Reader::i32() {
    return unzigzag(u32());
}

bool Reader::boolean() {
    const auto b = take(1);
    if (b.empty()) return false;
    // Refusing other non-zero bytes gives each truth value exactly one encoding.
    if (b[0] > 1) fail(WireError::InvalidBool);
    return b[0] == 1;
}

// Returns an index below count, or 0 once any error is set. The enum readers cast the result
// without checking first, so it has to be in range even after a failure.
std::uint32_t Reader::tag(std::uint32_t count) {
    const std::uint32_t index = u32();
    if (ok() && index >= count) fail(WireError::UnknownTag);
    return ok() ? index : 0;
}

bool Reader::option() {
    const auto b = take(1);
    if (b.empty()) return false;
    // Works like boolean(), but reports a bad presence byte under its own error code.
    if (b[0] > 1) fail(WireError::InvalidOption);
    return b[0] == 1;
}

// The gate that lengths pass before payload bytes are touched. The comparison is done in 64 bits,
// ahead of the casts, so a huge length cannot shrink into a plausible one where size_t is
// narrower. The result is a view into the input, not a copy. It is empty both on failure and for n
// = 0, so a caller that must tell these apart asks ok().
std::span<const std::uint8_t> Reader::take(std::uint64_t n) {
    if (error_) return {};
    if (n > rest_.size()) {
        fail(WireError::Truncated);
        return {};
    }
    const auto out = rest_.first(static_cast<std::size_t>(n));
    rest_ = rest_.subspan(static_cast<std::size_t>(n));
    return out;
}

std::string Reader::string() {
    const auto raw = take(u64());
    if (!ok()) return {};
    // Checked on the view, so a bad string is refused before anything is allocated for it.
    if (!utf8::is_valid(raw)) {
        fail(WireError::InvalidUtf8);
        return {};
    }
    return std::string(raw.begin(), raw.end());
}

char32_t Reader::character() {
    const std::uint64_t n = u64();
    if (!ok()) return 0;
    // A UTF-8 character takes at most four bytes. Testing this before take() makes an oversized
    // length report InvalidChar even when the bytes are missing as well.
    if (n > 4) {
        fail(WireError::InvalidChar);
        return 0;
    }
    const auto raw = take(n);
    if (!ok()) return 0;
    // An empty run counts as valid UTF-8, but decode_one() reads the first byte unconditionally,
    // so emptiness needs its own test.
    if (raw.empty() || !utf8::is_valid(raw)) {
        fail(WireError::InvalidChar);
        return 0;
    }
    // Further characters in the same run are passed over.
    return utf8::decode_one(raw).scalar;
}

Bytes Reader::bytes() {
    const auto raw = take(u64());
    // After an error the view is empty, and so is the vector.
    return Bytes(raw.begin(), raw.end());
}

Block Reader::block() {
    const auto raw = take(u64());
    // Covers a zero length as well as a failed read; only ok() tells them apart.
    if (raw.empty()) return {};
    // With an owner the block is built from the view itself plus that owner. Otherwise the payload
    // is first copied into a Bytes, since nothing here would keep the viewed input alive.
    if (owner_) return Block(raw, owner_);
    return Block(Bytes(raw.begin(), raw.end()));
}

// Returns the count as sent and sets reserve to what may be allocated up front. With 100 bytes
// left, a count of 50 small elements reserves 50, while a count of 1000 reserves 0 but is still
// returned as 1000, so the caller has to deal with it.
std::uint64_t Reader::count(std::size_t element_size, std::size_t& reserve) {
    const std::uint64_t n = u64();
    reserve = 0;
    // Every element takes at least one byte, so a count above the bytes left
    // cannot be honest: reserve nothing and let the read fail on its own.
    if (ok() && n <= rest_.size()) {
        // For 64-byte elements the cap is 1048576 / 64 = 16384. The lower bound of 1 matters only
        // for elements larger than the limit itself.
        const std::size_t cap = std::max<std::size_t>(1, RESERVE_LIMIT / element_size);
        reserve = static_cast<std::size_t>(std::min<std::uint64_t>(n, cap));
    }
    return n;
}

// ---------------------------------------------------------------------------
// Writer primitives. Every writer appends to a byte buffer or, to size that
// buffer before anything is written, to a Counter.

namespace {

// Counts the bytes a writer would append.
struct Counter {
    std::size_t size = 0;
};

// The append_byte and append_raw pairs are all that the put functions ask of an output. Each pair
// must account for the same number of bytes, or encoded_size() would disagree with write().
void append_byte(Bytes& out, std::uint8_t b) {
    out.push_back(b);
}
void append_byte(Counter& out, std::uint8_t) {
    ++out.size;
}
void append_raw(Bytes& out, std::span<const std::uint8_t> raw) {
    out.insert(out.end(), raw.begin(), raw.end());
}
void append_raw(Counter& out, std::span<const std::uint8_t> raw) {
    out.size += raw.size();
}

// Emits seven bits at a time, lowest first, with the high bit set on every byte but the last. 300
// is 0x12C: the first pass writes 0x2C | 0x80 = 0xAC, and the remaining 2 ends the number. Zero
// still takes one byte.
template <class Out>
void put_varint(Out& out, std::uint64_t value) {
    while (value >= 0x80) {
        append_byte(out, static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    append_byte(out, static_cast<std::uint8_t>(value));
}

}  // namespace

void write_varint(Bytes& out, std::uint64_t value) {
    put_varint(out, value);
}

// Writes into memory the caller provides and returns the position after the last byte. Nothing is
// bounds-checked, so up to ten bytes must be available for a full 64-bit value.
std::uint8_t* write_varint(std::uint8_t* at, std::uint64_t value) {
    while (value >= 0x80) {
        *at++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(value);
    return at;
}

namespace {

// Returns a view, so the text must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class Out>
void put_u8(Out& out, std::uint8_t v) {
    append_byte(out, v);
}
template <class Out>
void put_bool(Out& out, bool v) {
    append_byte(out, v ? 1 : 0);
}
// Zigzag coding maps 0, -1, 1, -2 to 0, 1, 2, 3, so small steps in either direction fit one byte.
// Widened to 64 bits without it, -1 would take ten bytes, more than i32() accepts.
template <class Out>
void put_i32(Out& out, std::int32_t v) {
    put_varint(out, zigzag(v));
}

// Writes no length. It serves the fixed-size arrays, whose size get_array() takes from the type.
template <class Out>
void put_raw(Out& out, std::span<const std::uint8_t> raw) {
    append_raw(out, raw);
}

template <class Out>
void put_bytes(Out& out, std::span<const std::uint8_t> raw) {
    put_varint(out, raw.size());
    append_raw(out, raw);
}

// Text from the system (monitor names read from EDID, the host name, error
// texts) is bytes nobody checked, and a reader refuses the whole message for
// one string that is not UTF-8; such a string goes out with each maximal
// undecodable run replaced by U+FFFD, as browsers decode it.
template <class Out>
void put_string(Out& out, std::string_view text) {
    const auto bytes = bytes_of(text);
    // The usual case: valid text goes out straight from the caller's memory, and a copy is built
    // only for text that needs repair.
    if (utf8::is_valid(bytes)) {
        put_bytes(out, bytes);
        return;
    }
    std::string repaired;
    // Each step covers at least one byte, so the loop ends. 61 FF 62 becomes 61 EF BF BD 62. The
    // length prefix has to come from the repaired text, 5 here and not 3.
    for (std::size_t at = 0; at < bytes.size();) {
        const utf8::Step step = utf8::decode_one(bytes.subspan(at));
        utf8::append(repaired, step.valid ? step.scalar : char32_t{0xFFFD});
        at += step.length;
    }
    put_bytes(out, bytes_of(repaired));
}

// A character travels as a length-prefixed string, the form character() reads. append() has
// already replaced values that are not scalars, so put_string() finds valid text and writes it
// unchanged.
template <class Out>
void put_char(Out& out, char32_t c) {
    std::string encoded;
    utf8::append(encoded, c);
    put_string(out, encoded);
}

// Takes exactly N bytes; once an error is set, out keeps its earlier contents.
template <std::size_t N>
void get_array(Reader& in, std::array<std::uint8_t, N>& out) {
    const auto raw = in.take(N);
    if (in.ok()) std::copy(raw.begin(), raw.end(), out.begin());
}

// Number of variants of each field-less enumeration.
template <class E>
constexpr std::uint32_t enum_count = 0;
// These counts are the bound tag() enforces on input. A new enumerator must raise its count, or
// readers refuse a value that writers already send. Values are cast both ways unchanged, so
// enumerators have to run from 0 to the count less one.
template <>
constexpr std::uint32_t enum_count<m::AuthMode> = 2;
template <>
constexpr std::uint32_t enum_count<m::MouseButton> = 3;
template <>
constexpr std::uint32_t enum_count<m::PermissionKind> = 2;
template <>
constexpr std::uint32_t enum_count<m::DenyReason> = 3;
template <>
constexpr std::uint32_t enum_count<m::RelayErrorCode> = 8;
template <>
constexpr std::uint32_t enum_count<m::AccountState> = 4;

// An enumeration whose count was left at 0 does not match, so using it with the enum overloads
// fails at compile time instead of refusing every value at run time.
template <class E>
concept PlainEnum = std::is_enum_v<E> &&(enum_count<E> > 0);

// ---------------------------------------------------------------------------
// Compound types. Everything is declared first so that the templates below
// see every overload.

template <class Out, PlainEnum E>
void put(Out& out, E v);
template <PlainEnum E>
void get(Reader& in, E& v);

// Types without fields add no bytes. As a union alternative, such a type is represented by its
// index alone.
template <class Out, class T>
requires std::is_empty_v<T>
void put(Out&, const T&) {}
template <class T>
requires std::is_empty_v<T>
void get(Reader&, T&) {}

template <class Out, class T>
void put(Out& out, const std::optional<T>& v);
template <class T>
void get(Reader& in, std::optional<T>& v);
template <class Out, class T>
void put(Out& out, const std::vector<T>& v);
template <class T>
void get(Reader& in, std::vector<T>& v);

// Ordinary name lookup inside a template sees only overloads declared before it, so a new message
// type needs a line in the list below in addition to its two definitions.
#define VELTO_WIRE_DECLARE(Type)       \
    template <class Out>               \
    void put(Out& out, const Type& v); \
    void get(Reader& in, Type& v);

VELTO_WIRE_DECLARE(m::AuthHello)
VELTO_WIRE_DECLARE(m::AuthSalt)
VELTO_WIRE_DECLARE(m::MonitorInfo)
VELTO_WIRE_DECLARE(m::HostInfo)
VELTO_WIRE_DECLARE(m::Tile)
VELTO_WIRE_DECLARE(m::Frame)
VELTO_WIRE_DECLARE(m::NamedKey)
VELTO_WIRE_DECLARE(m::key::Char)
VELTO_WIRE_DECLARE(m::key::Named)
VELTO_WIRE_DECLARE(m::Key)
VELTO_WIRE_DECLARE(m::input_event::Move)
VELTO_WIRE_DECLARE(m::input_event::Button)
VELTO_WIRE_DECLARE(m::input_event::Scroll)
VELTO_WIRE_DECLARE(m::input_event::Key)
VELTO_WIRE_DECLARE(m::input_event::Text)
VELTO_WIRE_DECLARE(m::InputEvent)
VELTO_WIRE_DECLARE(m::session_msg::Confirm)
VELTO_WIRE_DECLARE(m::session_msg::FrameAck)
VELTO_WIRE_DECLARE(m::session_msg::SelectMonitor)
VELTO_WIRE_DECLARE(m::session_msg::Input)
VELTO_WIRE_DECLARE(m::session_msg::Bye)
VELTO_WIRE_DECLARE(m::session_msg::Permissions)
VELTO_WIRE_DECLARE(m::session_msg::PermissionRequest)
VELTO_WIRE_DECLARE(m::session_msg::PermissionAnswer)
VELTO_WIRE_DECLARE(m::SessionMsg)
VELTO_WIRE_DECLARE(m::AccountClaim)
VELTO_WIRE_DECLARE(m::AccountDevice)
VELTO_WIRE_DECLARE(m::relay_request::Register)
VELTO_WIRE_DECLARE(m::relay_request::Proof)
VELTO_WIRE_DECLARE(m::relay_request::Connect)
VELTO_WIRE_DECLARE(m::relay_request::Join)
VELTO_WIRE_DECLARE(m::relay_request::RegisterV2)
VELTO_WIRE_DECLARE(m::relay_request::ListDevices)
VELTO_WIRE_DECLARE(m::RelayRequest)
VELTO_WIRE_DECLARE(m::relay_response::Challenge)
VELTO_WIRE_DECLARE(m::relay_response::Registered)
VELTO_WIRE_DECLARE(m::relay_response::Incoming)
VELTO_WIRE_DECLARE(m::relay_response::Connected)
VELTO_WIRE_DECLARE(m::relay_response::Error)
VELTO_WIRE_DECLARE(m::relay_response::RegisteredV2)
VELTO_WIRE_DECLARE(m::relay_response::Devices)
VELTO_WIRE_DECLARE(m::RelayResponse)

#undef VELTO_WIRE_DECLARE

// --- generic forms ----------------------------------------------------------

template <class Out, PlainEnum E>
void put(Out& out, E v) {
    put_varint(out, static_cast<std::uint32_t>(v));
}

template <PlainEnum E>
void get(Reader& in, E& v) {
    v = static_cast<E>(in.tag(enum_count<E>));
}

template <class Out, class T>
void put(Out& out, const std::optional<T>& v) {
    put_bool(out, v.has_value());
    if (v) put(out, *v);
}

template <class T>
void get(Reader& in, std::optional<T>& v) {
    // The old value goes first and the new one moves in only after a complete read, so an error
    // leaves v empty.
    v.reset();
    if (in.option()) {
        T value{};
        get(in, value);
        if (in.ok()) v = std::move(value);
    }
}

// Sequences of records; byte vectors have their own form (put_bytes).
template <class Out, class T>
void put(Out& out, const std::vector<T>& v) {
    put_varint(out, v.size());
    for (const T& element : v) put(out, element);
}

// What one decoded element of T costs in memory at least: the element, and one allocation of
// its own (a tile's data, a name too long to live inside its string).
template <class T>
constexpr std::uint64_t element_cost = sizeof(T) + 32;

// A count refused unless its elements could cost at most twice the bytes left (or fit the
// up-front reserve anyway), so that no message decodes into many times its size.
template <class T>
bool affordable(Reader& in, std::uint64_t n) {
    // The fixed 1 MiB applies until more than 512 KiB of input is left. With 2 MiB left the budget
    // is 4 MiB, and an element costing 64 bytes allows 65536 of them. Dividing the budget, instead
    // of multiplying n, keeps a huge count from overflowing.
    const std::uint64_t budget = std::max<std::uint64_t>(RESERVE_LIMIT, 2 * in.rest().size());
    if (n <= budget / element_cost<T>) return true;
    in.fail(WireError::TooMany);
    return false;
}

// A count refused as cut short when even one byte per element would not fit the bytes left.
inline bool within_bytes_left(Reader& in, std::uint64_t n) {
    // Runs before affordable(), so a count the input could not hold is reported as Truncated, and
    // TooMany is left for counts that are merely too costly.
    if (n <= in.rest().size()) return true;
    in.fail(WireError::Truncated);
    return false;
}

// Reads a sequence's elements after its count, keeping the first `keep` and checking and
// dropping the rest.
template <class T>
void get_elements(Reader& in, std::vector<T>& v, std::uint64_t n, std::uint64_t keep) {
    v.clear();
    // Limits the first allocation to about 1 MiB; past that, the vector grows only as elements
    // really arrive.
    const std::uint64_t cap = std::max<std::size_t>(1, RESERVE_LIMIT / sizeof(T));
    v.reserve(static_cast<std::size_t>(std::min({n, keep, cap})));
    // Elements past keep are still decoded. That leaves the reader just behind the sequence, where
    // the next field starts, and lets a malformed element fail the message even when it would have
    // been dropped.
    for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
        T element{};
        get(in, element);
        if (in.ok() && i < keep) v.push_back(std::move(element));
    }
}

template <class T>
void get(Reader& in, std::vector<T>& v) {
    std::size_t reserve = 0;
    const std::uint64_t n = in.count(sizeof(T), reserve);
    // Cleared ahead of the checks, so a refused count leaves v empty and not holding earlier
    // elements.
    v.clear();
    if (!in.ok() || !within_bytes_left(in, n) || !affordable<T>(in, n)) return;
    v.reserve(reserve);
    // The test of ok() stops the loop at the first bad element, so a large count is not run
    // through after the input has failed.
    for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
        T element{};
        get(in, element);
        if (in.ok()) v.push_back(std::move(element));
    }
}

// Tagged unions: the index, then the alternative's fields.
template <class Out, class V>
void put_union(Out& out, const V& v) {
    // The index is the alternative's position in the variant, so reordering alternatives changes
    // the wire format, and a new one belongs at the end to keep existing indices.
    put_varint(out, v.index());
    std::visit([&out](const auto& alternative) { put(out, alternative); },
               static_cast<const typename V::variant&>(v));
}

template <class V>
void get_union(Reader& in, V& v) {
    using Base = typename V::variant;
    // Taken from the base because std::variant_size is defined for std::variant itself, not for
    // classes derived from it.
    constexpr auto size = std::variant_size_v<Base>;
    const std::uint32_t index = in.tag(size);
    if (!in.ok()) return;
    // Turns the run-time index into a compile-time one. The fold expands to one comparison per
    // alternative, and just the matching one decodes: index 2 calls read_alternative with J = 2.
    // tag() has already kept the index below size, so a match is certain.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        const auto read_alternative = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            // Decoding starts from a fresh value. It is placed in v even if its fields fail, as
            // the error stays in the reader for read() to find.
            std::variant_alternative_t<J, Base> alternative{};
            get(in, alternative);
            v.template emplace<J>(std::move(alternative));
        };
        ((index == I ? read_alternative(std::integral_constant<std::size_t, I>{}) : void()), ...);
    }
    (std::make_index_sequence<size>{});
}

// --- sign-in messages -------------------------------------------------------

template <class Out>
void put(Out& out, const m::AuthHello& v) {
    // A raw byte and not a varint, so versions from 128 up still take one byte.
    put_u8(out, v.version);
    put(out, v.mode);
}
void get(Reader& in, m::AuthHello& v) {
    v.version = in.u8();
    get(in, v.mode);
}

template <class Out>
void put(Out& out, const m::AuthSalt& v) {
    put_raw(out, v.salt);
}
void get(Reader& in, m::AuthSalt& v) {
    get_array(in, v.salt);
}

// --- session records --------------------------------------------------------

template <class Out>
void put(Out& out, const m::MonitorInfo& v) {
    put_string(out, v.name);
    // Writers widen integers to 64 bits, so nothing here records a field's width. The limit comes
    // from the reader's choice of u16(), u32() or u64(), which must match the field's type.
    put_varint(out, v.width);
    put_varint(out, v.height);
    put_bool(out, v.primary);
}
// No checks are needed between fields: after the first failure the remaining calls consume nothing
// and return zero, false or empty.
void get(Reader& in, m::MonitorInfo& v) {
    v.name = in.string();
    v.width = in.u32();
    v.height = in.u32();
    v.primary = in.boolean();
}

template <class Out>
void put(Out& out, const m::HostInfo& v) {
    put_string(out, v.name);
    put_string(out, v.os);
    put(out, v.monitors);
    put_varint(out, v.shared);
}
void get(Reader& in, m::HostInfo& v) {
    v.name = in.string();
    v.os = in.string();
    get(in, v.monitors);
    v.shared = in.u32();
}

template <class Out>
void put(Out& out, const m::Tile& v) {
    put_varint(out, v.x);
    put_varint(out, v.y);
    put_varint(out, v.w);
    put_varint(out, v.h);
    put_bytes(out, v.data);
}
void get(Reader& in, m::Tile& v) {
    v.x = in.u32();
    v.y = in.u32();
    v.w = in.u32();
    v.h = in.u32();
    // Unlike bytes(), block() can build on the input buffer when the reader has an owner, which
    // spares a Bytes copy for each tile.
    v.data = in.block();
}

template <class Out>
void put(Out& out, const m::Frame& v) {
    put_varint(out, v.seq);
    put_varint(out, v.width);
    put_varint(out, v.height);
    put_bool(out, v.key);
    put(out, v.tiles);
}
void get(Reader& in, m::Frame& v) {
    v.seq = in.u64();
    v.width = in.u32();
    v.height = in.u32();
    v.key = in.boolean();
    // The count is read here and not by the vector overload so that it can be held against the
    // frame's dimensions, which therefore have to come before the tiles.
    const std::uint64_t n = in.u64();
    if (!in.ok() || !within_bytes_left(in, n)) return;
    // A frame carries each 64x64 tile of its grid at most once.
    const std::uint64_t grid =
        ((std::uint64_t{v.width} + 63) / 64) * ((std::uint64_t{v.height} + 63) / 64);
    // A 1920x1080 frame has 30 * 17 = 510 tiles, so a count of 511 is refused. Widening before
    // adding 63 keeps dimensions near the 32-bit limit from wrapping, and the product then fits in
    // 64 bits. A zero width or height allows no tiles at all.
    if (n > grid) {
        in.fail(WireError::TooMany);
        return;
    }
    if (!affordable<m::Tile>(in, n)) return;
    get_elements(in, v.tiles, n, n);
}

// --- input ------------------------------------------------------------------

template <class Out>
void put(Out& out, const m::NamedKey& v) {
    put_varint(out, static_cast<std::uint32_t>(v.kind));
    // The number byte exists for this kind alone. The reader has to make the same test, or every
    // field after it would be read one byte off.
    if (v.kind == m::NamedKey::Kind::F) put_u8(out, v.number);
}
void get(Reader& in, m::NamedKey& v) {
    v.kind = static_cast<m::NamedKey::Kind>(in.tag(m::NamedKey::kind_count));
    // Other kinds get 0, so no number from an earlier use of v survives.
    v.number = v.kind == m::NamedKey::Kind::F ? in.u8() : 0;
}

template <class Out>
void put(Out& out, const m::key::Char& v) {
    put_char(out, v.ch);
}
void get(Reader& in, m::key::Char& v) {
    v.ch = in.character();
}
template <class Out>
void put(Out& out, const m::key::Named& v) {
    put(out, v.key);
}
void get(Reader& in, m::key::Named& v) {
    get(in, v.key);
}
template <class Out>
void put(Out& out, const m::Key& v) {
    put_union(out, v);
}
void get(Reader& in, m::Key& v) {
    get_union(in, v);
}

template <class Out>
void put(Out& out, const m::input_event::Move& v) {
    put_varint(out, v.x);
    put_varint(out, v.y);
}
// Each coordinate takes one to three bytes. A value above 65535 fails as an overflow and is not
// cut down to 16 bits.
void get(Reader& in, m::input_event::Move& v) {
    v.x = in.u16();
    v.y = in.u16();
}
template <class Out>
void put(Out& out, const m::input_event::Button& v) {
    put(out, v.button);
    put_bool(out, v.down);
}
void get(Reader& in, m::input_event::Button& v) {
    get(in, v.button);
    v.down = in.boolean();
}
template <class Out>
void put(Out& out, const m::input_event::Scroll& v) {
    put_i32(out, v.dx);
    put_i32(out, v.dy);
}
void get(Reader& in, m::input_event::Scroll& v) {
    v.dx = in.i32();
    v.dy = in.i32();
}
template <class Out>
void put(Out& out, const m::input_event::Key& v) {
    put(out, v.key);
    put_bool(out, v.down);
}
void get(Reader& in, m::input_event::Key& v) {
    get(in, v.key);
    v.down = in.boolean();
}
template <class Out>
void put(Out& out, const m::input_event::Text& v) {
    put_string(out, v.text);
}
void get(Reader& in, m::input_event::Text& v) {
    v.text = in.string();
}
template <class Out>
void put(Out& out, const m::InputEvent& v) {
    put_union(out, v);
}
void get(Reader& in, m::InputEvent& v) {
    get_union(in, v);
}

// --- session messages -------------------------------------------------------

// The role code is a two-valued enumeration on the wire, not a bool.
template <class Out>
void put(Out& out, const m::session_msg::Confirm& v) {
    put_varint(out, v.from_viewer ? 1 : 0);
}
void get(Reader& in, m::session_msg::Confirm& v) {
    // Reading through tag() makes any other code fail as UnknownTag, where boolean() would report
    // InvalidBool.
    v.from_viewer = in.tag(2) == 1;
}

template <class Out>
void put(Out& out, const m::session_msg::FrameAck& v) {
    put_varint(out, v.seq);
}
void get(Reader& in, m::session_msg::FrameAck& v) {
    v.seq = in.u64();
}
template <class Out>
void put(Out& out, const m::session_msg::SelectMonitor& v) {
    put_varint(out, v.index);
}
void get(Reader& in, m::session_msg::SelectMonitor& v) {
    v.index = in.u32();
}
template <class Out>
void put(Out& out, const m::session_msg::Input& v) {
    put(out, v.event);
}
void get(Reader& in, m::session_msg::Input& v) {
    get(in, v.event);
}
template <class Out>
void put(Out& out, const m::session_msg::Bye& v) {
    put_string(out, v.reason);
}
void get(Reader& in, m::session_msg::Bye& v) {
    v.reason = in.string();
}
template <class Out>
void put(Out& out, const m::session_msg::Permissions& v) {
    put_bool(out, v.control);
    put_bool(out, v.elevated);
}
void get(Reader& in, m::session_msg::Permissions& v) {
    v.control = in.boolean();
    v.elevated = in.boolean();
}
template <class Out>
void put(Out& out, const m::session_msg::PermissionRequest& v) {
    put(out, v.permission);
}
void get(Reader& in, m::session_msg::PermissionRequest& v) {
    get(in, v.permission);
}
template <class Out>
void put(Out& out, const m::session_msg::PermissionAnswer& v) {
    put(out, v.permission);
    put_bool(out, v.granted);
    put(out, v.reason);
}
void get(Reader& in, m::session_msg::PermissionAnswer& v) {
    get(in, v.permission);
    v.granted = in.boolean();
    get(in, v.reason);
}
template <class Out>
void put(Out& out, const m::SessionMsg& v) {
    put_union(out, v);
}
void get(Reader& in, m::SessionMsg& v) {
    get_union(in, v);
}

// --- relay messages ---------------------------------------------------------

template <class Out>
void put(Out& out, const m::AccountClaim& v) {
    put_string(out, v.assertion);
    put_string(out, v.device_name);
}
void get(Reader& in, m::AccountClaim& v) {
    v.assertion = in.string();
    v.device_name = in.string();
}
template <class Out>
void put(Out& out, const m::AccountDevice& v) {
    put_varint(out, v.id);
    put_string(out, v.name);
    put_bool(out, v.online);
}
void get(Reader& in, m::AccountDevice& v) {
    v.id = in.u32();
    v.name = in.string();
    v.online = in.boolean();
}

template <class Out>
void put(Out& out, const m::relay_request::Register& v) {
    put_raw(out, v.key);
}
// The array's declared size is part of the wire format: changing it shifts everything that
// follows, as no length is sent to reveal the difference.
void get(Reader& in, m::relay_request::Register& v) {
    get_array(in, v.key);
}
template <class Out>
void put(Out& out, const m::relay_request::Proof& v) {
    // Unlike the fixed arrays in the neighbouring requests, the signature carries its length, so
    // its size may vary.
    put_bytes(out, v.signature);
}
void get(Reader& in, m::relay_request::Proof& v) {
    v.signature = in.bytes();
}
template <class Out>
void put(Out& out, const m::relay_request::Connect& v) {
    put_varint(out, v.id);
}
void get(Reader& in, m::relay_request::Connect& v) {
    v.id = in.u32();
}
template <class Out>
void put(Out& out, const m::relay_request::Join& v) {
    put_raw(out, v.token);
}
void get(Reader& in, m::relay_request::Join& v) {
    get_array(in, v.token);
}
template <class Out>
void put(Out& out, const m::relay_request::RegisterV2& v) {
    put_raw(out, v.key);
    put(out, v.account);
}
void get(Reader& in, m::relay_request::RegisterV2& v) {
    get_array(in, v.key);
    get(in, v.account);
}
template <class Out>
void put(Out& out, const m::relay_request::ListDevices& v) {
    put_string(out, v.assertion);
}
void get(Reader& in, m::relay_request::ListDevices& v) {
    v.assertion = in.string();
}
template <class Out>
void put(Out& out, const m::RelayRequest& v) {
    put_union(out, v);
}
void get(Reader& in, m::RelayRequest& v) {
    get_union(in, v);
}

template <class Out>
void put(Out& out, const m::relay_response::Challenge& v) {
    put_raw(out, v.nonce);
}
void get(Reader& in, m::relay_response::Challenge& v) {
    get_array(in, v.nonce);
}
template <class Out>
void put(Out& out, const m::relay_response::Registered& v) {
    put_varint(out, v.id);
}
void get(Reader& in, m::relay_response::Registered& v) {
    v.id = in.u32();
}
template <class Out>
void put(Out& out, const m::relay_response::Incoming& v) {
    put_raw(out, v.token);
}
void get(Reader& in, m::relay_response::Incoming& v) {
    get_array(in, v.token);
}
template <class Out>
void put(Out& out, const m::relay_response::Connected& v) {
    put_raw(out, v.token);
}
void get(Reader& in, m::relay_response::Connected& v) {
    get_array(in, v.token);
}
template <class Out>
void put(Out& out, const m::relay_response::Error& v) {
    put(out, v.code);
}
// A code at or above its enum_count fails the whole response, so a peer that knows fewer codes
// cannot read one using a newer code.
void get(Reader& in, m::relay_response::Error& v) {
    get(in, v.code);
}
template <class Out>
void put(Out& out, const m::relay_response::RegisteredV2& v) {
    put_varint(out, v.id);
    put(out, v.account);
}
void get(Reader& in, m::relay_response::RegisteredV2& v) {
    v.id = in.u32();
    get(in, v.account);
}
template <class Out>
void put(Out& out, const m::relay_response::Devices& v) {
    put(out, v.devices);
}
void get(Reader& in, m::relay_response::Devices& v) {
    // Read apart from the vector overload because a long list is shortened here, not refused. The
    // smallest device is one byte of id, one for the length of an empty name and one for the
    // online flag, so 30 bytes left allow at most 10 devices.
    const std::uint64_t n = in.u64();
    if (!in.ok()) return;
    // Every device takes at least three bytes; a longer list cannot be honest.
    if (n > in.rest().size() / 3) {
        in.fail(WireError::Truncated);
        return;
    }
    // With 500 devices sent and a limit of 200, the first 200 are kept and the other 300 decoded
    // and dropped. The cost check therefore uses keep: a dropped device is freed before the next
    // one is read.
    const std::uint64_t keep = std::min(n, in.device_limit());
    if (!affordable<m::AccountDevice>(in, keep)) return;
    get_elements(in, v.devices, n, keep);
}
template <class Out>
void put(Out& out, const m::RelayResponse& v) {
    put_union(out, v);
}
void get(Reader& in, m::RelayResponse& v) {
    get_union(in, v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points.

template <Value T>
void write(Bytes& out, const T& value) {
    // Appends, so whatever out already holds stays in front of the message.
    put(out, value);
}

template <Value T>
std::size_t encoded_size(const T& value) {
    // Runs the same put overloads as write(), so the size is exact, including the extra bytes of
    // repaired strings. It walks the whole value, and text needing repair is repaired again when
    // it is written.
    Counter counter;
    put(counter, value);
    return counter.size;
}

template <Value T>
T read(Reader& in) {
    T value{};
    get(in, value);
    // A partly filled value never leaves this function. T{} alone does not prove failure, since a
    // message may decode to the same value, so callers have to ask the reader. Bytes behind the
    // value stay in the reader and are no error here.
    if (!in.ok()) return T{};
    return value;
}

// The template bodies are defined here, so other translation units rely on these explicit
// instantiations to link. A type that is read or written by itself needs a line below; one that
// occurs just inside other messages does not.
#define VELTO_WIRE_INSTANTIATE(Type)                      \
    template void write<Type>(Bytes&, const Type&);       \
    template std::size_t encoded_size<Type>(const Type&); \
    template Type read<Type>(Reader&);

VELTO_WIRE_INSTANTIATE(m::AuthMode)
VELTO_WIRE_INSTANTIATE(m::AuthHello)
VELTO_WIRE_INSTANTIATE(m::AuthSalt)
VELTO_WIRE_INSTANTIATE(m::MonitorInfo)
VELTO_WIRE_INSTANTIATE(m::HostInfo)
VELTO_WIRE_INSTANTIATE(m::Tile)
VELTO_WIRE_INSTANTIATE(m::Frame)
VELTO_WIRE_INSTANTIATE(m::MouseButton)
VELTO_WIRE_INSTANTIATE(m::NamedKey)
VELTO_WIRE_INSTANTIATE(m::Key)
VELTO_WIRE_INSTANTIATE(m::InputEvent)
VELTO_WIRE_INSTANTIATE(m::PermissionKind)
VELTO_WIRE_INSTANTIATE(m::DenyReason)
VELTO_WIRE_INSTANTIATE(m::SessionMsg)
VELTO_WIRE_INSTANTIATE(m::RelayErrorCode)
VELTO_WIRE_INSTANTIATE(m::AccountState)
VELTO_WIRE_INSTANTIATE(m::AccountClaim)
VELTO_WIRE_INSTANTIATE(m::AccountDevice)
VELTO_WIRE_INSTANTIATE(m::RelayRequest)
VELTO_WIRE_INSTANTIATE(m::RelayResponse)

#undef VELTO_WIRE_INSTANTIATE

}  // namespace proto::wire
