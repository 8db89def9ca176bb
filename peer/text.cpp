/*
 * Bounds and escapes untrusted UTF-8 by walking it one decoded character at a time, so limits
 * count characters while offsets count bytes. Cutting keeps the surviving bytes as they came, bad
 * ones included; quoting rebuilds the text and decides through the two character tests what may
 * appear as itself. Both stop decoding at their limit, so a huge text costs no more than its kept
 * part.
 */
#include "peer/text.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "proto/utf8.hpp"

namespace peer {

namespace {

// Whitespace other than the plain space, and the invisible format characters.
bool is_invisible(char32_t c) {
    // The plain space is exempt because quoted text should keep it readable; a no-break space, for
    // example, gets escaped.
    if (c != U' ' && proto::utf8::is_space(c)) return true;
    switch (c) {
        case 0x00AD:
        case 0x061C:
        case 0x06DD:
        case 0x070F:
        case 0x180E:
        case 0xFEFF:
        case 0x110BD:
        case 0xE0001:
            return true;
        default:
            break;
    }
    // Among these are the bidirectional controls (0x202A to 0x202E), which could reorder the text
    // shown around them, and zero-width characters such as 0x200B.
    return (c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0020 && c <= 0xE007F);
}

bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;                    // controls
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;            // private use
    // The mask ignores the plane, so it catches the last two code points of each one: 0x1FFFE and
    // 0x1FFFF both give 0xFFFE.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;  // noncharacters
    return !is_invisible(c);
}

}  // namespace

std::string cut_text(std::string text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // Every character takes at least one byte: a short text needs no counting.
    if (bytes.size() <= MAX_PEER_TEXT) return text;
    std::size_t at = 0;
    for (std::size_t characters = 0; characters < MAX_PEER_TEXT && at < bytes.size();
         ++characters) {
        at += proto::utf8::decode_one(bytes.subspan(at)).length;
    }
    // More bytes than the limit need not mean more characters: 750 two-byte characters fill 1500
    // bytes, end the loop here and stay uncut.
    if (at == bytes.size()) return text;
    text.resize(at);
    text += CUT_MARK;
    return text;
}

proto::messages::HostInfo cut_names(proto::messages::HostInfo info) {
    info.name = cut_text(std::move(info.name));
    info.os = cut_text(std::move(info.os));
    // Shortening the list comes first, so no time goes into cutting names that are dropped.
    if (info.monitors.size() > MAX_MONITORS) {
        info.monitors.resize(MAX_MONITORS);
        info.monitors.shrink_to_fit();  // the room of a huge list is not carried along either
    }
    for (auto& monitor : info.monitors) monitor.name = cut_text(std::move(monitor.name));
    return info;
}

std::string quote(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    std::string out = "\"";
    std::size_t characters = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        // Tested before a character is decoded, so an escape is never cut in half, and a text that
        // ends exactly at the limit gets no mark.
        if (characters >= MAX_QUOTED) {
            out += CUT_MARK;
            break;
        }
        const std::size_t before = out.size();
        const proto::utf8::Step step = proto::utf8::decode_one(bytes.subspan(at));
        const char32_t c = step.valid ? step.scalar : char32_t{0xFFFD};
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_printable(c)) {
                    proto::utf8::append(out, c);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
                break;
        }
        at += step.length;
        // An escape counts as the characters it is written with.
        characters += c >= 0x80 && is_printable(c) ? 1 : out.size() - before;
    }
    out += '"';
    return out;
}

}  // namespace peer
