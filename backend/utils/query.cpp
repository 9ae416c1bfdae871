/*
 * Finds a named parameter in a request target's query in two ways: the first match as received, or
 * the only match decoded. Both parse the target anew on each call and keep apart a failure, an
 * absent parameter and an empty value.
 */
#include "utils/query.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace trelvo::utils {

Result<std::optional<std::string_view>> QueryParameter(std::string_view target, std::string_view name) {
  const auto url = boost::urls::parse_uri_reference(target);
  if (!url) return fail(Error("the request target is not a valid URL"));
  const boost::urls::params_encoded_view params = url->encoded_params();
  // Keys compare as if decoded.
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  const boost::urls::param_pct_view param = *found;
  // This view points into the target's own text, so it must not outlive it.
  return param.has_value ? std::string_view(param.value) : std::string_view();
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters compared in ASCII only: Unicode's folding would take a long s (U+017F) for an s.
bool names_match(std::string_view given, std::string_view lower_name) {
  // Only the given name is lowered; a capital in lower_name could never match.
  return std::ranges::equal(given, lower_name, [](char a, char b) { return ascii_lower(a) == b; });
}

}  // namespace

Result<std::optional<std::string>> SoleQueryParameter(std::string_view target, std::string_view name) {
  const auto url = boost::urls::parse_uri_reference(target);
  if (!url) return fail(Error("the request target is not a valid URL"));
  std::optional<std::string> value;
  for (const boost::urls::param_pct_view param : url->encoded_params()) {
    if (!names_match(param.key.decode(), name)) continue;
    // Refused even when both values are equal.
    if (value) return fail(Error(fmt::format("the query parameter {} is given more than once", name)));
    value = param.has_value ? param.value.decode() : std::string();
  }
  return value;
}

}  // namespace trelvo::utils
