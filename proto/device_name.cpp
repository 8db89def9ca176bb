#include <span>
#include <vector>

#include "proto/messages.hpp"
#include "proto/utf8.hpp"

namespace proto::messages {

namespace {

constexpr std::size_t NAME_LIMIT = 64;

// Whitespace and control characters split a name into words.
bool is_separator(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;  // controls (incl. \t..\r)
    return utf8::is_space(c);
}

// Invisible format characters vanish without splitting the word they are in.
bool is_invisible(char32_t c) {
    return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string clean_device_name(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // Words joined by single spaces; collecting stops once the cut at
    // NAME_LIMIT characters is certain.
    std::vector<char32_t> name;
    bool gap = false;
    for (std::size_t at = 0; at < bytes.size() && name.size() <= NAME_LIMIT;) {
        const utf8::Step step = utf8::decode_one(bytes.subspan(at));
        at += step.length;
        const char32_t c = step.valid ? step.scalar : char32_t{0xFFFD};
        if (is_separator(c)) {
            gap = true;
            continue;
        }
        if (is_invisible(c)) continue;
        if (gap && !name.empty()) name.push_back(U' ');
        gap = false;
        name.push_back(c);
    }
    if (name.size() > NAME_LIMIT) name.resize(NAME_LIMIT);
    // The cut can leave the joining space last.
    while (!name.empty() && name.back() == U' ') name.pop_back();

    std::string out;
    for (const char32_t c : name) utf8::append(out, c);
    return out;
}

}  // namespace proto::messages
