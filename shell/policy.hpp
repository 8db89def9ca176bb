// Pure helpers for serving page files: the content-security policy header
// (the base policy extended with hash sources), the hash source of a script,
// and the content type of a page path. No state; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shell/config.hpp"

namespace shell {

// The base policy with every hash source added to its directive: script
// hashes to script-src, style hashes to style-src. A missing directive is
// created from default-src's sources so that adding a hash never loosens or
// tightens what default-src already allowed. Directives are written in their
// original order, separated by "; ", and a source already present is not repeated.
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes);

// The policy hash source of a script text: "'sha256-" + base64 of its SHA-256 + "'".
std::string hash_source(std::string_view script);

// The Content-Type of a page file, chosen by its extension ("text/html; charset=utf-8"
// for ".html"); unknown extensions are "application/octet-stream".
std::string_view content_type(std::string_view path);

// The bare MIME type of content_type(path), without parameters.
std::string_view mime_type(std::string_view path);

}  // namespace shell
