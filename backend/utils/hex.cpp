/*
 * Converts between bytes and their hex text: reading takes one separator-free run at a time and
 * gives either the whole list of bytes or an error, while writing joins upper-case pairs with
 * spaces.
 */
#include "utils/hex.hpp"

#include <fmt/format.h>

namespace trelvo::utils {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }

}  // namespace

Result<std::vector<std::uint8_t>> read_hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    std::size_t digits = 0;
    for (; i < text.size() && !is_separator(text[i]); ++i, ++digits) {
      if (hex_digit(text[i]) < 0) {
        return fail(errorf("'{}' at offset {} is not a hex digit", text[i], i));
      }
      // The count does not include this digit yet, so an odd count means it completes a pair: in
      // "4020" the '0' at offset 1 gives 4 * 16 + 0 = 0x40.
      if (digits % 2 == 1) bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[i - 1]) * 16 + hex_digit(text[i])));
    }
    // A lone "0x" (no digits) and "402" (three) are both refused, and the bytes gathered so far
    // are dropped.
    if (digits == 0 || digits % 2 == 1) {
      return fail(errorf("\"{}\" is not a whole number of bytes (two hex digits each)", text.substr(start, i - start)));
    }
  }
  return bytes;
}

std::string write_hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

}  // namespace trelvo::utils
