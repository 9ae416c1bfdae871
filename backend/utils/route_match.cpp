/*
 * Splits request paths into segments and matches them against patterns whose {name} segments
 * capture a value. RoutedPath cuts the target down to its path, splits it, then decodes each
 * segment or records a refusal. PathPattern compares its own segments with such a list one by one,
 * and more_specific_than ranks patterns against each other.
 */
#include "utils/route_match.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace trelvo::utils {
namespace {

namespace urls = boost::urls;

constexpr auto kKeptInPath = urls::unreserved_chars + urls::grammar::lut_chars("$&+,/:;=@");

bool is_parameter(std::string_view segment) { return segment.starts_with('{') && segment.ends_with('}'); }

char upper_hex(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  const auto escaped = urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  return escaped->decode();
}

std::string percent_encode_path(std::string_view text) { return urls::encode(text, kKeptInPath); }

// True when encoding the decoded text again gives the raw text, hex digits in either case.
// "%c3%a9" passes, but "a%2Fb" does not: its decoded "a/b" encodes to itself, three characters
// against five.
bool escapes_canonically(std::string_view raw, std::string_view decoded) {
  const std::string canonical = percent_encode_path(decoded);
  if (canonical.size() != raw.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (canonical[i] != '%') {
      if (canonical[i] != raw[i]) return false;
      continue;
    }
    // A percent sign is not among the kept characters, so in the canonical text it always begins a
    // three-character escape. The sizes are equal, so the two digits are within the raw text as
    // well.
    if (raw[i] != '%' || canonical[i + 1] != upper_hex(raw[i + 1]) || canonical[i + 2] != upper_hex(raw[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and an empty one. A
// path without a leading slash gives none. The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

namespace {

std::string_view path_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos && !path.starts_with('/')) {
    // Absolute form: only the path counts.
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

}  // namespace

RoutedPath::RoutedPath(std::string_view target, PathDecoding decoding) {
  const std::string_view path = path_of(target);
  // Split before decoding, so that an escaped slash stays inside its segment and does not start a
  // new one.
  segments_ = split_path(path);
  if (path.find('%') == std::string_view::npos) return;
  bool lossless = true;
  for (const std::string_view raw : segments_) {
    std::optional<std::string> decoded = percent_decode(raw);
    if (!decoded) {
      refusal_ = PathRefusal::kMalformedEscape;
      return;
    }
    if (decoded->find('\0') != std::string::npos) {
      refusal_ = PathRefusal::kEscapedNul;
      return;
    }
    lossless = lossless && escapes_canonically(raw, *decoded);
    decoded_.push_back(std::move(*decoded));
  }
  // One lossy segment leaves the whole path raw, its other segments included.
  if (decoding == PathDecoding::kDecodedUnlessLossy && !lossless) return;
  // Done only once decoded_ is complete: the segments now view its strings, which further growth
  // could move.
  segments_.assign(decoded_.begin(), decoded_.end());
}

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  for (const std::string_view segment : split_path(pattern)) segments_.emplace_back(segment);
}

std::optional<PathParams> PathPattern::match(const std::vector<std::string_view>& segments) const {
  if (segments_.size() != segments.size()) return std::nullopt;
  PathParams params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& own = segments_[i];
    if (!is_parameter(own)) {
      if (own != segments[i]) return std::nullopt;
    } else {
      // A parameter needs a value, so "/users/{id}" matches "/users/7" but not "/users/".
      if (segments[i].empty()) return std::nullopt;
      params.emplace_back(own.substr(1, own.size() - 2), segments[i]);
    }
  }
  return params;
}

// Fewer segments rank first; at equal length the first position where only one side is a parameter
// decides, so "/a/{x}" comes before "/{x}/b". Patterns of the same shape are not ranked: both
// directions give false, as a sort's comparison requires.
bool PathPattern::more_specific_than(const PathPattern& other) const {
  if (segments_.size() != other.segments_.size()) return segments_.size() < other.segments_.size();
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const bool own_parameter = is_parameter(segments_[i]);
    if (own_parameter != is_parameter(other.segments_[i])) return !own_parameter;
  }
  return false;
}

}  // namespace trelvo::utils
