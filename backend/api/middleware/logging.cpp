#include "api/middleware/logging.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "utils/log.hpp"

namespace trelvo::middleware {
namespace {

// Latin-1 lets "." match any byte but the line feed, so bodies that are not valid UTF-8
// are masked as well.
const RE2& secretPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(R"re(("((password)|(secret)|(token))":\s*"(.*?)"))re", options);
  }();
  return pattern;
}

// Writes `value / scale` with up to `digits` decimals, trailing zeros and a bare point left out.
void appendFraction(std::string& out, std::uint64_t value, std::uint64_t scale, int digits) {
  out += fmt::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  std::string decimals = fmt::format("{:0{}}", fraction, digits);
  while (decimals.back() == '0') decimals.pop_back();
  out += '.';
  out += decimals;
}

}  // namespace

std::string hideSecrets(std::string_view text) {
  std::string masked(text);
  RE2::GlobalReplace(&masked, secretPattern(), R"("\2":"******")");
  return masked;
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t signed_ns = duration.count();
  if (signed_ns == 0) return "0s";
  std::string out = signed_ns < 0 ? "-" : "";
  // The magnitude as unsigned, so that the most negative value has one too.
  const std::uint64_t ns = signed_ns < 0 ? 0 - static_cast<std::uint64_t>(signed_ns) : static_cast<std::uint64_t>(signed_ns);
  if (ns < 1'000) return out + fmt::format("{}ns", ns);
  if (ns < 1'000'000) {
    appendFraction(out, ns, 1'000, 3);
    return out + "µs";
  }
  if (ns < 1'000'000'000) {
    appendFraction(out, ns, 1'000'000, 6);
    return out + "ms";
  }
  const std::uint64_t hours = ns / 3'600'000'000'000;
  const std::uint64_t minutes = ns / 60'000'000'000 % 60;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  appendFraction(out, ns % 60'000'000'000, 1'000'000'000, 9);
  return out + "s";
}

namespace {

boost::asio::awaitable<void> logged(const utils::Handler& next, utils::ResponseWriter& w, utils::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  // The server has buffered the whole body, so the handler still reads all of it; the
  // copy keeps what arrived even if a handler consumes the body.
  const std::string body = r.body;
  co_await next(w, r);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  utils::log::debug(fmt::format("{} {} {} {} {}", r.method, r.target, r.headers.get("X-ROLE"),
                                hideSecrets(body), formatDuration(elapsed)));
}

}  // namespace

utils::Handler Logger(utils::Handler next) {
  return [next = std::move(next)](utils::ResponseWriter& w, utils::Request& r) {
    // Without a line due, the request goes straight on, with no frame of the log's own.
    return utils::log::enabled(utils::log::Level::Debug) ? logged(next, w, r) : next(w, r);
  };
}

}  // namespace trelvo::middleware
