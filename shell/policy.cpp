/*
 * Extends a content-security policy with hash sources, computes such hashes, and picks content
 * types from file extensions. A policy is parsed into an ordered list of directives, the hashes
 * are added to that list, and the list is joined back into text. Because the text is rebuilt, runs
 * of white space shrink to one space and empty directives vanish. The type lookup is separate and
 * uses the path's text alone.
 */
#include "shell/policy.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace shell {
namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // isspace is undefined for negative char values, hence the cast.
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0) {
            ++i;
        }
        // After trailing white space start is at the end of the text, which must not yield an
        // empty word.
        if (i > start) {
            words.emplace_back(text.substr(start, i - start));
        }
    }
    return words;
}

std::vector<Directive> parse(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    // start may equal the size: in "a b;" the second pass begins at 4, finds an empty piece and
    // moves start to 5, which ends the loop.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        auto words = split_whitespace(policy.substr(start, end - start));
        if (!words.empty()) {
            Directive directive{std::move(words.front()), {}};
            directive.sources.assign(std::make_move_iterator(words.begin() + 1),
                                     std::make_move_iterator(words.end()));
            directives.push_back(std::move(directive));
        }
        start = end + 1;
    }
    return directives;
}

Directive* find(std::vector<Directive>& directives, std::string_view name) {
    const auto it = std::find_if(directives.begin(), directives.end(),
                                 [&](const Directive& d) { return d.name == name; });
    return it == directives.end() ? nullptr : &*it;
}

// Adds to the first directive of that name, or creates one at the end. Browsers let a specific
// directive replace default-src, not add to it, so a new one starts from a copy of those sources:
// "default-src 'self'" with script hash H gives "default-src 'self'; script-src 'self' H".
void add_source(std::vector<Directive>& directives, std::string_view name,
                const std::string& source) {
    Directive* directive = find(directives, name);
    if (directive == nullptr) {
        Directive created{std::string(name), {}};
        if (const Directive* fallback = find(directives, "default-src")) {
            created.sources = fallback->sources;
        }
        directives.push_back(std::move(created));
        // Taken after push_back, which may move the elements and invalidate earlier pointers; the
        // fallback's sources are copied before it for the same reason.
        directive = &directives.back();
    }
    if (std::find(directive->sources.begin(), directive->sources.end(), source) ==
        directive->sources.end()) {
        directive->sources.push_back(source);
    }
}

std::string lower_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
    // "/app.min.JS" gives "js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes) {
    auto directives = parse(policy);
    for (const PolicyHash& hash : hashes) {
        // A directive created for one hash is found again by the next of its kind, so they share
        // it.
        add_source(directives, hash.kind == PolicyHash::Kind::Script ? "script-src" : "style-src",
                   hash.source);
    }
    std::string text;
    for (const Directive& directive : directives) {
        // parse() and add_source() give no directive an empty name, so text is empty only before
        // the first.
        if (!text.empty()) {
            text += "; ";
        }
        text += directive.name;
        for (const std::string& source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

// The hash covers the exact bytes, so even one changed space in the script gives another source.
std::string hash_source(std::string_view script) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()),
                       script.size());
    // The 32 digest bytes make 44 base64 characters, and the macro adds one for the NUL that the
    // string built below relies on.
    std::array<char,
               sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
        encoded{};
    sodium_bin2base64(encoded.data(), encoded.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(encoded.data()) + "'";
}

std::string_view content_type(std::string_view path) {
    const std::string ext = lower_extension(path);
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

std::string_view mime_type(std::string_view path) {
    const std::string_view full = content_type(path);
    // Without a ';' find gives npos and substr keeps the whole text, so "image/png" stays as it
    // is.
    return full.substr(0, full.find(';'));
}

}  // namespace shell
