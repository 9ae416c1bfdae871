#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

// Parameters of a request target's query, read with Boost.URL.
namespace trelvo::utils {

// The value of the first parameter `name` in the query of `target`, as received (empty text
// when it has no "="), names compared decoded; nothing when there is none. An error when the
// target is no valid URL: a parameter that cannot be read is not one that is absent.
Result<std::optional<std::string_view>> QueryParameter(std::string_view target, std::string_view name);

// The decoded value of the parameter `name` (lower case), its name matched decoded and in
// any letter case (empty text when it has no "="); nothing when there is none. An error when
// the target is no valid URL or the parameter is given more than once, as then the caller
// cannot tell which one its sender meant.
Result<std::optional<std::string>> SoleQueryParameter(std::string_view target, std::string_view name);

}  // namespace trelvo::utils
