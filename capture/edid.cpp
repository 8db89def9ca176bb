/*
 * Checks the length and the fixed header, then walks the descriptors at offsets 54, 72, 90 and 108
 * and returns the first name that is not blank.
 */
#include "capture/edid.hpp"

#include <algorithm>
#include <array>

namespace capture::system {

std::optional<std::string> edid_model_name(std::span<const std::uint8_t> edid) {
    constexpr std::array<std::uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128 || !std::equal(header.begin(), header.end(), edid.begin())) {
        return std::nullopt;
    }
    // Four 18-byte descriptors follow the fixed part; the checksum byte ends the block.
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        const auto block = edid.subspan(at, 18);
        if (block[0] != 0 || block[1] != 0 || block[2] != 0 || block[3] != 0xFC) continue;
        std::string name(block.begin() + 5, block.end());
        name = name.substr(0, name.find('\n'));
        // For a name of spaces only the search gives npos, and npos + 1 wraps to 0, so everything
        // is erased.
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace capture::system
