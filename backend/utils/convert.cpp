#include "utils/convert.hpp"

#include <limits>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace trelvo::utils {
namespace {

// The reading itself: the value, or why the text was refused, as a fixed text, so that a
// caller with no use for the message does not pay for formatting the whole text into one.
std::expected<std::int64_t, std::string_view> read(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid syntax");

  // The magnitude is gathered as unsigned so that the most negative value fits.
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? kMaxMagnitude + 1 : kMaxMagnitude;
  std::uint64_t magnitude = 0;
  bool out_of_range = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid syntax");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out_of_range || magnitude > (limit - digit) / 10) {
      out_of_range = true;  // keep scanning: a later bad character still makes it a syntax error
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (out_of_range) return std::unexpected("value out of range");
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::expected<std::int64_t, Error> parse_decimal(std::string_view text) {
  const auto value = read(text);
  if (!value) return std::unexpected(errorf("parsing {:?} as a decimal integer: {}", text, value.error()));
  return *value;
}

std::optional<std::int64_t> read_decimal(std::string_view text) {
  const auto value = read(text);
  return value ? std::optional(*value) : std::nullopt;
}

void log_not_a_number(std::string_view text) {
  const auto refusal = read(text);
  if (refusal) return;
  log::error(fmt::format("Error converting string to number: {}", text),
             errorf("parsing {:?} as a decimal integer: {}", text, refusal.error()));
}

std::int64_t ConvertToNumber(std::string_view text) {
  if (text.empty()) return 0;
  const auto value = read_decimal(text);
  if (!value) {
    log_not_a_number(text);
    return 0;
  }
  return *value;
}

}  // namespace trelvo::utils
