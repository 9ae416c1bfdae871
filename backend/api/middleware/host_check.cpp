#include "api/middleware/host_check.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace trelvo::middleware {
namespace {

std::string lowerCase(std::string_view text) { return boost::algorithm::to_lower_copy(std::string(text)); }

std::optional<boost::asio::ip::address> ipAddress(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return ec ? std::nullopt : std::optional(address);
}

// A host as a Host field writes it: an IPv6 address in brackets, in lower case.
std::string hostForm(std::string_view host) {
  const auto address = ipAddress(host);
  if (!address) return lowerCase(host);
  return address->is_v6() ? fmt::format("[{}]", address->to_string()) : address->to_string();
}

bool isLoopback(std::string_view host) {
  const auto address = ipAddress(host);
  return address ? address->is_loopback() : lowerCase(host) == "localhost";
}

// The host part of a Host field, without its port.
std::string_view withoutPort(std::string_view field) {
  if (field.starts_with('[')) return field.substr(0, field.find(']') + 1);
  return field.substr(0, field.find(':'));
}

// The authority of an absolute-form target ("http://host:port/path"), which names the host
// in place of the Host field (RFC 9112 section 3.2.2); none for the usual origin form. A
// target with user information names no host of ours.
std::optional<std::string> targetAuthority(std::string_view target) {
  if (target.starts_with('/') || target == "*") return std::nullopt;
  const auto url = boost::urls::parse_absolute_uri(target);
  if (!url || url->has_userinfo()) return std::string("@");
  return std::string(url->encoded_host_and_port());
}

}  // namespace

utils::Handler RefuseForeignHosts(std::string_view listenHost, utils::Handler next) {
  if (!isLoopback(listenHost)) return next;
  const std::array<std::string, 4> allowed = {"localhost", "127.0.0.1", "[::1]", hostForm(listenHost)};
  return [allowed, next = std::move(next)](utils::ResponseWriter& w,
                                          utils::Request& r) -> boost::asio::awaitable<void> {
    const auto ours = [&allowed](std::string_view field) {
      const std::string_view host = withoutPort(field);
      return std::any_of(allowed.begin(), allowed.end(),
                         [host](const std::string& name) { return boost::algorithm::iequals(host, name); });
    };
    // HTTP/1.0 may leave Host out; browsers never do. Compared in place: this runs on every request.
    const bool hostOurs = !r.headers.has("Host") || ours(r.headers.get("Host"));
    const auto authority = targetAuthority(r.target);
    if (!hostOurs || (authority && !ours(*authority))) {
      co_return utils::write_plain_error(w, "Misdirected Request", 421);
    }
    co_await next(w, r);
  };
}

}  // namespace trelvo::middleware
