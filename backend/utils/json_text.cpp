#include "utils/json_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "utils/text.hpp"

namespace trelvo::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Whether a byte is ASCII written as it is, looked up: the test runs once per byte of text.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();
constexpr bool plain(unsigned char c) { return kPlain[c]; }

// The same test for eight bytes at once, on a word: none is a control or non-ASCII byte or
// one of the five escaped. Each part is exact for the word as a whole (the classic
// zero-byte tests), which is all the scan asks.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;
constexpr std::uint64_t any_below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr std::uint64_t any_equal(std::uint64_t w, unsigned char c) { return any_below(w ^ (kOnes * c), 1); }
constexpr bool all_plain(std::uint64_t w) {
  return ((w & kHighs) | any_below(w, 0x20) | any_equal(w, '"') | any_equal(w, '\\') | any_equal(w, '<') |
          any_equal(w, '>') | any_equal(w, '&')) == 0;
}
static_assert(all_plain(0x6867666564636261) && !all_plain(0x686766653c636261) && !all_plain(0x6867666564636201));

// Where the run of plain bytes from `i` ends: eight at a time while they last.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  for (std::uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (!all_plain(w)) break;
  }
  while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of plain bytes goes out in one append: most text is such runs, and a byte at a
    // time made a big answer's writing cost tens of instructions per byte.
    const std::size_t run = plain_run_end(text, i);
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': append_unicode_escape(out, c); break;
        default:
          if (c < 0x20) append_unicode_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto [cp, length] = DecodeUtf8(text.substr(i));
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      append_unicode_escape(out, static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

}  // namespace trelvo::utils
