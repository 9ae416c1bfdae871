/*
 * Decodes UTF-8 one character at a time and builds upper-cased text from it. ToUpper handles ASCII
 * itself and passes the rest of the text to a helper at each byte of 0x80 or above. The helper
 * decodes one character, maps it through the locale and encodes the result again. It returns the
 * number of input bytes used, which is at least one, so the loop moves on even over broken input.
 */
#include "utils/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <utility>

namespace trelvo::utils {
namespace {

// Unicode simple upper-casing as the C.UTF-8 locale defines it; ASCII alone without it.
locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process; a failed creation is kept
  // too, as a null handle.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, so the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends the upper case of a non-ASCII character at the front of `s`; returns its length.
// Bytes that are not valid UTF-8 are kept as they are.
std::size_t append_upper_non_ascii(std::string& out, std::string_view s) {
  const auto [cp, length] = DecodeUtf8(s);
  const locale_t locale = utf8_locale();
  // A negative `cp` must not reach towupper_l; `length` is then 1, so one bad byte is copied and
  // decoding resumes at the next.
  if (cp < 0 || locale == locale_t{}) {
    out.append(s.substr(0, length));
  } else {
    append_utf8(out, static_cast<unsigned long>(towupper_l(static_cast<wint_t>(cp), locale)));
  }
  return length;
}

}  // namespace

std::pair<long, std::size_t> DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) { length = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { length = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { length = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (s.size() < length) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, length};
}

std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      i += append_upper_non_ascii(out, text.substr(i));
      continue;
    }
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    ++i;
  }
  return out;
}

}  // namespace trelvo::utils
