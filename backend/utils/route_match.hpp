#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Paths as routes see them: their segments, their percent-escapes and patterns such as
// "/files/{id}" matched against them. Shared by the service's router and tolq-sim.
namespace trelvo::utils {

// `text` with every escape decoded (hex digits in either letter case); nothing when an
// escape is malformed ("%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

// `text` written as a path: letters, digits, "-._~" and "$&+,/:;=@" as they are, every
// other byte as an escape with upper-case hex digits.
std::string percent_encode_path(std::string_view text);

// True when `raw` is `decoded` written as a path, its escapes' hex digits in either letter
// case: decoding then lost nothing that tells segments apart (an escaped slash would).
bool escapes_canonically(std::string_view raw, std::string_view decoded);

// The segments after the leading slash ("/a//b" is "a", "", "b"); none without that slash.
std::vector<std::string_view> split_path(std::string_view path);

// How a path's escapes are read before routes match it.
enum class PathDecoding {
  // Decoded unless decoding loses something (an escaped slash, say): then matched as received.
  kDecodedUnlessLossy,
  // Each segment decoded on its own: an escaped slash stays inside its segment.
  kEachSegment,
};

enum class PathRefusal { kMalformedEscape, kEscapedNul };

// The path of a request target (origin or absolute form, the query left out) as routes
// match it. Refused for a malformed escape, and for an escaped NUL byte, which no name may
// hold. Its segments may point into the target: it lives no longer than the target does.
class RoutedPath {
 public:
  RoutedPath(std::string_view target, PathDecoding decoding);
  // The segments refer to this object's own storage.
  RoutedPath(const RoutedPath&) = delete;
  RoutedPath& operator=(const RoutedPath&) = delete;

  const std::optional<PathRefusal>& refusal() const { return refusal_; }
  const std::vector<std::string_view>& segments() const { return segments_; }

 private:
  std::vector<std::string> decoded_;
  std::vector<std::string_view> segments_;
  std::optional<PathRefusal> refusal_;
};

using PathParams = std::vector<std::pair<std::string, std::string>>;

// A route's path: fixed segments and "{name}" parameters, a parameter taking one
// non-empty segment.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);

  const std::string& text() const { return text_; }
  // The parameters by name, in the pattern's order, or nothing when the path does not fit.
  std::optional<PathParams> match(const std::vector<std::string_view>& segments) const;
  // Fixed segments win over parameters at the first place where two patterns differ.
  // Patterns of different lengths never match the same path: the shorter comes first,
  // which keeps the order consistent.
  bool more_specific_than(const PathPattern& other) const;

 private:
  std::string text_;
  std::vector<std::string> segments_;
};

}  // namespace trelvo::utils
