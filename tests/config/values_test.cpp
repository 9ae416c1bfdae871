/*
 * Checks how text and JSON values from configuration become bounded integers, plain text and
 * quoted text. parse_integer is tried on bare text, while to_integer and to_text take parsed JSON,
 * where strings, numbers and booleans convert and arrays and objects are refused. The conversion
 * tables first assert whether a row succeeded and only then read the value or the error. Messages
 * in the tables are compared whole, so rewording one breaks its row.
 */
#include "config/values.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>

namespace trelvo::config {
namespace {

// Rows bounded by -128 and 127 show that the caller's limits are obeyed; rows with these limits
// leave 64-bit overflow as the only bound.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

struct IntegerCase {
  std::string text;
  std::int64_t min;
  std::int64_t max;
  std::int64_t want;
  std::string error;  // empty when the text is accepted
};

// A prefix picks the base, and a bare leading 0 means octal: 017 is 1*8 + 7 = 15, while 08 is bad
// syntax because 8 is no octal digit. The sign goes before the prefix. Spaces, fractions and digit
// separators are refused, not skipped. Both bounds are inclusive.
TEST(ParseInteger, ReadsEveryBaseAndRefusesTheRest) {
  const std::vector<IntegerCase> cases = {
      {"0", -128, 127, 0, ""},
      {"42", -128, 127, 42, ""},
      {"+42", -128, 127, 42, ""},
      {"-42", -128, 127, -42, ""},
      {"127", -128, 127, 127, ""},
      {"-128", -128, 127, -128, ""},
      {"128", -128, 127, 0, "value out of range"},
      {"300", -128, 127, 0, "value out of range"},
      {"-129", -128, 127, 0, "value out of range"},
      {"0x2", -128, 127, 2, ""},
      {"0X7f", -128, 127, 127, ""},
      {"-0x10", -128, 127, -16, ""},
      {"0o17", -128, 127, 15, ""},
      {"0O17", -128, 127, 15, ""},
      {"017", -128, 127, 15, ""},
      {"00", -128, 127, 0, ""},
      {"0b101", -128, 127, 5, ""},
      {"0B11", -128, 127, 3, ""},
      {"08", -128, 127, 0, "invalid syntax"},
      {"0b2", -128, 127, 0, "invalid syntax"},
      {"0x", -128, 127, 0, "invalid syntax"},
      {"0xg", -128, 127, 0, "invalid syntax"},
      {"", -128, 127, 0, "invalid syntax"},
      {"-", -128, 127, 0, "invalid syntax"},
      {"abc", kMin64, kMax64, 0, "invalid syntax"},
      {"debug", -128, 127, 0, "invalid syntax"},
      {" 1", -128, 127, 0, "invalid syntax"},
      {"1 ", -128, 127, 0, "invalid syntax"},
      {"1.5", -128, 127, 0, "invalid syntax"},
      {"1_000", kMin64, kMax64, 0, "invalid syntax"},
      {"--1", -128, 127, 0, "invalid syntax"},
      {"9223372036854775807", kMin64, kMax64, kMax64, ""},
      {"-9223372036854775808", kMin64, kMax64, kMin64, ""},
      {"9223372036854775808", kMin64, kMax64, 0, "value out of range"},
      {"-9223372036854775809", kMin64, kMax64, 0, "value out of range"},
      {"99999999999999999999999", kMin64, kMax64, 0, "value out of range"},
      {"0x7fffffffffffffff", kMin64, kMax64, kMax64, ""},
      {"0xffffffffffffffff", kMin64, kMax64, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    // Brackets make empty text and spaces at either end visible in a failure report.
    SCOPED_TRACE("text: [" + c.text + "]");
    const auto got = parse_integer(c.text, c.min, c.max);
    if (c.error.empty()) {
      // ASSERT leaves the test on a miss, so *got is not read from a failed result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

struct ConversionCase {
  std::string json;  // one JSON value
  std::string want;  // the converted value in text form, or the error message
  bool ok;
};

// Numbers lose their fraction toward zero, so -1.9 gives -1, but the string 2.5 is read as integer
// text and refused. An empty string counts as 0, although parse_integer refuses empty text.
TEST(ToInteger, ConvertsFileAndEnvironmentValuesIntoInt8) {
  const std::vector<ConversionCase> cases = {
      {"2", "2", true},
      {"-1", "-1", true},
      {"2.9", "2", true},
      {"-1.9", "-1", true},
      {"1e2", "100", true},
      {"true", "1", true},
      {"false", "0", true},
      {R"("")", "0", true},
      {R"("0x2")", "2", true},
      {R"("017")", "15", true},
      {R"("0b11")", "3", true},
      {R"("-5")", "-5", true},
      {R"("debug")", R"(cannot parse "debug" as int8: invalid syntax)", false},
      {R"("300")", R"(cannot parse "300" as int8: value out of range)", false},
      {R"("2.5")", R"(cannot parse "2.5" as int8: invalid syntax)", false},
      {"300", "cannot convert 300 to int8: value out of range", false},
      {"-129.5", "cannot convert -129.5 to int8: value out of range", false},
      {"18446744073709551615", "cannot convert 18446744073709551615 to int8: value out of range", false},
      {"[1]", "expected a single value, got an array", false},
      {"{}", "expected a single value, got an object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("json: " + c.json);
    const auto got = to_integer(boost::json::parse(c.json), -128, 127, "int8");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? std::to_string(*got) : got.error().message(), c.want);
  }
}

// A double would round 9223372036854775807 up to 2^63, so the exact match shows that whole numbers
// do not pass through one.
TEST(ToInteger, KeepsTheWholeInt64Range) {
  EXPECT_EQ(to_integer(boost::json::parse("9223372036854775807"), kMin64, kMax64, "int64").value(), kMax64);
  EXPECT_EQ(to_integer(boost::json::parse(R"("-9223372036854775808")"), kMin64, kMax64, "int64").value(), kMin64);
  // One above the maximum is still a valid JSON number, as is 1e30, so the range has to be checked
  // before narrowing to int64.
  EXPECT_FALSE(to_integer(boost::json::parse("9223372036854775808"), kMin64, kMax64, "int64").has_value());
  EXPECT_FALSE(to_integer(boost::json::parse("1e30"), kMin64, kMax64, "int64").has_value());
  EXPECT_FALSE(to_integer(boost::json::parse("-1e30"), kMin64, kMax64, "int64").has_value());
  EXPECT_EQ(to_integer(boost::json::parse("9000.99"), kMin64, kMax64, "int64").value(), 9000);
}

// No exponent is written: 1e21 becomes 1 and 21 zeros. Shortest means the fewest digits that read
// back as the same double, so 0.30000000000000004 keeps them all. An empty string stays empty and
// does not turn into 0.
TEST(ToText, WritesNumbersInTheirShortestDecimalForm) {
  const std::vector<ConversionCase> cases = {
      {R"("127.0.0.1")", "127.0.0.1", true},
      {R"("")", "", true},
      {"8016", "8016", true},
      {"-3", "-3", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"1.5", "1.5", true},
      {"3.0", "3", true},
      {"1e21", "1000000000000000000000", true},
      {"1e-7", "0.0000001", true},
      {"0.30000000000000004", "0.30000000000000004", true},
      {"true", "1", true},
      {"false", "0", true},
      {R"(["a"])", "expected a single value, got an array", false},
      {R"({"a":1})", "expected a single value, got an object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("json: " + c.json);
    const auto got = to_text(boost::json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

// The valid UTF-8 bytes of é pass unchanged, while a lone 0xff, which is not valid UTF-8, is
// written as four visible characters.
TEST(QuoteText, AlwaysQuotesAndEscapesWhatIsNotPrintable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/var/lib/trelvo/", R"("/var/lib/trelvo/")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quote_text(text), want);
}

}  // namespace
}  // namespace trelvo::config
