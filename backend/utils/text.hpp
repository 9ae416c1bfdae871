#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace trelvo::utils {

// The code point at the front of `s` (not empty) and its length in bytes, or {-1, 1} when
// the first byte starts no valid UTF-8 sequence (overlong forms and surrogates included).
std::pair<long, std::size_t> DecodeUtf8(std::string_view s);

// Upper case by Unicode's simple mapping (one code point for one), as the C.UTF-8 locale
// defines it; bytes that are not valid UTF-8 are kept as they are.
std::string ToUpper(std::string_view text);

}  // namespace trelvo::utils
