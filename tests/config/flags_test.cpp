/*
 * Pins down the command-line grammar and the help text. Argument lists go through
 * parse_command_line with the flag table from trelvo_flags, and the outcome is compared either as
 * one line made by given or as the exact error message. The later tests cover asks_for_version,
 * the column layout of flag_usages, and the typed JSON values that flag_value makes from text.
 */
#include "config/flags.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "config/fixtures.hpp"

namespace trelvo::config {
namespace {

// The flags given, as "name=json" in name order, for comparison.
std::string given(const CommandLine& command_line) {
  // Serializing keeps the type visible: an integer shows as port=9000 and a text as host="::1", so
  // a number stored as a string would fail the comparison.
  std::string out;
  for (const auto& [name, value] : command_line.values) {
    if (!out.empty()) out += ' ';
    out += name + "=" + boost::json::serialize(value);
  }
  return out;
}

struct GrammarCase {
  std::vector<std::string> args;
  std::string want;  // given(...) on success, else the error message
  bool ok = true;
};

TEST(ParseCommandLine, AcceptsEveryFlagForm) {
  // A value may be joined or stand in the next argument. In "-hp9000", h takes no value, so
  // reading goes on to p, which takes the rest, 9000; in "-hu=::1" the equals sign is dropped
  // first. A flag that needs a value takes the next argument even when it looks like a flag, as in
  // "--host --port", while a Bool flag takes one only after "=", so "false" in "--help false" is
  // skipped. A repeated flag keeps its last value.
  const std::vector<GrammarCase> cases = {
      {{}, ""},
      {{"--port", "9000"}, "port=9000"},
      {{"--port=9000"}, "port=9000"},
      {{"-p", "9000"}, "port=9000"},
      {{"-p=9000"}, "port=9000"},
      {{"-p9000"}, "port=9000"},
      {{"-p", "0x10"}, "port=16"},
      {{"--port", "-5"}, "port=-5"},
      {{"-l", "-1"}, "log-level=-1"},
      {{"-l7"}, "log-level=7"},
      {{"--log-level=127"}, "log-level=127"},
      {{"--port", "1", "--port", "2"}, "port=2"},
      {{"--help"}, "help=true"},
      {{"-h"}, "help=true"},
      {{"--help=false"}, "help=false"},
      {{"-h=0"}, "help=false"},
      {{"-hp", "9000"}, "help=true port=9000"},
      {{"-hp9000"}, "help=true port=9000"},
      {{"-hu=::1"}, "help=true host=\"::1\""},
      {{"--host="}, "host=\"\""},
      {{"--host", "--port"}, "host=\"--port\""},
      {{"--host=a=b"}, "host=\"a=b\""},
      {{"--db-path", "/x y/"}, "db-path=\"/x y/\""},
      {{"--vyn-path=/v/", "--tolq-url", "http://h:1"}, "tolq-url=\"http://h:1\" vyn-path=\"/v/\""},
      // Arguments that are not flags are skipped, wherever they stand.
      {{"serve", "--port", "1", "extra", "-"}, "port=1"},
      {{"--help", "false"}, "help=true"},
      // "--" ends the flags: what follows is not looked at.
      {{"--", "--port", "1"}, ""},
      {{"-p", "1", "--", "--nope"}, "port=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse_command_line(c.args, trelvo_flags());
    // Stops this test on a failed parse, since the next line reads the value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(given(*got), c.want);
  }
}

TEST(ParseCommandLine, NamesTheFlagAndTheBadValue) {
  // The messages tell apart text that is no integer (invalid syntax) from an integer that does not
  // fit (value out of range): 300 and -129 lie outside the int8 range of -128 to 127. Shorthand
  // errors quote the whole group, so "-hp" without a value reports 'p' in -hp. Names are
  // case-sensitive, hence "--Port" is unknown.
  const std::vector<GrammarCase> cases = {
      {{"-l", "300"}, R"(invalid argument "300" for "-l, --log-level" flag: value out of range)", false},
      {{"--log-level=-129"}, R"(invalid argument "-129" for "-l, --log-level" flag: value out of range)", false},
      {{"-ldebug"}, R"(invalid argument "debug" for "-l, --log-level" flag: invalid syntax)", false},
      {{"--port", "abc"}, R"(invalid argument "abc" for "-p, --port" flag: invalid syntax)", false},
      {{"--port="}, R"(invalid argument "" for "-p, --port" flag: invalid syntax)", false},
      {{"-p", "1.5"}, R"(invalid argument "1.5" for "-p, --port" flag: invalid syntax)", false},
      {{"--port", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-p, --port" flag: value out of range)", false},
      {{"--help=maybe"}, R"(invalid argument "maybe" for "-h, --help" flag: invalid syntax)", false},
      {{"--nope"}, "unknown flag: --nope", false},
      {{"--nope=1"}, "unknown flag: --nope", false},
      {{"--Port", "1"}, "unknown flag: --Port", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", false},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx", false},
      {{"-h", "--nope"}, "unknown flag: --nope", false},
      {{"--port"}, "flag needs an argument: --port", false},
      {{"--db-path"}, "flag needs an argument: --db-path", false},
      {{"-p"}, "flag needs an argument: 'p' in -p", false},
      {{"-hp"}, "flag needs an argument: 'p' in -hp", false},
      {{"---port", "1"}, "bad flag syntax: ---port", false},
      {{"--=1"}, "bad flag syntax: --=1", false},
      // The first error ends the parse.
      {{"--port", "x", "--nope"}, R"(invalid argument "x" for "-p, --port" flag: invalid syntax)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse_command_line(c.args, trelvo_flags());
    ASSERT_FALSE(got.has_value()) << given(*got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(AsksForVersion, OnlyWhenTheLineParsesAndHelpIsNotAsked) {
  // The listing expected below has no line for --version, yet the flag must be recognised here,
  // also after other flags. A bad argument later in the line still turns the answer to false, so
  // the whole line has to be parsed before answering.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--version"}, true},
      {{"-p", "9000", "--version"}, true},
      {{"--version=true"}, true},
      {{}, false},
      {{"--version=false"}, false},
      {{"--", "--version"}, false},
      {{"--version", "--nope"}, false},  // the usage error is the answer
      {{"--version", "-p", "x"}, false},
      {{"--version", "--help"}, false},  // help comes first
      {{"-h", "--version"}, false},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(asks_for_version(args), want);
  }
}

TEST(FlagUsages, ListsTrelvoFlagsByteForByte) { EXPECT_EQ(flag_usages(trelvo_flags()), test::kListing); }

TEST(FlagUsages, AlignsSortsAndShowsOnlyDefaultsThatAreNotZero) {
  // Given out of name order to show the sorting. '\0' stands for no shorthand and leaves that
  // column blank. The longest entry, "--a-very-long-flag-name int8", sets the column where the
  // help texts start, three spaces after it. A default of "0" or "" is left out, Bool shows no
  // type name, and text defaults are quoted with their special characters escaped.
  const std::vector<Flag> flags = {
      {"zeta", 'z', FlagType::Int, "zero int", "0", ""},
      {"alpha", '\0', FlagType::String, "empty text", "", ""},
      {"quote", 'q', FlagType::String, "quoted", "say \"hi\"\n", ""},
      {"verbose", 'v', FlagType::Bool, "on by default", "true", ""},
      {"a-very-long-flag-name", '\0', FlagType::Int8, "small", "-3", ""},
  };
  EXPECT_EQ(flag_usages(flags),
            "      --a-very-long-flag-name int8   small (default -3)\n"
            "      --alpha string                 empty text\n"
            "  -q, --quote string                 quoted (default \"say \\\"hi\\\"\\n\")\n"
            "  -v, --verbose                      on by default (default true)\n"
            "  -z, --zeta int                     zero int\n");
}

TEST(FlagValue, GivesTypedValues) {
  const auto& flags = trelvo_flags();
  // These indexes depend on the order of the table, not on the sorted listing: the first two
  // entries must take integers and the third a text. Reordering the table breaks the test even if
  // parsing still works.
  EXPECT_EQ(boost::json::serialize(flag_value(flags[0], "1").value()), "1");
  EXPECT_EQ(boost::json::serialize(flag_value(flags[1], "8016").value()), "8016");
  EXPECT_EQ(boost::json::serialize(flag_value(flags[2], "127.0.0.1").value()), "\"127.0.0.1\"");
}

}  // namespace
}  // namespace trelvo::config
