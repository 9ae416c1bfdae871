#pragma once

#include <cstddef>
#include <string>

namespace trelvo::test {

// Text of at least `size` bytes with no repeating stretch that a misplaced piece could
// hide in: "0,1,2,...".
inline std::string numbered_text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + ',';
  return text;
}

}  // namespace trelvo::test
