/*
 * Turns loosely typed configuration values into the integers and texts that a record's fields
 * need. to_integer and to_text switch on the JSON kind: a text bound for an integer goes on to
 * parse_integer, and a number that has to be shown or stored as text goes through
 * json_number_text. Failures come back as error results, with quote_text and kind_of supplying the
 * words about the offending value. The functions share no state, so the order of calls does not
 * matter.
 */
#include "config/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "utils/log.hpp"

namespace trelvo::config {
namespace {

// Letters past f still get a value, up to 35 for z, and any other symbol gets 99. None of these is
// below 16, the largest base, so the caller's test against the base rejects them.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Splits a base prefix off `digits` and returns the base it names.
int take_base(std::string_view& digits) {
  // The length test keeps a lone 0 a decimal digit. A bare "0x" is stripped to nothing, which
  // parse_integer then refuses as empty.
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x': case 'X': digits.remove_prefix(2); return 16;
      case 'o': case 'O': digits.remove_prefix(2); return 8;
      case 'b': case 'B': digits.remove_prefix(2); return 2;
      // Only the zero goes: "017" leaves "17" in base 8, which is 15, while "09" fails later
      // because 9 is no octal digit.
      default: digits.remove_prefix(1); return 8;
    }
  }
  return 10;
}

std::string json_number_text(const boost::json::value& value) {
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  // Fixed notation with the fewest digits that read back as the same double.
  char buffer[400];
  // 400 bytes hold the longest results, 309 digits for the largest doubles and some 330 characters
  // for the tiniest, so the error code needs no test. 45.0 comes out as "45".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_double(), std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace

utils::Result<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const bool bare_zero = digits == "0";
  const int base = bare_zero ? 10 : take_base(digits);
  if (digits.empty()) return utils::fail(utils::Error("invalid syntax"));

  // The magnitude is kept one past INT64_MAX so that INT64_MIN fits.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char symbol : digits) {
    const int digit = digit_value(symbol);
    // This test runs on after an overflow, so a bad symbol further right still gives "invalid
    // syntax" rather than "value out of range".
    if (digit >= base) return utils::fail(utils::Error("invalid syntax"));
    const auto value = static_cast<std::uint64_t>(digit);
    // Asks whether magnitude * base + value would pass the limit without computing a product that
    // could wrap. In base 10, 922337203685477580 followed by 8 is exactly 2^63 and passes;
    // followed by 9 it overflows.
    if (magnitude > (limit - value) / static_cast<std::uint64_t>(base)) overflow = true;
    if (!overflow) magnitude = magnitude * static_cast<std::uint64_t>(base) + value;
  }
  if (overflow || (!negative && magnitude == limit)) return utils::fail(utils::Error("value out of range"));
  // Negating as unsigned avoids signed overflow: a magnitude of 2^63 stays 2^63 and the cast turns
  // it into INT64_MIN.
  const std::int64_t result =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (result < min || result > max) return utils::fail(utils::Error("value out of range"));
  return result;
}

utils::Result<std::int64_t> to_integer(const boost::json::value& value, std::int64_t min, std::int64_t max,
                                       std::string_view type_name) {
  const auto out_of_range = [&] {
    return utils::fail(utils::errorf("cannot convert {} to {}: value out of range", json_number_text(value), type_name));
  };
  switch (value.kind()) {
    case boost::json::kind::bool_: return value.get_bool() ? 1 : 0;
    case boost::json::kind::int64:
      if (value.get_int64() < min || value.get_int64() > max) return out_of_range();
      return value.get_int64();
    case boost::json::kind::uint64:
      // The cast relies on max not being negative, since a negative one would become a huge
      // unsigned bound.
      if (value.get_uint64() > static_cast<std::uint64_t>(max)) return out_of_range();
      return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::double_: {
      // The fraction goes before the range is tested, so 127.9 passes as 127 when max is 127, and
      // -3.9 becomes -3.
      const double whole = std::trunc(value.get_double());
      // 2^63 is exact as a double; every finite double below it converts safely.
      if (!std::isfinite(whole) || whole < -0x1p63 || whole >= 0x1p63) return out_of_range();
      const auto cut = static_cast<std::int64_t>(whole);
      if (cut < min || cut > max) return out_of_range();
      return cut;
    }
    case boost::json::kind::string: {
      const std::string_view text = value.get_string();
      // Handled here because parse_integer refuses an empty text as invalid syntax.
      if (text.empty()) return 0;
      auto parsed = parse_integer(text, min, max);
      if (!parsed) {
        return utils::fail(utils::errorf("cannot parse {} as {}: {}", quote_text(text), type_name, parsed.error().message()));
      }
      return *parsed;
    }
    default: return utils::fail(utils::errorf("expected a single value, got {}", kind_of(value)));
  }
}

utils::Result<std::string> to_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::bool_: return std::string(value.get_bool() ? "1" : "0");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return json_number_text(value);
    default: return utils::fail(utils::errorf("expected a single value, got {}", kind_of(value)));
  }
}

std::string quote_text(std::string_view text) {
  // The logger's field quoting uses the same escapes, but leaves plain texts bare.
  std::string field = utils::log::quote_field(text);
  // An unchanged field means the logger added no quotes, so they are added here; a changed one
  // already has them.
  if (field == text) return "\"" + field + "\"";
  return field;
}

std::string_view kind_of(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace trelvo::config
