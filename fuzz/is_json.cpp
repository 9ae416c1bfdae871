// The upload check, against Boost.JSON with the options trelvo reads outside JSON with
// (nesting up to 10,000, invalid UTF-8 allowed).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "api/files_handler.hpp"

namespace {

boost::system::error_code boostParse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 10'000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::parse(text, ec, boost::json::storage_ptr(), options);
  return ec;
}

bool isSurrogateStart(char high, char low) {
  return (high == 'd' || high == 'D') && ((low >= '8' && low <= '9') || (low >= 'a' && low <= 'f') ||
                                          (low >= 'A' && low <= 'F'));
}

// Whether the text may hold a \u escape of a UTF-16 surrogate: IsJSON takes any four hex
// digits, Boost.JSON wants surrogates paired.
bool mayEscapeSurrogate(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && isSurrogateStart(text[at + 2], text[at + 3])) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool checked = trelvo::api::IsJSON(text);
  const boost::system::error_code ec = boostParse(text);
  if (!ec && !checked) __builtin_trap();
  // Where the two may differ by design: Boost.JSON also refuses exponents beyond the
  // range of its counter, which the grammar allows.
  const bool boostLimit = ec == boost::json::error::exponent_overflow || mayEscapeSurrogate(text);
  if (checked && ec && !boostLimit) __builtin_trap();
  return 0;
}
