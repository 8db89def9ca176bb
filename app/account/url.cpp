/*
 * Reads a typed address into a Url whose fields own their text, or gives none as soon as a step
 * refuses it. parse() cleans the input, cuts off the scheme, and lets the scheme decide how
 * slashes, the authority and an empty host are treated. The authority is split into user
 * information, host and port; parse_host() then takes the IPv6, opaque or domain branch, and a
 * domain that ends in a number goes on to IPv4. What follows the authority goes through
 * split_tail(), which resolves dot segments with resolve_path(). The helpers keep no state between
 * calls.
 */
#include "app/account/url.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace velto_remote::account::url {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// ASCII only and independent of the locale, so the bytes of a UTF-8 character pass through
// unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}
// Gives -1 for anything that is not a hex digit, which callers test before using the value;
// ipv4_number() also compares the result with its radix, so it serves octal and decimal too.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For these schemes a backslash counts as a slash, and the host is read as a domain or IP address
// instead of being kept as opaque text.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// None for a scheme without a known default, so parse() keeps whatever port such a URL names.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_forbidden_host_byte(unsigned char c) {
    // The length is given explicitly because the list starts with a NUL byte, where a plain
    // literal would be taken to end.
    static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain_byte(unsigned char c) {
    // A percent sign here is left over from the single decoding pass: "%2541" becomes "%41" and is
    // refused.
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv6 -------------------------------------------------------------------------------------

using Pieces = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and only notes where "::" stood; the pieces after it are moved to
// the right end once the input is used up. Without "::" exactly eight pieces are required.
std::optional<Pieces> parse_ipv6(std::string_view in) {
    Pieces address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives -1 and real bytes give 0 to 255, so the lookahead below needs no
    // bounds checks of its own.
    const auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
    };
    // A leading colon is valid only as "::". It counts as one zero piece, and `compress` marks the
    // piece after it.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zero pieces in each gap undecided.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Takes at most four hex digits; a fifth is neither "." nor ":" and so is refused further
        // down.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex start a dotted IPv4 tail, so they are read again as
            // decimal. The tail fills two pieces, hence at most six may come before it.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = digit;
                    } else if (*v4 == 0) {
                        // A further digit after 0 means a leading zero, so "01" is refused here,
                        // whereas ipv4_number() reads it as octal.
                        return std::nullopt;
                    } else {
                        v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end has no piece after it. In "1::" a second colon follows,
            // which the next round handles.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first. For "1::2" they stand as 1,
        // 0, 2 with `compress` 2 and `piece` 3, so a single swap of places 2 and 7 leaves 1, six
        // zeros and 2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const Pieces& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before has already written its own colon, so one more completes "::"; at
            // the start both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- IPv4 -------------------------------------------------------------------------------------

// The value of one dotted part in decimal, octal ("0" prefix) or hexadecimal ("0x"); values
// beyond 32 bits are kept as one above the limit, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // A lone "0" stays decimal, and "0x" with nothing after it leaves no digits and counts as 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        // Capping at each step keeps the multiplication far from 64-bit overflow, however many
        // digits follow.
        value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit),
                                        std::uint64_t{1} << 33);
    }
    return value;
}

// The result has at least one part, even for empty text, so callers may use back() without a
// check.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is tolerated; an empty part elsewhere makes ipv4_number() fail.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills all the bytes that the others leave. "127.1" has two parts, so the limit
    // is 2^24 and the address is 127 * 2^24 + 1, written as 127.0.0.1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                       (address >> 8) & 0xFF, address & 0xFF);
}

// --- domains ----------------------------------------------------------------------------------

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A percent sign without two hex digits after it stays as it is, and decoded bytes are not
        // decoded again.
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
            hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The dots that the IDNA mapping turns into "." (ideographic, full-width, half-width).
constexpr std::array<std::string_view, 3> OTHER_DOTS{"\xE3\x80\x82", "\xEF\xBC\x8E",
                                                     "\xEF\xBD\xA1"};

