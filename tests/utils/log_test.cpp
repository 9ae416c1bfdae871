/*
 * Checks the logger from its formatter out to the process it runs in. The first tests give fixed
 * times, levels and errors to format_line and quote_field and compare whole strings. The middle
 * ones write through the level functions into a LogCapture and judge filtering, time stamps and
 * concurrent writing by the captured text. The last group uses death tests, because start-up
 * state, NO_COLOR and the exit codes of fatal() and panic() need a child process of their own.
 */
#include "utils/log.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace trelvo::utils::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRedBold = "\x1b[31m\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// 2023-05-04T07:30:00Z, shown with the given offset from UTC.
Timestamp at(int offset_seconds, sys_seconds utc = sys_days{2023y / May / 4} + 7h + 30min) {
  // The offset is stored beside the time, not added to it: at(3600) still holds 07:30 UTC, and
  // shifting it is the formatter's work.
  return {utc, offset_seconds};
}

// std::getline drops the line feeds, so "a\nb\n" gives two entries and empty text none. A last
// line without its line feed counts as well.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets the process's time zone for one test: a pure formatter must not depend on it.
class ZoneGuard {
 public:
  // The old value is copied before setenv runs, since the pointer from getenv may not outlive that
  // call. tzset makes the C library take up the new TZ. The environment is process-wide, so no
  // other thread should read it meanwhile.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;
  // A TZ that was absent has to become absent again, because an empty TZ is a setting of its own
  // and not the system's default zone.
  ~ZoneGuard() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A name of four letters gets a second space, so that messages line up: "| INFO  |" is 1 + 1 + 4 +
// 2 + 1 = 9 characters, as wide as "| TRACE |".
TEST(FormatLine, LevelColumnIsNineCharactersUpperCase) {
  const struct {
    Level level;
    std::string column;
  } cases[] = {
      {Level::Trace, "| TRACE |"}, {Level::Debug, "| DEBUG |"}, {Level::Info, "| INFO  |"},
      {Level::Warn, "| WARN  |"},  {Level::Error, "| ERROR |"}, {Level::Fatal, "| FATAL |"},
      {Level::Panic, "| PANIC |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(format_line(c.level, at(0), "hello", nullptr, false), "2023-05-04T07:30:00Z " + c.column + " hello\n");
    // Empty message: the column ends the line, without a trailing space.
    EXPECT_EQ(format_line(c.level, at(0), "", nullptr, false), "2023-05-04T07:30:00Z " + c.column + "\n");
  }
}

// Info and the levels above it expect a bold message, Debug and Trace an uncoloured one. An empty
// message loses its bold pair together with its space, while an empty error value keeps its colour
// codes after "error=".
TEST(FormatLine, ColoursAndPlainText) {
  const Error boom("boom");
  const Error spaced("no such file");
  const Error empty("");
  const std::string ts = fmt::format("{}2023-05-04T07:30:00Z{}", kGrey, kReset);
  const struct {
    std::string name;
    Level level;
    std::string message;
    const Error* attached;
    std::string colored;
    std::string plain;
  } cases[] = {
      {"info is bold", Level::Info, "server exited properly", nullptr,
       ts + fmt::format(" | INFO  | {}server exited properly{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | INFO  | server exited properly\n"},
      {"warn is bold", Level::Warn, "w", nullptr, ts + fmt::format(" | WARN  | {}w{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | WARN  | w\n"},
      {"error is bold", Level::Error, "e", nullptr, ts + fmt::format(" | ERROR | {}e{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | ERROR | e\n"},
      {"fatal is bold", Level::Fatal, "f", nullptr, ts + fmt::format(" | FATAL | {}f{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | FATAL | f\n"},
      {"panic is bold", Level::Panic, "p", nullptr, ts + fmt::format(" | PANIC | {}p{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | PANIC | p\n"},
      {"debug is plain", Level::Debug, "system call: interrupt", nullptr,
       ts + " | DEBUG | system call: interrupt\n", "2023-05-04T07:30:00Z | DEBUG | system call: interrupt\n"},
      {"trace is plain", Level::Trace, "t", nullptr, ts + " | TRACE | t\n", "2023-05-04T07:30:00Z | TRACE | t\n"},
      {"empty message keeps only the grey time", Level::Info, "", nullptr, ts + " | INFO  |\n",
       "2023-05-04T07:30:00Z | INFO  |\n"},
      {"attached error", Level::Error, "could not save", &boom,
       ts + fmt::format(" | ERROR | {}could not save{} {}error={}{}boom{}{}\n", kBold, kReset, kCyan, kReset,
                        kRedBold, kReset, kReset),
       "2023-05-04T07:30:00Z | ERROR | could not save error=boom\n"},
      {"attached error on a plain debug line", Level::Debug, "d", &boom,
       ts + fmt::format(" | DEBUG | d {}error={}{}boom{}{}\n", kCyan, kReset, kRedBold, kReset, kReset),
       "2023-05-04T07:30:00Z | DEBUG | d error=boom\n"},
      {"attached error with a space is quoted", Level::Error, "open", &spaced,
       ts + fmt::format(" | ERROR | {}open{} {}error={}{}\"no such file\"{}{}\n", kBold, kReset, kCyan, kReset,
                        kRedBold, kReset, kReset),
       "2023-05-04T07:30:00Z | ERROR | open error=\"no such file\"\n"},
      {"attached error without a message", Level::Error, "x", &empty,
       ts + fmt::format(" | ERROR | {}x{} {}error={}{}{}{}\n", kBold, kReset, kCyan, kReset, kRedBold, kReset, kReset),
       "2023-05-04T07:30:00Z | ERROR | x error=\n"},
      {"empty message with an error", Level::Error, "", &boom,
       ts + fmt::format(" | ERROR | {}error={}{}boom{}{}\n", kCyan, kReset, kRedBold, kReset, kReset),
       "2023-05-04T07:30:00Z | ERROR | error=boom\n"},
      // The message itself is never quoted or escaped, line feeds included.
      {"message inserted unchanged", Level::Fatal, "listen: address in use\n", nullptr,
       ts + fmt::format(" | FATAL | {}listen: address in use\n{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | FATAL | listen: address in use\n\n"},
      {"quotes in the message stay bare", Level::Info, "say \"hi\" \\ \x01", nullptr,
       ts + fmt::format(" | INFO  | {}say \"hi\" \\ \x01{}\n", kBold, kReset),
       "2023-05-04T07:30:00Z | INFO  | say \"hi\" \\ \x01\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(c.level, at(0), c.message, c.attached, true), c.colored);
    EXPECT_EQ(format_line(c.level, at(0), c.message, c.attached, false), c.plain);
  }
}

// Offset zero is written as Z. For -(5 * 3600 + 30 * 60) = -19800 seconds, 07:30:00 becomes
// 02:00:00-05:30: the sign covers hours and minutes together, where rounding down would give -6
// hours. The shift also crosses years: 00:10:05 on New Year's Day less 5:30 is 18:40:05 on the
// last day of the old year.
TEST(FormatLine, TimeStampWithZoneOffset) {
  const sys_seconds utc = sys_days{2023y / May / 4} + 7h + 30min;
  const sys_seconds just_after_midnight = sys_days{2024y / January / 1} + 0h + 10min + 5s;
  const sys_seconds late = sys_days{2023y / December / 31} + 23h + 59min + 59s;
  const struct {
    sys_seconds utc;
    int offset;
    std::string want;
  } cases[] = {
      {utc, 0, "2023-05-04T07:30:00Z"},
      {utc, 2 * 3600, "2023-05-04T09:30:00+02:00"},
      {utc, -(5 * 3600 + 30 * 60), "2023-05-04T02:00:00-05:30"},
      {utc, 5 * 3600 + 45 * 60, "2023-05-04T13:15:00+05:45"},
      {utc, 14 * 3600, "2023-05-04T21:30:00+14:00"},
      {utc, -12 * 3600, "2023-05-03T19:30:00-12:00"},
      {just_after_midnight, -(5 * 3600 + 30 * 60), "2023-12-31T18:40:05-05:30"},
      {late, 3600, "2024-01-01T00:59:59+01:00"},
      {late, 0, "2023-12-31T23:59:59Z"},
  };
  // A zone far from all of the offsets above: the line shows the offset given, not the
  // process's own zone.
  const ZoneGuard zone("XYZ-9:30");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_line(Level::Info, {c.utc, c.offset}, "m", nullptr, false), c.want + " | INFO  | m\n");
    EXPECT_EQ(format_line(Level::Info, {c.utc, c.offset}, "m", nullptr, true),
              fmt::format("{}{}{} | INFO  | {}m{}\n", kGrey, c.want, kReset, kBold, kReset));
  }
}

// A POSIX TZ string counts hours west of Greenwich, so its sign is the reverse of the offset's:
// "CET-2" is two hours ahead of UTC and gives 7200, "XYZ+5:30" gives -19800.
TEST(LocalNow, TakesTheOffsetOfTheProcessZone) {
  const struct {
    const char* zone;
    int offset;
  } cases[] = {
      {"UTC0", 0},
      {"CET-2", 2 * 3600},
      {"IST-5:30", 5 * 3600 + 30 * 60},
      {"XYZ+5:30", -(5 * 3600 + 30 * 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const ZoneGuard zone(c.zone);
    // Both bounds are cut to whole seconds because now.utc holds nothing finer. With the clock at
    // 10.7 s, an uncut lower bound would exceed a correct stamp of 10 and fail the test.
    const auto before = floor<seconds>(system_clock::now());
    const Timestamp now = local_now();
    const auto after = floor<seconds>(system_clock::now());
    EXPECT_EQ(now.offset_seconds, c.offset);
    EXPECT_GE(now.utc, before);
    EXPECT_LE(now.utc, after);
  }
}

// Printable ASCII stays bare unless it holds a space, a double quote or a backslash; an equals
// sign is no reason to quote. The empty string stays bare too, in keeping with the "error=" line
// expected above.
TEST(QuoteField, BareOrQuotedWithEscapes) {
  const struct {
    // One row has a zero byte in the middle and passes its length, 3, because a std::string built
    // from the bare literal would end after "a".
    std::string value;
    std::string want;
  } cases[] = {
      {"boom", "boom"},
      {"", ""},
      {"key=value,~!#$%&'()*+-./:;<>?@[]^_`{|}", "key=value,~!#$%&'()*+-./:;<>?@[]^_`{|}"},
      {"no such file", "\"no such file\""},
      {" ", "\" \""},
      {"say\"hi\"", "\"say\\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01", "\"\\x01\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"\x1f", "\"\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      // Printable non-ASCII characters are kept, but they still call for quotes.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      // C1 controls, separators and format characters are not printable.
      {"\xc2\x80", "\"\\u0080\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xc2\x9f", "\"\\u009f\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xc2\xad", "\"\\u00ad\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xe2\x80\xa9", "\"\\u2029\""},
      {"\xe2\x80\xae", "\"\\u202e\""},
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},
      {"\xef\xb7\x90", "\"\\ufdd0\""},  // non-character
      {"\xef\xbf\xbe", "\"\\ufffe\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      // Beyond U+FFFF: eight hex digits.
      {"\xf0\x9f\xbf\xbe", "\"\\U0001fffe\""},
      {"\xf0\x9d\x85\xb3", "\"\\U0001d173\""},  // musical format character
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
      {"\xf3\xa0\x81\x81", "\"\\U000e0041\""},  // tag letter A
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xf4\x8f\xbf\xbd", "\"\\U0010fffd\""},
      {"\xf4\x8f\xbf\xbe", "\"\\U0010fffe\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      // Bytes that are not UTF-8 show as \x escapes, one by one.
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc3(", "\"\\xc3(\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82" "x", "\"\\xe2\\x82x\""},
      {"ok \xc3\xa9\x01\"\xff", "\"ok \xc3\xa9\\x01\\\"\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    EXPECT_EQ(quote_field(c.value), c.want);
  }
}

// Every level at every minimum: a line is written exactly when its level reaches the minimum.
TEST(MinimumLevel, FiltersLinesBelowIt) {
  const Error cause("cause");
  const struct {
    Level level;
    std::string column;
    // Lambdas without captures convert to plain function pointers, so the error comes in as an
    // argument. fatal() and panic() have no row because they would end the test process.
    void (*write)(const Error&);
  } lines[] = {
      {Level::Trace, "| TRACE | t", [](const Error&) { trace("t"); }},
      {Level::Debug, "| DEBUG | d", [](const Error&) { debug("d"); }},
      {Level::Info, "| INFO  | i", [](const Error&) { info("i"); }},
      {Level::Warn, "| WARN  | w", [](const Error&) { warn("w"); }},
      {Level::Error, "| ERROR | e", [](const Error&) { error("e"); }},
      {Level::Error, "| ERROR | e2 error=cause", [](const Error& c) { error("e2", c); }},
  };
  // Runs past the top of the scale: Fatal and Panic count as 4 and 5 below, so 6 and 7 let nothing
  // through.
  for (int minimum = -1; minimum <= 7; ++minimum) {
    SCOPED_TRACE(minimum);
    std::string want;
    {
      test::LogCapture capture;
      set_min_level(static_cast<std::int8_t>(minimum));
      EXPECT_EQ(min_level(), minimum);
      for (const auto& line : lines) {
        EXPECT_EQ(enabled(line.level), static_cast<int>(line.level) >= minimum);
        line.write(cause);
        if (static_cast<int>(line.level) >= minimum) want += line.column + "\n";
      }
      std::string got;
      for (const auto& line : lines_of(capture.take())) {
        // The time varies, so the line is cut at its first separator, which leaves "| INFO  | i",
        // the form of the column field. If none were found, npos + 1 would wrap to 0 and keep the
        // whole line.
        const auto bar = line.find(" | ");
        ASSERT_NE(bar, std::string::npos) << line;
        got += line.substr(bar + 1) + "\n";
      }
      EXPECT_EQ(got, want);
    }
    // Asks min_level() again instead of using the loop's value, so the checks hold for whichever
    // minimum is in force once the capture has ended.
    EXPECT_EQ(enabled(Level::Fatal), 4 >= min_level());
    EXPECT_EQ(enabled(Level::Panic), 5 >= min_level());
  }
}

// FullMatch spans the whole output, so a second line would fail as well. Both suffixes are allowed
// because the zone is not fixed here.
TEST(MinimumLevel, WrittenLineCarriesALocalTimeStamp) {
  test::LogCapture capture;
  info("hello");
  const std::string out = capture.take();
  EXPECT_TRUE(RE2::FullMatch(
      out, R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:Z|[+-][0-9]{2}:[0-9]{2}) \| INFO  \| hello\n)"))
      << out;
}

// Each line goes out in one write, so concurrent callers never interleave within a line.
TEST(MinimumLevel, ConcurrentLinesStayWhole) {
  // Four threads with 300 lines each must give 1200. The thread count has to stay below ten, as it
  // is read back from one digit.
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  test::LogCapture capture;
  {
    // Leaving the inner block destroys the vector, and each jthread joins in its destructor, so
    // all lines are written before the capture is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has a letter of its own, so a fragment of another thread's line shows up as
        // a wrong letter.
        const std::string message = fmt::format("thread {} {}", t, std::string(200, static_cast<char>('a' + t)));
        for (int i = 0; i < kLines; ++i) info(message);
      });
    }
  }
  const auto lines = lines_of(capture.take());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  constexpr std::string_view kColumn = " | INFO  | thread ";
  for (const auto& line : lines) {
    const auto at = line.find(kColumn);
    ASSERT_NE(at, std::string::npos) << line;
    // Leaves the digit, a space and 200 letters, 202 characters in all.
    const std::string rest = line.substr(at + kColumn.size());
    ASSERT_EQ(rest.size(), 202u) << line;
    const int t = rest[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(rest.substr(1), " " + std::string(200, static_cast<char>('a' + t))) << line;
  }
}

// Death tests run in a fresh process, where the logger's start-up state can be observed.
class LogProcess : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the test binary again for each death test and runs the test up
  // to that statement. Static state is therefore new in the child, and its changes to environment,
  // descriptors or minimum level never reach the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Sends standard output where the death test can see it.
  static void stdout_to_stderr() { ::dup2(STDERR_FILENO, STDOUT_FILENO); }
};

TEST_F(LogProcess, StartsWithEveryLevelEnabled) {
  // Text comes back through standard error, the level through the exit code: 0 if min_level() is
  // -1, otherwise 3. No minimum is set first, since the start-up value is what is tested.
  // std::_Exit skips exit handlers and static destructors.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        trace("first");
        std::_Exit(min_level() == -1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), ContainsRegex(R"([|] TRACE [|] first)"));
}

TEST_F(LogProcess, NoColorWithAValueDropsEscapes) {
  // NO_COLOR is set in the child before its first line. The last matcher rules out an escape
  // character anywhere in the output.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        stdout_to_stderr();
        info("plain");
        error("failed", Error("a b"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("| INFO  | plain\n"), HasSubstr("| ERROR | failed error=\"a b\"\n"),
                       Not(HasSubstr("\x1b"))));
}

TEST_F(LogProcess, ColoursWhenNoColorIsEmptyOrUnset) {
  // An empty NO_COLOR counts as unset. The second round removes the variable because the child
  // inherits the environment of the test run, which may hold one.
  for (const bool set_empty : {true, false}) {
    SCOPED_TRACE(set_empty);
    EXPECT_EXIT(
        {
          if (set_empty) ::setenv("NO_COLOR", "", 1);
          else ::unsetenv("NO_COLOR");
          stdout_to_stderr();
          info("colourful");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(HasSubstr("\x1b[90m"), HasSubstr(" | INFO  | \x1b[1mcolourful\x1b[0m\n")));
  }
}

TEST_F(LogProcess, FatalWritesItsLineAndExitsWithOne) {
  // No _Exit follows the call: the code 1 has to come from fatal(), and the death test fails if it
  // returns. The .* leaves room for the bold sequence.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        fatal("listen: address in use");
      },
      ::testing::ExitedWithCode(1), ContainsRegex(R"([|] FATAL [|] .*listen: address in use)"));
}

// A death test sees standard error alone. Discarding standard output leaves the message that
// panic() sends to standard error directly; joining the two streams brings in the console line.
// Exit code 2 tells panic() from fatal().
TEST_F(LogProcess, PanicWritesItsLineAndTheMessageToStandardErrorAndExitsWithTwo) {
  // Standard error alone: the message, but not the console line.
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
        panic("could not read config");
      },
      ::testing::ExitedWithCode(2),
              ::testing::AllOf(HasSubstr("could not read config"), Not(HasSubstr("| PANIC |"))));
  // Both streams together: the console line as well.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        panic("could not read config");
      },
      ::testing::ExitedWithCode(2), ContainsRegex(R"([|] PANIC [|] .*could not read config)"));
}

TEST_F(LogProcess, FatalAndPanicEndTheProcessEvenWhenFiltered) {
  // Fatal counts as 4, so 5 is the lowest minimum that hides its line. The exit code stays 1 all
  // the same.
  for (const int minimum : {5, 6, 7}) {
    SCOPED_TRACE(minimum);
    EXPECT_EXIT(
        {
          set_min_level(static_cast<std::int8_t>(minimum));
          stdout_to_stderr();
          fatal("hidden fatal");
        },
        ::testing::ExitedWithCode(1), Not(HasSubstr("hidden fatal")));
  }
  // Starts at 6 because a minimum of 5 still shows Panic. The matcher excludes the column and not
  // the message, which the test above expects on standard error apart from the console line.
  for (const int minimum : {6, 7}) {
    SCOPED_TRACE(minimum);
    EXPECT_EXIT(
        {
          set_min_level(static_cast<std::int8_t>(minimum));
          stdout_to_stderr();
          panic("hidden panic");
        },
        ::testing::ExitedWithCode(2), Not(HasSubstr("| PANIC |")));
  }
}

}  // namespace
}  // namespace trelvo::utils::log
