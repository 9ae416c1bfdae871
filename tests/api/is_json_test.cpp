/*
 * Feeds IsJSON literal texts and generated ones and compares its verdict with the expected one. A
 * table covers values, strings, numbers, literals and structure. Two small builders then produce
 * nesting of a chosen depth, to pin the limit from both sides and to show that hostile depth gives
 * a plain false.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/files_handler.hpp"

namespace trelvo::api {
namespace {

using namespace std::string_literals;

// The text is a std::string, so a row can hold a NUL byte, but only with the s suffix: "\"a\0b\""s
// keeps its five characters, while the bare literal would end at the NUL and test an unclosed
// string instead.
struct Case {
  std::string text;
  bool json;
};

TEST(IsJSON, AcceptsOneValueOfAnyKindAndRefusesEverythingElse) {
  const std::vector<Case> cases = {
      // Every kind of value, alone.
      {"{}", true},
      {"[]", true},
      {"\"\"", true},
      {"\"text\"", true},
      {"0", true},
      {"-0", true},
      {"42", true},
      {"-1.5e10", true},
      {"1E+2", true},
      {"1e-2", true},
      {"0.25", true},
      {"123456789012345678901234567890", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {"{\"a\":[1,{\"b\":null},\"c\"],\"d\":{}}", true},
      {"[ 1 , [ ] , { } ]", true},
      {"{ \"a\" : 1 , \"b\" : 2 }", true},
      // White space around: only space, tab, line feed, carriage return.
      {" \t\r\n{} \t\r\n", true},
      {"\v{}", false},
      {"{}\f", false},
      {"\xef\xbb\xbf{}", false},
      // Strings: escapes, raw bytes, control characters.
      {R"("\" \\ \/ \b \f \n \r \t \u00e9 \uABCD")", true},
      {R"("\ud800 lone surrogates \udc00")", true},
      {"\"\xff\xfe not UTF-8 \xc3\"", true},
      {"\"\x7f \xe2\x80\xa8\"", true},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {R"("\U0041")", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {"\"a\0b\""s, false},
      {"\"\x1f\"", false},
      {"\"open", false},
      {R"("\")", false},
      {"'single'", false},
      // Numbers.
      {"01", false},
      {"-01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"--1", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      // Literals.
      {"tru", false},
      {"True", false},
      {"nul", false},
      {"nulll", false},
      // Structure.
      {"", false},
      {" \n ", false},
      {"{} {}", false},
      {"1 2", false},
      {"{}x", false},
      {"[1]]", false},
      {"[[1]", false},
      {"{\"a\":1}}", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[\"a\":1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"{,}", false},
      {"]", false},
  };
  for (const auto& [text, json] : cases) {
    // PrintToString quotes the text and escapes control characters, so a failing row such as the
    // one with a vertical tab can be told apart in the report.
    EXPECT_EQ(IsJSON(text), json) << testing::PrintToString(text);
  }
}

// Depth 2 gives [[]]; depth 0 gives the empty string, which is not JSON.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":...{"a":null}...}}
std::string nestedObjects(std::size_t depth) {
  // The innermost null is a scalar and adds no level, so depth 2 gives {"a":{"a":null}}, two
  // levels just as nestedArrays(2) has.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "null";
  text += std::string(depth, '}');
  return text;
}

// The limit is inclusive: 10,000 levels pass and 10,001 fail, though both texts are otherwise well
// formed.
TEST(IsJSON, NestingUpToTenThousandLevels) {
  EXPECT_TRUE(IsJSON(nestedArrays(10'000)));
  EXPECT_FALSE(IsJSON(nestedArrays(10'001)));
  EXPECT_TRUE(IsJSON(nestedObjects(10'000)));
  EXPECT_FALSE(IsJSON(nestedObjects(10'001)));
  // Arrays and objects count together.
  EXPECT_FALSE(IsJSON("[" + nestedObjects(10'000) + "]"));
  // Far deeper than any call stack would take, without a crash.
  EXPECT_FALSE(IsJSON(nestedArrays(2'000'000)));
  // Never closed, so it is false by grammar as well; what counts is that the call returns.
  EXPECT_FALSE(IsJSON(std::string(2'000'000, '[')));
}

}  // namespace
}  // namespace trelvo::api
