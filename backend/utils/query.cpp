#include "utils/query.hpp"

#include <boost/url/parse.hpp>

namespace trelvo::utils {

std::optional<std::string_view> QueryParameter(const boost::urls::url_view& target, std::string_view name) {
  const boost::urls::params_encoded_view params = target.encoded_params();
  // Keys compare as if decoded.
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  const boost::urls::param_pct_view param = *found;
  return param.has_value ? std::string_view(param.value) : std::string_view();
}

std::optional<std::string_view> QueryParameter(std::string_view target, std::string_view name) {
  const auto url = boost::urls::parse_uri_reference(target);
  return url ? QueryParameter(*url, name) : std::nullopt;
}

}  // namespace trelvo::utils
