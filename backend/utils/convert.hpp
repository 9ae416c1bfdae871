#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace trelvo::utils {

// Decimal text (an optional sign, then digits) to a signed 64-bit integer. Never fails:
// empty text gives 0 silently; any other text that is not such a number, or does not
// fit, gives 0 and one error line naming the text and why it was refused.
std::int64_t ConvertToNumber(std::string_view text);

// The same reading without the log line: the value, or why the text was refused
// (empty text included).
std::expected<std::int64_t, Error> parse_decimal(std::string_view text);

// The same reading when only the value matters: no message is built for a refusal.
std::optional<std::int64_t> read_decimal(std::string_view text);

// The error line of ConvertToNumber, for a caller that read `text` once, found it no number,
// and must log it as often as the repeated ConvertToNumber calls it stands for would have.
void log_not_a_number(std::string_view text);

}  // namespace trelvo::utils
