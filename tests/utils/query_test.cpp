// A request target's query parameters, as the handlers read them.

#include "utils/query.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace trelvo::utils {
namespace {

TEST(QueryParameter, FindsTheFirstValueOfANameInTheQueryOnly) {
  constexpr std::string_view kNone = "(none)";
  constexpr std::string_view kUnreadable = "(not a valid URL)";
  struct Case {
    std::string_view target;
    std::string_view value;
  };
  const std::vector<Case> cases = {
      {"/healthz", kNone},
      {"/healthz?", kNone},
      {"/healthz?peer=1", "1"},
      {"/healthz?a=b&peer=0&peer=1", "0"},
      {"/healthz?peer", ""},
      {"/healthz?peer=", ""},
      {"/healthz?peers=1&xpeer=1", kNone},
      {"/healthz?peer=1#frag", "1"},
      {"/peer=1", kNone},
      {"/healthz?peer=%31", "%31"},
      // Boost.URL reads the query: a name's escapes are decoded, and a malformed escape leaves
      // no parameter readable, not even one before it.
      {"/healthz?p%65er=1&peer=0", "1"},
      {"/healthz?x=a%26peer%3D1", kNone},
      {"/healthz?peer=1&x=%zz", kUnreadable},
  };
  for (const Case& c : cases) {
    const auto value = QueryParameter(c.target, "peer");
    EXPECT_EQ(value ? value->value_or(kNone) : kUnreadable, c.value) << c.target;
  }
}

}  // namespace
}  // namespace trelvo::utils
