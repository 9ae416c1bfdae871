/*
 * Checks the way from a request target to a matching route. Single helpers come first: decoding
 * and encoding escapes, telling whether decoding loses anything, and splitting a path. RoutedPath
 * is then tested from target to segments or refusal under both decodings, and PathPattern for
 * matching such segments, collecting parameters and sorting patterns by how specific they are.
 */
#include "utils/route_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::utils {
namespace {

using Segments = std::vector<std::string_view>;

// One bad escape refuses the whole text: "%41%" gives nullopt, not "A", and in "%%41" the first
// percent is followed by "%4", which is no pair of hex digits. Raw bytes pass through without a
// UTF-8 check.
TEST(PercentDecode, DecodesEscapesInEitherCaseAndRefusesMalformedOnes) {
  const struct {
    std::string_view text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"plain", "plain"},
      {"%c3%a9|%C3%A9|%c3%A9", "\xC3\xA9|\xC3\xA9|\xC3\xA9"},
      {"a%2Fb%2fc", "a/b/c"},
      {"a+b c", "a+b c"},  // a path's plus is no space
      {"%00", std::string(1, '\0')},
      {"\xff raw", "\xff raw"},
      {"%41%", std::nullopt},
      {"%4", std::nullopt},
      {"x%zz", std::nullopt},
      {"%g0", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// Slashes stay as they are, so the input is a whole path: a slash inside a segment would
// afterwards look like a separator.
TEST(PercentEncodePath, EscapesWhatAPathSegmentMayNotHoldWithUpperCaseDigits) {
  EXPECT_EQ(percent_encode_path("a b/c?d#e%f&g+h=i:j@k$l,m;n~o_p.q-r\xC3\xA9\x01"),
            "a%20b/c%3Fd%23e%25f&g+h=i:j@k$l,m;n~o_p.q-r%C3%A9%01");
}

// The case of hex digits does not matter. "/dev%41" fails because its decoding, "/devA", would be
// written without an escape, losing the received spelling.
TEST(EscapesCanonically, HoldsOnlyWhenDecodingLosesNothing) {
  const struct {
    std::string_view raw;
    bool canonical;
  } cases[] = {
      {"/dev%20one", true},
      {"/files/%c3%a9", true},
      {"/files/%C3%a9", true},
      {"/a%2Fb", false},   // an escaped slash would become a separator
      {"/a%2fb", false},
      {"/dev%41", false},  // an escaped letter is written plainly in canonical form
      {"/x%3a", false},    // so is an escaped colon
      {"/a%25b", true},
  };
  for (const auto& c : cases) {
    const auto decoded = percent_decode(c.raw);
    ASSERT_TRUE(decoded) << c.raw;
    EXPECT_EQ(escapes_canonically(c.raw, *decoded), c.canonical) << c.raw;
  }
  // Not the decoding of `raw` at all.
  EXPECT_FALSE(escapes_canonically("/a%20b", "/a b c"));
  // As long as the true decoding but with another character; the check before it starts correctly
  // and runs on too far.
  EXPECT_FALSE(escapes_canonically("/a%20b", "/a!b"));
}

// "/" gives one empty segment, a path without a leading slash none at all, so the two stay
// distinct.
TEST(SplitPath, GivesEverySegmentAfterTheLeadingSlash) {
  const struct {
    std::string_view path;
    Segments segments;
  } cases[] = {
      {"/", {""}},
      {"/a", {"a"}},
      {"/a//b/", {"a", "", "b", ""}},
      {"a/b", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path(c.path), c.segments) << c.path;
}

TEST(RoutedPath, ReadsEscapesAsItsDecodingSays) {
  const struct {
    std::string_view target;
    Segments unless_lossy;  // PathDecoding::kDecodedUnlessLossy
    Segments each_segment;  // PathDecoding::kEachSegment
  } cases[] = {
      {"/a/b?x=%2F", {"a", "b"}, {"a", "b"}},
      {"/a%20b/%C3%a9", {"a b", "\xC3\xA9"}, {"a b", "\xC3\xA9"}},
      // An escaped slash, or an escape that was not needed, keeps the whole path as received
      // for the one; the other decodes each segment alone.
      {"/a%2Fb/c%20d", {"a%2Fb", "c%20d"}, {"a/b", "c d"}},
      {"/dev%41", {"dev%41"}, {"devA"}},
      {"http://host:1/a%20b?q", {"a b"}, {"a b"}},
      {"http://host", {""}, {""}},
      {"*", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoutedPath(c.target, PathDecoding::kDecodedUnlessLossy).segments(), c.unless_lossy) << c.target;
    EXPECT_EQ(RoutedPath(c.target, PathDecoding::kEachSegment).segments(), c.each_segment) << c.target;
  }
  const struct {
    std::string_view target;
    PathRefusal refusal;
  } refused[] = {
      {"/a/b%zz", PathRefusal::kMalformedEscape},
      {"/a%4/b", PathRefusal::kMalformedEscape},
      {"/a%00", PathRefusal::kEscapedNul},
      {"/a%2Fb/%00", PathRefusal::kEscapedNul},
  };
  for (const auto& c : refused) {
    // Both decodings must refuse alike: the first would keep "/a%2Fb/%00" as received, yet its
    // escaped zero byte still counts.
    for (const PathDecoding decoding : {PathDecoding::kDecodedUnlessLossy, PathDecoding::kEachSegment}) {
      EXPECT_EQ(RoutedPath(c.target, decoding).refusal(), c.refusal) << c.target;
    }
  }
  EXPECT_EQ(RoutedPath("/a%20b", PathDecoding::kEachSegment).refusal(), std::nullopt);
}

// Segment counts must agree, so the trailing empty segment in the last row, five against four,
// prevents a match. Segments arrive decoded: "a/b" is one value, and "{x}" is plain text.
TEST(PathPattern, MatchesFixedSegmentsExactlyAndTakesOneNonEmptySegmentPerParameter) {
  const PathPattern pattern("/files/{id}/v/{version}");
  EXPECT_EQ(pattern.text(), "/files/{id}/v/{version}");
  const struct {
    Segments path;
    std::optional<PathParams> params;
  } cases[] = {
      {{"files", "a b", "v", "2"}, PathParams{{"id", "a b"}, {"version", "2"}}},
      {{"files", "a/b", "v", "{x}"}, PathParams{{"id", "a/b"}, {"version", "{x}"}}},
      {{"files", "", "v", "2"}, std::nullopt},
      {{"Files", "a", "v", "2"}, std::nullopt},
      {{"files", "a", "v"}, std::nullopt},
      {{"files", "a", "v", "2", ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern.match(c.path), c.params) << testing::PrintToString(c.path);
  EXPECT_EQ(PathPattern("/").match({""}), PathParams{});
}

TEST(PathPattern, OrdersFixedSegmentsBeforeParametersWhereTwoPatternsFirstDiffer) {
  std::vector<PathPattern> patterns;
  for (const std::string_view text : {"/{a}/{b}", "/{a}/check", "/files/{id}", "/{a}", "/files", "/x/{b}/c"}) {
    patterns.emplace_back(text);
  }
  // The expected order puts patterns with fewer segments first; within one length the first
  // difference decides. "/files/{id}" precedes "/{a}/check" by its first segment, and that one
  // precedes "/{a}/{b}" by its second.
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const PathPattern& a, const PathPattern& b) { return a.more_specific_than(b); });
  std::vector<std::string> order;
  for (const PathPattern& p : patterns) order.push_back(p.text());
  EXPECT_EQ(order, (std::vector<std::string>{"/files", "/{a}", "/files/{id}", "/{a}/check", "/{a}/{b}", "/x/{b}/c"}));
}

}  // namespace
}  // namespace trelvo::utils
