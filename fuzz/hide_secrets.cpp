// The request log's secret masking.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/middleware/logging.hpp"

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"\"password\"", "\"secret\"", "\"token\"", };
constexpr std::size_t kMask = 6;  // "******"

// Where the first quoted secret name starts, and how many there are (overlaps counted).
std::pair<std::size_t, std::size_t> findKeys(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t count = 0;
  for (const std::string_view key : kKeys) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      first = std::min(first, at);
      ++count;
    }
  }
  return {first, count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = trelvo::middleware::hideSecrets(text);
  const auto [first, keys] = findKeys(text);
  // A match begins with a quoted name and its value shrinks or grows to the six stars, with
  // the white space after the colon gone: each match adds at most the mask.
  if (masked.size() > text.size() + kMask * keys) __builtin_trap();
  // Nothing before the first secret name changes; without one, nothing changes at all.
  if (first == std::string_view::npos) {
    if (masked != text) __builtin_trap();
  } else if (std::string_view(masked).substr(0, first) != text.substr(0, first)) {
    __builtin_trap();
  }
  return 0;
}
