// The reader of account-server base addresses: the part of the WHATWG URL parser that such an
// address needs, for a browser-compatible verdict on what the user typed in the settings.
//
// It follows the standard's basic parser without a base URL: tabs and newlines dropped, scheme
// lower-cased, the slash rules of the special schemes (http, https, ws, wss, ftp, file), user
// information, hosts (domains lower-cased or turned into their ASCII form with libidn2, the
// four IPv4 number forms, IPv6 with its compressed serialisation, opaque hosts of other schemes),
// ports, dot segments of the path, query and fragment. Percent-encoding of the user information,
// path, query and fragment is not applied: callers only ask whether those parts are empty.
// Where libidn2 (IDNA2008) is stricter than the standard's IDNA rules, the address is refused:
// a non-ASCII label with hyphens in its third and fourth place or at either end, and symbols
// outside IDNA2008's repertoire such as emoji. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto_remote::account::url {

// A parsed absolute URL.
struct Url {
    // Lower case, without the ":".
    std::string scheme;
    // As written between "//" and the last "@" (split at the first ":").
    std::string username;
    std::string password;
    // The serialised host: an ASCII domain, a dotted IPv4 address, "[" IPv6 "]", or an opaque
    // host of a non-special scheme; none for a URL without an authority.
    std::optional<std::string> host;
    // None when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port;
    // The path after dot segments are resolved, each segment prefixed with "/"; or the opaque
    // path of a non-special URL without an authority.
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // scheme "://" host, and ":" port when a port is kept.
    std::string origin() const;
};

// Parses `input` as an absolute URL; none when the standard's parser would fail. Leading and
// trailing C0 controls and spaces are ignored as the standard does.
std::optional<Url> parse(std::string_view input);

}  // namespace velto_remote::account::url
