#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url_view.hpp>

// Parameters of a request target's query, read with Boost.URL.
namespace trelvo::utils {

// The value of the first parameter `name` in the query, as received (empty text when it has
// no "="); names compare decoded.
std::optional<std::string_view> QueryParameter(const boost::urls::url_view& target, std::string_view name);

// The same for a target as received; nothing when it does not parse as a URL.
std::optional<std::string_view> QueryParameter(std::string_view target, std::string_view name);

}  // namespace trelvo::utils
