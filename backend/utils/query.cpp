#include "utils/query.hpp"

#include <boost/url/parse.hpp>

namespace trelvo::utils {

Result<std::optional<std::string_view>> QueryParameter(std::string_view target, std::string_view name) {
  const auto url = boost::urls::parse_uri_reference(target);
  if (!url) return fail(Error("the request target is not a valid URL"));
  const boost::urls::params_encoded_view params = url->encoded_params();
  // Keys compare as if decoded.
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  const boost::urls::param_pct_view param = *found;
  return param.has_value ? std::string_view(param.value) : std::string_view();
}

}  // namespace trelvo::utils
