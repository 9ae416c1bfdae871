#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace trelvo::utils {

// "40 20 00 00", "4020 0000", "0x40,0x20": pairs of hex digits, each optionally led by 0x,
// separated by white space, commas or colons or by nothing.
Result<std::vector<std::uint8_t>> read_hex_bytes(std::string_view text);
// "40 20 00 FF": upper-case pairs separated by one space.
std::string write_hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace trelvo::utils
