#pragma once

#include <string>
#include <string_view>

namespace trelvo::utils {

// Upper case by Unicode's simple mapping (one code point for one), as the C.UTF-8 locale
// defines it; bytes that are not valid UTF-8 are kept as they are.
std::string ToUpper(std::string_view text);

}  // namespace trelvo::utils
