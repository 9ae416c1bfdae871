#pragma once

#include <cstdint>
#include <string_view>

namespace trelvo::utils {

// Decimal text (an optional sign, then digits) to a signed 64-bit integer. Never fails:
// empty text gives 0 silently; any other text that is not such a number, or does not
// fit, gives 0 and one error line naming the text and why it was refused.
std::int64_t ConvertToNumber(std::string_view text);

}  // namespace trelvo::utils