// Splits a domain into labels at "." and at the dots the IDNA mapping treats alike.
std::vector<std::string> labels_of(std::string_view domain) {
    // Starts with one empty label and adds one for each dot, so empty labels survive and "a..b"
    // keeps both dots when joined again.
    std::vector<std::string> labels(1);
    for (std::size_t i = 0; i < domain.size();) {
        if (domain[i] == '.') {
            labels.emplace_back();
            ++i;
            continue;
        }
        // parse_host() has checked the UTF-8 by now, so these byte triples can match only at the
        // start of a character.
        const auto other = std::ranges::find_if(
            OTHER_DOTS, [&](std::string_view dot) { return domain.substr(i).starts_with(dot); });
        if (other != OTHER_DOTS.end()) {
            labels.emplace_back();
            i += other->size();
            continue;
        }
        labels.back() += domain[i];
        ++i;
    }
    return labels;
}

// Strings allocated by libidn2 have to be released with the library's own function.
struct FreeIdn {
    void operator()(char* p) const { idn2_free(p); }
};

// The IDNA "domain to ASCII" step (non-transitional, no hyphen checks, no length checks).
// ASCII labels that are not A-labels are only lower-cased, which is what the standard's
// processing does to them; the others go through libidn2 one at a time, so that its hyphen
// rules do not reach plain ASCII labels.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    bool first = true;
    for (const auto& label : labels_of(domain)) {
        if (!first) out += '.';
        first = false;
        // An "xn--" label goes to libidn2 although it is ASCII, since it claims to be an encoded
        // form. The lowered label is tested so that "XN--" counts too.
        if (is_ascii(label) && !lowered(label).starts_with("xn--")) {
            out += lowered(label);
            continue;
        }
        char* raw = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                      reinterpret_cast<std::uint8_t**>(&raw),
                                      IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        // Takes ownership before the result code is looked at, so the early return frees the
        // string as well.
        const std::unique_ptr<char, FreeIdn> ascii(raw);
        if (rc != IDN2_OK || !ascii) return std::nullopt;
        out += ascii.get();
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Meant for text that is already percent-decoded: "%FF" is plain ASCII in the address but yields a
// byte that cannot occur in UTF-8.
bool is_valid_utf8(std::string_view text) {
    // Reject what the standard's decoder would replace with U+FFFD, which no domain may hold.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t v = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            v = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            v = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            v = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= text.size()) return false;
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            v = (v << 6) | (cc & 0x3F);
        }
        if ((n == 2 && v < 0x800) || (n == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
            (v >= 0xD800 && v <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Brackets are tested first, for either kind of scheme. The domain steps depend on their order:
// the IPv4 test comes last, so that digits written as escapes, such as "%31" for "1", are still
// recognised as part of a number.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialise_ipv6(*address);
    }
    if (!special) {
        // An opaque host: kept as written once no forbidden code point is in it.
        if (std::ranges::any_of(input, [](char c) {
                return is_forbidden_host_byte(static_cast<unsigned char>(c));
            })) {
            return std::nullopt;
        }
        return std::string(input);
    }
    const auto domain = percent_decode(input);
    if (!is_valid_utf8(domain)) return std::nullopt;
    const auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    // Tested on the decoded form, so "a%2Fb", which is now "a/b", is refused.
    if (std::ranges::any_of(*ascii, [](char c) {
            return is_forbidden_domain_byte(static_cast<unsigned char>(c));
        })) {
        return std::nullopt;
    }
    // A domain that ends in a number is either a valid IPv4 address or an error; it never falls
    // back to being a name.
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- paths ------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
    // Paths are not percent-decoded, so the escaped spelling of a dot has to be matched here.
    return s == "." || lowered(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
    const auto l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves the segments of a hierarchical path that starts at a separator (or is empty for a
// special URL, which always has at least the root).
std::string resolve_path(std::string_view path, bool special) {
    std::vector<std::string_view> segments;
    // The leading separator is dropped because the output loop puts "/" before each segment. An
    // empty path still yields one empty segment and therefore "/".
    if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
        const auto segment = path.substr(start, end - start);
        const bool at_separator = end < path.size();
        // At the root ".." has nothing to remove. A dot segment at the very end leaves an empty
        // segment to keep the final slash: "/a/b/.." gives "/a/", while "/a/../b" gives "/b".
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (!at_separator) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (!at_separator) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (!at_separator) break;
        start = end + 1;
    }
    std::string out;
    for (const auto segment : segments) {
        out += '/';
        out += segment;
    }
    return out;
}

// Splits "path?query#fragment" (the part after the authority) into the URL's fields.
void split_tail(std::string_view tail, Url& url, bool hierarchical, bool special) {
    // The fragment is cut first because a "?" after "#" belongs to it: "/a#b?c" has the fragment
    // "b?c" and no query.
    const auto hash = tail.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(tail.substr(hash + 1));
        tail = tail.substr(0, hash);
    }
    const auto question = tail.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(tail.substr(question + 1));
        tail = tail.substr(0, question);
    }
    if (!hierarchical) {
        url.path = std::string(tail);
    } else if (special || !tail.empty()) {
        // A special URL without a path gets "/" here, while an empty path of another scheme stays
        // empty.
        url.path = resolve_path(tail, special);
    }
}

// Both "C:" and "C|" match, and nothing may follow the two characters.
bool is_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::string Url::origin() const {
    // A URL without an authority gives just the scheme and "://", as its missing host is written
    // as empty text.
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += fmt::format(":{}", *port);
    return out;
}

std::optional<Url> parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    // The cleaned copy must live until the end of the function, as the views below point into it.
    std::string text;
    std::ranges::copy_if(input, std::back_inserter(text),
                         [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() &&
           (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    // There is no base URL to fall back on, so a missing scheme is fatal. "example.com:8080" does
    // parse, with scheme "example.com", opaque path "8080" and no host, so success alone does not
    // mean that a host exists.
    if (colon == text.size() || text[colon] != ':') return std::nullopt;

    Url url;
    url.scheme = lowered(std::string_view(text).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (url.scheme == "file") {
        // Only a host after "//" can make a file URL fail; a drive letter there is a path.
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' &&
                   rest[end] != '#') {
                ++end;
            }
            const auto buffer = rest.substr(0, end);
            if (is_drive_letter(buffer)) {
                url.host = "";
                split_tail(rest, url, true, true);
                return url;
            }
            auto host = buffer.empty() ? std::optional<std::string>("") : parse_host(buffer, true);
            if (!host) return std::nullopt;
            // parse_host() returns domains in lower case, so "LOCALHOST" is turned into the empty
            // host too.
            url.host = (*host == "localhost") ? "" : *host;
            rest.remove_prefix(end);
        } else {
            url.host = "";
        }
        split_tail(rest, url, true, true);
        return url;
    }

    bool has_authority = false;
    if (special) {
        // Any run of slashes (either kind) introduces the authority, even none at all.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (!has_authority) {
        // `host` stays none here. A leading "/" still makes the path hierarchical: "foo:/a/../b"
        // gets "/b", while "foo:a/../b" keeps its path as written.
        split_tail(rest, url, rest.starts_with('/'), false);
        return url;
    }

    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last "@" ends the user information, so "a@b@h" has the user name "a@b" and the host "h".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        const auto split = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, split));
        if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }

    // The host ends at the first ":" outside brackets.
    std::size_t host_end = 0;
    // The colons inside an IPv6 address must not end the host: "[::1]:8080" splits into "[::1]"
    // and the port 8080.
    bool in_brackets = false;
    for (; host_end < authority.size(); ++host_end) {
        const char c = authority[host_end];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        if (c == ':' && !in_brackets) break;
    }
    const auto host_text = authority.substr(0, host_end);
    if (host_text.empty() && (special || host_end < authority.size())) return std::nullopt;
    const auto host =
        host_text.empty() ? std::optional<std::string>("") : parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = *host;

    if (host_end < authority.size()) {
        const auto digits = authority.substr(host_end + 1);
        if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
        if (!digits.empty()) {
            std::uint32_t port = 0;
            for (const char c : digits) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after each digit, so the 32-bit value cannot overflow. Leading zeros are
                // accepted: "00080" is 80.
                if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }

    // `rest` is now empty or starts with a separator, "?" or "#", as resolve_path() expects once
    // query and fragment are cut off.
    split_tail(rest, url, true, special);
    return url;
}

}  // namespace velto_remote::account::url
