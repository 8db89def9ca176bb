// The model name out of EDID blocks built here byte by byte.

#include "capture/edid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace capture::system {
namespace {

// A base block with the EDID header and the given descriptor texts, tag first, at the descriptor
// slots in order.
std::vector<std::uint8_t> block(const std::vector<std::pair<std::uint8_t, std::string>>& texts) {
    // The filler is not zero, so an unused slot does not start with the zero bytes that mark a
    // text descriptor. The last byte keeps the filler too: no checksum is worked out, and the
    // cases that expect a name rely on none being required.
    std::vector<std::uint8_t> edid(128, 0x11);
    const std::array<std::uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header.begin(), header.end(), edid.begin());
    for (std::size_t slot = 0; slot < texts.size(); ++slot) {
        // Slots start at 54, 72, 90 and 108, and the fourth ends just before byte 126. A fifth
        // text would run past the 128 bytes, so pass four at most.
        const std::size_t at = 54 + slot * 18;
        std::fill(edid.begin() + at, edid.begin() + at + 18, 0x20);
        edid[at] = edid[at + 1] = edid[at + 2] = edid[at + 4] = 0;
        edid[at + 3] = texts[slot].first;
        // The text starts at byte 5 of the 18, which leaves room for 13 characters; a longer one
        // would spill into the next slot. Shorter ones keep the spaces filled in above.
        std::copy(texts[slot].second.begin(), texts[slot].second.end(), edid.begin() + at + 5);
    }
    return edid;
}

TEST(EdidTest, FindsTheModelNameDescriptor) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> edid;
        std::optional<std::string> name;
    };
    std::vector<std::uint8_t> no_header = block({{0xFC, "DELL U2415\n"}});
    // Only this header byte differs from the first case, so the missing name can only come from
    // the header check.
    no_header[1] = 0;
    std::vector<std::uint8_t> short_block = block({{0xFC, "A\n"}});
    // The name's slot, bytes 54 to 71, survives the cut, so it is the block's length that has to
    // rule it out.
    short_block.resize(100);
    const std::vector<Case> cases = {
        {"ended by a line feed", block({{0xFC, "DELL U2415\n"}}), "DELL U2415"},
        {"in the last slot",
         block({{0xFF, "SERIAL1\n"}, {0xFE, "X\n"}, {0x10, ""}, {0xFC, "LG HDR 4K\n"}}),
         "LG HDR 4K"},
        {"all 13 characters", block({{0xFC, "ABCDEFGHIJKLM"}}), "ABCDEFGHIJKLM"},
        {"no name descriptor", block({{0xFF, "SERIAL1\n"}}), std::nullopt},
        {"not EDID", no_header, std::nullopt},
        {"cut short", short_block, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(edid_model_name(c.edid), c.name) << c.what;
}

}  // namespace
}  // namespace capture::system
