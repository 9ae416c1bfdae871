#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/http_message.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

// The request conventions that both tolq clients follow.
namespace trelvo::clients {

// Each peer call gets its own deadline; an earlier deadline of the caller wins.
inline constexpr std::chrono::seconds kCallTimeout{3};

// What a peer's answer may hold, by what it carries: one device's record, its data selector
// or a refusal's explanation is small; the list of every device's script is not.
inline constexpr std::size_t kSmallAnswer = 1024 * 1024;
inline constexpr std::size_t kListAnswer = 16 * 1024 * 1024;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain";

// `value` as exactly one path segment: percent-encoded so that nothing in it can end the
// segment or start a query or a fragment. Letters, digits and - . _ ~ pass unchanged.
std::string path_segment(std::string_view value);

// Where an absolute http URL points and what goes on the request line.
struct PeerUrl {
  std::string scheme;
  std::string host;         // for connecting: a name, an IPv4 or a bare IPv6 address
  std::uint16_t port = 0;   // the URL's port, or the scheme's default
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path and query, as encoded in the URL; "/" when empty
};
// Fails with `parse "<url>": <why>` when the URL is not an absolute URL with a host.
utils::Result<PeerUrl> parse_peer_url(std::string_view url);

// A request carrying our headers (Content-Type, then X-ROLE: ADMIN), bound to `ctx`, whose
// answer may hold kSmallAnswer bytes.
// Fails with "Could not create request to <url>  Error: <why>" when the URL does not parse.
utils::Result<HttpRequest> new_request(const utils::Context& ctx, std::string_view method, std::string url,
                                       std::string_view contentType, std::string body = {});

// The explanation in the body of a rejected post: the body's first JSON value when it is
// a string, otherwise empty text.
std::string peer_explanation(std::string_view body);

}  // namespace trelvo::clients
