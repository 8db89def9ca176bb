/*
 * Serves the page files built into the program, which are held compressed and unpacked afresh on
 * each request, with no cache. `embedded_page_files` builds the table that a `PageFiles` then
 * owns, and both `get` and `for_each` pass its bytes through `brotli_decode`. The script hashes
 * for a page's policy come from the same table.
 */
#include "app/pages.hpp"

#include <brotli/decode.h>

#include <memory>

#include "app/pages_data.hpp"
#include "shell/scripts.hpp"

namespace velto_remote {

PageFileTable embedded_page_files() {
    PageFileTable table;
    for (const embedded::File& file : embedded::files) {
        table.files.emplace(file.path, file.bytes);
    }
    table.global_hashes = {
        {shell::PolicyHash::Kind::Script, shell::bridge_script_hash()},
        {shell::PolicyHash::Kind::Script, shell::page_api_script_hash()},
    };
    // The empty list adds nothing to the global hashes, so this page gets just those two.
    table.page_hashes.emplace("/index.html", std::vector<shell::PolicyHash>{});
    return table;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain;
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        const std::size_t offset = plain.size();
        plain.resize(offset + 65536);
        // Each pass offers 65536 more bytes and then cuts off what was not filled: 70000 bytes of
        // output take two passes, the second trimming 131072 by 61072. `next_out` is worked out
        // anew because growing the vector may move it.
        std::size_t available_out = 65536;
        std::uint8_t* next_out = plain.data() + offset;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        plain.resize(plain.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes left over after the end of the stream make the whole input invalid.
            return available_in == 0 ? std::optional(std::move(plain)) : std::nullopt;
        }
        // All input was offered at once, so a call for more means it is cut short; that and
        // corrupt data both give nothing.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            return std::nullopt;
        }
    }
}

PageFiles::PageFiles(PageFileTable table) : table_(std::move(table)) {}

std::optional<std::vector<std::uint8_t>> PageFiles::get(std::string_view path) const {
    const auto it = table_.files.find(path);
    if (it == table_.files.end()) {
        return std::nullopt;
    }
    // A file that does not decode looks the same to the caller as an unknown path.
    return brotli_decode(it->second);
}

void PageFiles::for_each(
    const std::function<void(std::string_view, const std::vector<std::uint8_t>&)>& visit) const {
    for (const auto& [path, compressed] : table_.files) {
        // Files that fail to decode are skipped silently. The bytes live only during the visit, so
        // a visitor must copy what it keeps.
        if (auto plain = brotli_decode(compressed)) {
            visit(path, *plain);
        }
    }
}

std::vector<shell::PolicyHash> PageFiles::policy_hashes(std::string_view path) const {
    std::vector<shell::PolicyHash> hashes = table_.global_hashes;
    if (const auto it = table_.page_hashes.find(path); it != table_.page_hashes.end()) {
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    }
    return hashes;
}

}  // namespace velto_remote
