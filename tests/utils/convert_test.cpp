/*
 * Checks that ConvertToNumber, parse_decimal and read_decimal agree on which texts are decimal
 * integers, and how ConvertToNumber reports the ones that are not. The table test captures stdout
 * around the first two calls, then compares the value and the printed lines with the row. A second
 * test pins the wording of one failure.
 */
#include "utils/convert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace trelvo::utils {
namespace {

// getline drops the final newline without adding an empty entry, so "a\n" gives one line and
// silence gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Case {
  std::string text;
  std::int64_t want;
  std::string reason;  // empty: nothing is logged
};

// Each case runs ConvertToNumber and the silent parse_decimal and read_decimal; only the first may log.
TEST(ConvertToNumber, Table) {
  // Leading zeros do not count towards the range, and bad syntax wins over overflow: twenty nines
  // and an x is a syntax error. The text with a NUL needs its explicit length, or it would shrink
  // to a valid "1".
  const std::vector<Case> cases{
      {"", 0, ""},
      {"0", 0, ""},
      {"16", 16, ""},
      {"007", 7, ""},
      {"+5", 5, ""},
      {"-5", -5, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"00000000000000000000000000042", 42, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"a3", 0, "invalid syntax"},
      {"3a", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {"--1", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1 ", 0, "invalid syntax"},
      {"1.0", 0, "invalid syntax"},
      {"1,000", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {"0x10", 0, "invalid syntax"},
      {"1e2", 0, "invalid syntax"},
      {"\xd9\xa3", 0, "invalid syntax"},  // ARABIC-INDIC DIGIT THREE is no decimal digit here
      {std::string("1\0", 2), 0, "invalid syntax"},
      {"99999999999999999999x", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::int64_t got = ConvertToNumber(c.text);
    const auto parsed = parse_decimal(c.text);  // the same reading, silent
    // The capture ends before the first expectation, since gtest prints its failures to stdout
    // too.
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(got, c.want) << c.text;
    // Empty text is the odd one out: it converts to 0 without a log line, yet parses to nothing.
    EXPECT_EQ(parsed.has_value(), c.reason.empty() && !c.text.empty()) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, c.want) << c.text;
    }
    EXPECT_EQ(read_decimal(c.text), parsed ? std::optional(*parsed) : std::nullopt) << c.text;
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text;
      continue;
    }
    // The assertion guards lines[0] below; when it fails, the remaining rows do not run.
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_THAT(lines[0], testing::HasSubstr("| ERROR |"));
    EXPECT_THAT(lines[0], testing::HasSubstr("Error converting string to number: " + c.text));
    // The attached failure names the text and the reason.
    EXPECT_THAT(lines[0], testing::HasSubstr("error=")) << c.text;
    EXPECT_THAT(lines[0], testing::HasSubstr(c.reason)) << c.text;
  }
}

TEST(ConvertToNumber, FailureQuotesTheText) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ConvertToNumber("a3"), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected text goes through quote_field as well, because it contains quotes itself.
  EXPECT_THAT(out, testing::HasSubstr(log::quote_field(R"(parsing "a3" as a decimal integer: invalid syntax)")));
}

}  // namespace
}  // namespace trelvo::utils
