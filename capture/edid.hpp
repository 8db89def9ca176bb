// Reading the model name that a monitor reports in its EDID block, which X11 exposes as an output
// property; the X11 platform shows it as the monitor's friendly name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace capture::system {

// The name in the display descriptor tagged 0xFC of a base EDID block (up to 13 characters, ended
// by a line feed and padded with spaces); none when the block is not EDID or names no model.
std::optional<std::string> edid_model_name(std::span<const std::uint8_t> edid);

}  // namespace capture::system
