/*
 * Checks a URL, wraps it with headers and a body into an HttpRequest, and reads the text out of a
 * peer's answer. new_request uses parse_peer_url only as a check: the parsed parts are dropped and
 * the URL text itself goes into the request. path_segment serves callers that put a raw value into
 * such a URL.
 */
#include "clients/peer_request.hpp"

#include <charconv>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "models/dto/json.hpp"

namespace trelvo::clients {
namespace {

// The characters a path segment may carry unescaped besides the unreserved ones; none of
// them ends a segment or starts a query or fragment.
constexpr boost::urls::grammar::lut_chars kSegmentChars = boost::urls::unreserved_chars + "$&+=:@";

utils::Error url_error(std::string_view url, std::string_view why) {
  std::string message = "parse \"";
  message += url;
  message += "\": ";
  message += why;
  return utils::Error(std::move(message));
}

}  // namespace

std::string path_segment(std::string_view value) { return boost::urls::encode(value, kSegmentChars); }

utils::Result<PeerUrl> parse_peer_url(std::string_view url) {
  // The parsed view points into the caller's url, so the parts kept in result are copied into
  // strings.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return utils::fail(url_error(url, "invalid URL (" + parsed.error().message() + ")"));
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return utils::fail(url_error(url, "missing host"));

  PeerUrl result;
  result.scheme = u.scheme();
  // An IPv6 host loses its brackets here but keeps them in host_header: "[::1]:80" gives "::1" and
  // "[::1]:80".
  result.host = u.host_address();
  result.host_header = u.encoded_host_and_port();
  const std::string_view port = u.port();
  if (port.empty()) {
    result.port = result.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The range is tested before the narrowing cast, which would turn 65536 into 0.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return utils::fail(url_error(url, "invalid port \"" + std::string(port) + "\""));
    }
    result.port = static_cast<std::uint16_t>(value);
  }
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return utils::fail(url_error(url, "invalid path after the host"));
  result.target = path.empty() ? "/" : std::string(path);
  if (u.has_query()) {
    result.target += '?';
    result.target += u.encoded_query();
  }
  return result;
}

utils::Result<HttpRequest> new_request(const utils::Context& ctx, std::string_view method, std::string url,
                                       std::string_view contentType, std::string body) {
  // The check comes before url is moved away, because the error message needs its text.
  if (auto parsed = parse_peer_url(url); !parsed) {
    return utils::fail(utils::Error("Could not create request to " + url + "  Error: " + parsed.error().message()));
  }
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::string(contentType)}, {"X-ROLE", "ADMIN"}};
  request.body = std::move(body);
  request.max_answer = kSmallAnswer;
  request.context = ctx;
  return request;
}

std::string peer_explanation(std::string_view body) {
  return models::dto::read_json_string(body).value_or(std::string());
}

}  // namespace trelvo::clients
