/*
 * Checks how flags, environment, a JSON file and defaults combine into a configuration, and how
 * the default file is written. Machine builds the Inputs from scratch directories and a map, and
 * plan_config answers with a Plan: an outcome that is either a Config or an Exit, the lines to
 * report, and perhaps a file to create. The show functions flatten either outcome into text, so
 * one comparison covers all its fields. Creating the file is a separate step through
 * create_default_file, tested on its own and in one round trip with planning.
 */
#include "config/loader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "config/fixtures.hpp"

namespace trelvo::config {
namespace {

using test::exists;
using test::kDefaultFile;
using test::kListing;
using test::read_file;
using test::TempDir;
using test::write_file;

using Env = std::map<std::string, std::string>;

// Where a test puts a configuration file.
enum class Dir { System, Home, Working };

// Scratch directories standing in for /etc/trelvo/, HOME and the working directory.
class Machine {
 public:
  // The results end in a slash because file() appends the name directly, and the loader gets its
  // directories in the same form.
  std::string dir(Dir which) const {
    switch (which) {
      case Dir::System: return system_.path() + "/";
      case Dir::Home: return home_.path() + "/.config/trelvo/";
      case Dir::Working: return working_.path() + "/";
    }
    // Reached only by a value outside the three enumerators.
    return {};
  }
  std::string file(Dir which) const { return dir(which) + "trelvo.json"; }
  std::string home() const { return home_.path(); }

  void put(Dir which, const std::string& content) const { write_file(file(which), content); }

  // HOME points at the scratch home unless `env` says otherwise.
  Plan plan(std::vector<std::string> flags, Env env = {}) const {
    // try_emplace leaves an existing entry alone, so a case that passes {"HOME", ""} keeps its
    // empty value. HOME therefore cannot be left unset through this method.
    env.try_emplace("HOME", home());
    // The program name takes the first place, as in argv; the usage text is expected to repeat it.
    flags.insert(flags.begin(), "/usr/bin/trelvo");
    // The lambda holds its own copy of the map, so the lookup does not depend on this function's
    // parameter. It returns nullopt for a missing name but an empty string for a variable set to
    // nothing, which lets the tests tell the two apart.
    Inputs inputs{.args = std::move(flags),
                  .env = [env](const std::string& name) -> std::optional<std::string> {
                    const auto found = env.find(name);
                    if (found == env.end()) return std::nullopt;
                    return found->second;
                  },
                  .system_dir = dir(Dir::System),
                  .working_dir = dir(Dir::Working)};
    return plan_config(inputs);
  }

 private:
  // The tests make a new Machine for each case, so a file put down by one case cannot be found by
  // the next.
  TempDir system_;
  TempDir home_;
  TempDir working_;
};

// Names each value, so a failed comparison shows which setting differs.
std::string show(const Config& c) {
  return fmt::format("level={} db={} host={} port={} vyn={} url={}", c.Logging.Level, c.Db.Path, c.Server.Host,
                     c.Server.Port, c.Vyn.Path, c.Tolq.URL);
}

// Keeps the order of the writes and their descriptors, so the same bytes sent to the wrong stream,
// or in another order, make the texts differ.
std::string show(const Exit& exit) {
  std::string out = fmt::format("status {}", exit.status);
  for (const Write& write : exit.writes) out += fmt::format("\nfd {}: {}", write.fd, write.bytes);
  if (exit.panic) out += "\npanic: " + *exit.panic;
  return out;
}

// Has to match the format of show(const Config&) exactly, since expected results are made from it
// by replacement.
const std::string kDefaults =
    "level=1 db=/var/lib/trelvo/ host=127.0.0.1 port=8016 vyn=/var/lib/trelvo/ url=http://127.0.0.1:8013";

using Replacements = std::vector<std::pair<std::string, std::string>>;

// `text` with each `from` replaced by its `to`.
std::string replaced(std::string text, const Replacements& replacements) {
  for (const auto& [from, to] : replacements) {
    // Replaces the first occurrence only. A pattern that is not there aborts the run, because an
    // unchanged text would quietly turn the case into a check of the defaults. Pairs apply in
    // turn, each to the result of the one before.
    const std::size_t at = text.find(from);
    if (at == std::string::npos) std::abort();
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string defaults_with(const std::string& from, const std::string& to) { return replaced(kDefaults, {{from, to}}); }

// Shared by two tests that read `want` differently: as a line from show, or as the whole content
// of the default file.
struct PrecedenceCase {
  std::string name;
  std::string file;  // in the home directory; empty for none
  Env env;
  std::vector<std::string> flags;
  std::string want;
};

TEST(PlanConfig, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  const std::string file_port = R"({"server": {"port": 9100}})";
  // With 9100 in the file, 9200 in the environment and 9300 as a flag, removing the strongest
  // source uncovers the next. Emptiness depends on the source: an empty variable falls through to
  // the file, while "--host=" really sets an empty host. File values are converted loosely: 9000.9
  // becomes 9000, -1.5 is cut toward zero to -1, true becomes 1 as a number and "1" as a text, and
  // an empty text becomes port 0. A null member counts as absent.
  const std::vector<PrecedenceCase> cases = {
      {"defaults", "", {}, {}, kDefaults},
      {"file", file_port, {}, {}, defaults_with("port=8016", "port=9100")},
      {"environment over file", file_port, {{"TRELVO_SERVER.PORT", "9200"}}, {}, defaults_with("port=8016", "port=9200")},
      {"flag over environment and file", file_port, {{"TRELVO_SERVER.PORT", "9200"}}, {"--port", "9300"},
       defaults_with("port=8016", "port=9300")},
      {"short flag over environment", "", {{"TRELVO_SERVER.PORT", "9200"}}, {"-p9300"},
       defaults_with("port=8016", "port=9300")},
      {"empty environment value counts as unset", file_port, {{"TRELVO_SERVER.PORT", ""}}, {},
       defaults_with("port=8016", "port=9100")},
      {"empty environment value and no file", "", {{"TRELVO_SERVER.PORT", ""}}, {}, kDefaults},
      {"underscore in place of the dot is not recognised", "",
       {{"TRELVO_SERVER_PORT", "9200"}, {"TRELVO_LOGGING_LEVEL", "3"}}, {}, kDefaults},
      {"lower-case variable names are not recognised", "", {{"trelvo_server.port", "9200"}}, {}, kDefaults},
      {"every environment variable",
       "",
       {{"TRELVO_LOGGING.LEVEL", "2"},
        {"TRELVO_DB.PATH", "/db/"},
        {"TRELVO_SERVER.HOST", "::1"},
        {"TRELVO_SERVER.PORT", "0x10"},
        {"TRELVO_VYN.PATH", "/vyn/"},
        {"TRELVO_TOLQ.URL", "http://tolq:1"}},
       {},
       "level=2 db=/db/ host=::1 port=16 vyn=/vyn/ url=http://tolq:1"},
      {"every flag",
       "",
       {},
       {"-l", "-1", "--db-path=/d b/", "-u", "0.0.0.0", "--port=1", "--vyn-path", "/v/", "--tolq-url", "http://t:2"},
       "level=-1 db=/d b/ host=0.0.0.0 port=1 vyn=/v/ url=http://t:2"},
      {"every file member",
       R"({"logging": {"level": 3}, "db": {"path": "/f/"}, "server": {"host": "h", "port": 1},
           "vyn": {"path": "/fv/"}, "tolq": {"url": "u"}})",
       {},
       {},
       "level=3 db=/f/ host=h port=1 vyn=/fv/ url=u"},
      {"members in any letter case", R"({"Server": {"PORT": 9400}, "LOGGING": {"Level": 0}})", {}, {},
       "level=0 db=/var/lib/trelvo/ host=127.0.0.1 port=9400 vyn=/var/lib/trelvo/ url=http://127.0.0.1:8013"},
      {"unknown members are ignored", R"({"server": {"port": 9100, "extra": [1]}, "other": {"x": {}}})", {}, {},
       defaults_with("port=8016", "port=9100")},
      {"null file is an empty object", "null", {}, {}, kDefaults},
      {"null members fall through to the default", R"({"server": {"port": null}, "db": null})", {}, {}, kDefaults},
      {"level as a hexadecimal text", R"({"logging": {"level": "0x2"}})", {}, {}, defaults_with("level=1", "level=2")},
      {"level from the environment", "", {{"TRELVO_LOGGING.LEVEL", "2"}}, {}, defaults_with("level=1", "level=2")},
      {"port as a JSON string, as the environment writes it", R"({"server": {"port": "9000"}})", {}, {},
       defaults_with("port=8016", "port=9000")},
      {"numbers are cut to their integer part", R"({"server": {"port": 9000.9}, "logging": {"level": -1.5}})", {}, {},
       replaced(kDefaults, {{"level=1", "level=-1"}, {"port=8016", "port=9000"}})},
      {"booleans and numbers into texts", R"({"server": {"host": 5}, "db": {"path": true}, "tolq": {"url": 1.5}})",
       {}, {}, "level=1 db=1 host=5 port=8016 vyn=/var/lib/trelvo/ url=1.5"},
      {"booleans into integers", R"({"server": {"port": true}, "logging": {"level": false}})", {}, {},
       "level=0 db=/var/lib/trelvo/ host=127.0.0.1 port=1 vyn=/var/lib/trelvo/ url=http://127.0.0.1:8013"},
      {"an empty text is zero", R"({"server": {"port": ""}})", {}, {}, defaults_with("port=8016", "port=0")},
      {"the empty host flag", "", {{"TRELVO_SERVER.HOST", "h"}}, {"--host="}, defaults_with("host=127.0.0.1", "host=")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Machine machine;
    if (!c.file.empty()) machine.put(Dir::Home, c.file);
    const Plan plan = machine.plan(c.flags, c.env);
    // The outcome holds either a Config or an Exit, so this must stop the test before the next
    // line reads the Config. The message is built on failure only, when there is an Exit to show.
    ASSERT_TRUE(plan.outcome.has_value()) << show(plan.outcome.error());
    EXPECT_EQ(show(*plan.outcome), c.want);
    // The default file is planned exactly when the case put no file down.
    EXPECT_EQ(plan.create.has_value(), c.file.empty());
  }
}

// The order of `files` is the order of writing, which must not influence the search.
struct SearchCase {
  std::string name;
  std::vector<Dir> files;  // directories holding a good file, each with its own port
  Dir want;
};

TEST(PlanConfig, UsesTheFirstDirectoryHoldingTheFile) {
  // Several cases write the preferred file last or first on purpose, so that neither creation
  // order nor file age can explain the winner: system comes before home, and home before working.
  const std::vector<SearchCase> cases = {
      {"system only", {Dir::System}, Dir::System},
      {"home only", {Dir::Home}, Dir::Home},
      {"working only", {Dir::Working}, Dir::Working},
      {"system before working", {Dir::System, Dir::Working}, Dir::System},
      {"system before home", {Dir::Home, Dir::System}, Dir::System},
      {"home before working", {Dir::Working, Dir::Home}, Dir::Home},
      {"all three", {Dir::Working, Dir::Home, Dir::System}, Dir::System},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Machine machine;
    // The port identifies the directory: 1 for System, 2 for Home, 3 for Working. Doubled braces
    // are literal in fmt, so Home gets {"server": {"port": 2}}.
    for (const Dir dir : c.files) machine.put(dir, fmt::format(R"({{"server": {{"port": {}}}}})", 1 + static_cast<int>(dir)));
    const Plan plan = machine.plan({});
    ASSERT_TRUE(plan.outcome.has_value()) << show(plan.outcome.error());
    EXPECT_EQ(plan.outcome->Server.Port, 1 + static_cast<int>(c.want));
    // The whole list is compared, so an extra line fails as well as a wrong path.
    EXPECT_EQ(plan.info, std::vector<std::string>{"Using config file: " + machine.file(c.want)});
    EXPECT_FALSE(plan.create.has_value());
  }
}

TEST(PlanConfig, ADirectoryNamedLikeTheFileDoesNotCount) {
  const Machine machine;
  // Makes trelvo.json itself a directory in the place searched first. The search has to pass over
  // it and go on to the working directory, whose port is 7.
  std::filesystem::create_directories(machine.file(Dir::System));
  machine.put(Dir::Working, R"({"server": {"port": 7}})");
  const Plan plan = machine.plan({});
  ASSERT_TRUE(plan.outcome.has_value()) << show(plan.outcome.error());
  EXPECT_EQ(plan.outcome->Server.Port, 7);
  EXPECT_EQ(plan.info, std::vector<std::string>{"Using config file: " + machine.file(Dir::Working)});
}

TEST(PlanConfig, ABrokenFileIsNeitherSkippedNorReplaced) {
  // Being there decides the search, not being readable as JSON: an empty file in the system
  // directory still wins over the good one in the working directory, and then fails to parse.
  // Falling back to port 7 would hide the broken file from the user.
  for (const std::string broken : {"{", ""}) {
    SCOPED_TRACE("file: [" + broken + "]");
    const Machine machine;
    machine.put(Dir::System, broken);
    machine.put(Dir::Working, R"({"server": {"port": 7}})");
    const Plan plan = machine.plan({});
    ASSERT_FALSE(plan.outcome.has_value());
    const std::string panic = plan.outcome.error().panic.value_or("");
    EXPECT_TRUE(panic.starts_with("Error parsing config file: While parsing config: ")) << panic;
    // The "Using config file" line is reported only for a file that was parsed.
    EXPECT_TRUE(plan.info.empty());
    EXPECT_FALSE(plan.create.has_value());
    EXPECT_EQ(read_file(machine.file(Dir::System)), broken);
  }
}

TEST(PlanConfig, NoFileAnywherePlansTheDefaultFileUnderHome) {
  const Machine machine;
  const Plan plan = machine.plan({});
  ASSERT_TRUE(plan.outcome.has_value()) << show(plan.outcome.error());
  EXPECT_EQ(show(*plan.outcome), kDefaults);
  // Spelled out instead of taken from file(), so the test also fixes the location below HOME.
  const std::string path = machine.home() + "/.config/trelvo/trelvo.json";
  EXPECT_EQ(plan.info, (std::vector<std::string>{"Config file didn't exist", "Creating default config: " + path}));
  ASSERT_TRUE(plan.create.has_value());
  EXPECT_EQ(plan.create->dir, machine.home() + "/.config/trelvo/");
  EXPECT_EQ(plan.create->path, path);
  // With nothing overridden, the content must equal the fixture byte for byte, including its
  // indentation and the missing newline at the end.
  EXPECT_EQ(plan.create->content, kDefaultFile);
  // Planning writes nothing: NewConfig creates the file afterwards.
  EXPECT_FALSE(exists(machine.home() + "/.config"));
}

std::string default_file_with(const std::string& from, const std::string& to) {
  return replaced(kDefaultFile, {{from, to}});
}

TEST(PlanConfig, TheDefaultFileHoldsTheValuesInEffect) {
  // A flag is stored with its parsed type, so "-l 0x3" becomes the number 3. An environment value
  // is stored as the text it was, so 0x2 stays "0x2" and port 9000 becomes "9000" in quotes. The
  // tab in the host argument is a real tab character, expected in the file as the two characters
  // \t.
  const std::vector<PrecedenceCase> cases = {
      {"integer flag as a number", "", {}, {"--port", "9000"},
       default_file_with(R"("port": 8016)", R"("port": 9000)")},
      {"integer flag in another base, as a number", "", {}, {"-l", "0x3"},
       default_file_with(R"("level": 1)", R"("level": 3)")},
      {"environment value as a string", "", {{"TRELVO_SERVER.PORT", "9000"}}, {},
       default_file_with(R"("port": 8016)", R"("port": "9000")")},
      {"environment value kept as written", "", {{"TRELVO_LOGGING.LEVEL", "0x2"}}, {},
       default_file_with(R"("level": 1)", R"("level": "0x2")")},
      {"flag over environment", "", {{"TRELVO_SERVER.PORT", "9000"}}, {"-p", "9001"},
       default_file_with(R"("port": 8016)", R"("port": 9001)")},
      {"texts escaped as JSON", "", {{"TRELVO_TOLQ.URL", "http://h/\"q\"\\x"}}, {"--host", "a\tb"},
       replaced(kDefaultFile, {{R"("url": "http://127.0.0.1:8013")", R"("url": "http://h/\"q\"\\x")"},
                               {R"("host": "127.0.0.1")", R"("host": "a\tb")"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Machine machine;
    const Plan plan = machine.plan(c.flags, c.env);
    ASSERT_TRUE(plan.outcome.has_value()) << show(plan.outcome.error());
    ASSERT_TRUE(plan.create.has_value());
    EXPECT_EQ(plan.create->content, c.want);
  }
}

TEST(PlanConfig, LaterRunsReadTheCreatedFileBack) {
  // The two first runs leave different files, one with the number 9000 and one with the string
  // "9000". Both must give port 9000 later, when neither flag nor variable is present, which is
  // why the loader has to accept integers written as strings.
  const std::vector<std::pair<std::vector<std::string>, Env>> first_runs = {
      {{"--port", "9000"}, {}},
      {{}, {{"TRELVO_SERVER.PORT", "9000"}}},
  };
  for (const auto& [flags, env] : first_runs) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    const Machine machine;
    const Plan first = machine.plan(flags, env);
    ASSERT_TRUE(first.create.has_value());
    // Planning leaves the disk alone, so the test itself performs the write that the second plan
    // depends on.
    ASSERT_TRUE(create_default_file(*first.create).has_value());

    const Plan later = machine.plan({});
    ASSERT_TRUE(later.outcome.has_value()) << show(later.outcome.error());
    EXPECT_EQ(show(*later.outcome), defaults_with("port=8016", "port=9000"));
    EXPECT_EQ(later.info, std::vector<std::string>{"Using config file: " + machine.file(Dir::Home)});
  }
}

// `mentions` is empty where no particular wording is required.
struct FailureCase {
  std::string name;
  std::string file;  // in the working directory; empty for none
  Env env;
  std::string panic_prefix;
  std::string mentions;  // a part of the panic line that names the cause
};

TEST(PlanConfig, BadFilesAndValuesEndWithAPanicAndCreateNothing) {
  const std::string parsing = "Error parsing config file: While parsing config: ";
  const std::string decoding = "unable to decode into struct, ";
  const std::string store_path = "invalid vyn.path ";
  const std::vector<FailureCase> cases = {
      {"empty file", " ", {}, parsing, ""},
      {"array at the top", "[]", {}, parsing, "array"},
      {"text at the top", R"("text")", {}, parsing, "string"},
      {"number at the top", "5", {}, parsing, "number"},
      {"unfinished object", R"({"server": {)", {}, parsing, "line 1"},
      {"error position", "{\n  \"server\": x}", {}, parsing, "line 2, column 13"},
      {"trailing bytes", "{} x", {}, parsing, ""},
      {"level name", R"({"logging": {"level": "debug"}})", {}, decoding, "logging.level"},
      {"level out of range", R"({"logging": {"level": 300}})", {}, decoding, "logging.level"},
      {"port not a number", R"({"server": {"port": "80a"}})", {}, decoding, "server.port"},
      {"array for a value", R"({"server": {"port": [1]}})", {}, decoding, "server.port"},
      {"object for a text", R"({"tolq": {"url": {}}})", {}, decoding, "tolq.url"},
      {"value for a section", R"({"server": 5})", {}, decoding, "server"},
      {"environment level out of range", "", {{"TRELVO_LOGGING.LEVEL", "300"}}, decoding, "logging.level"},
      {"environment level name", "", {{"TRELVO_LOGGING.LEVEL", "info"}}, decoding, "logging.level"},
      {"environment port not a number", "", {{"TRELVO_SERVER.PORT", "abc"}}, decoding, "server.port"},
      // A store path is the directory followed directly by the name: without its slash,
      // files would land beside the store.
      {"store directory without its slash", R"({"vyn": {"path": "/srv/store"}})", {}, store_path, "\"/srv/store\""},
      {"store directory from the environment", "", {{"TRELVO_VYN.PATH", "rel"}}, store_path, "\"rel\""},
      {"empty store directory", R"({"vyn": {"path": ""}})", {}, store_path, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Machine machine;
    if (!c.file.empty()) machine.put(Dir::Working, c.file);
    const Plan plan = machine.plan({}, c.env);
    ASSERT_FALSE(plan.outcome.has_value()) << show(*plan.outcome);
    const Exit& exit = plan.outcome.error();
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.writes.empty());
    const std::string panic = exit.panic.value_or("");
    EXPECT_TRUE(panic.starts_with(c.panic_prefix)) << panic;
    // The search starts behind the prefix, so words in the prefix cannot satisfy it. An empty
    // `mentions` is found at once at that position.
    EXPECT_NE(panic.find(c.mentions, c.panic_prefix.size()), std::string::npos) << panic;
    // Parse failures alone are checked for the space and newline at the end.
    if (c.panic_prefix == parsing) {
      EXPECT_TRUE(panic.ends_with(" \n")) << panic;
    }
    // A value that cannot be used is not stored for the runs that follow.
    EXPECT_FALSE(plan.create.has_value());
  }
}

TEST(PlanConfig, AnUnreadableFileEndsWithAPanic) {
  // Root is not held back by permission bits, so the open would succeed and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const Machine machine;
  machine.put(Dir::Home, "{}");
  // Mode 0 blocks opening but not finding the file, since looking it up needs rights on the
  // directories only. The failure thus arises at the open, as the expected text shows, and not as
  // a missing file.
  ASSERT_EQ(::chmod(machine.file(Dir::Home).c_str(), 0), 0);
  const Plan plan = machine.plan({});
  ASSERT_FALSE(plan.outcome.has_value());
  EXPECT_TRUE(plan.outcome.error().panic.value_or("").starts_with("Error parsing config file: open "));
}

TEST(PlanConfig, BadFlagsPrintTheUsageAndExitWithStatus2) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-l", "300"}, R"(invalid argument "300" for "-l, --log-level" flag: value out of range)"},
      {{"--port", "abc"}, R"(invalid argument "abc" for "-p, --port" flag: invalid syntax)"},
      {{"--nope"}, "unknown flag: --nope"},
      {{"--port"}, "flag needs an argument: --port"},
      // Help is not honoured when the command line is bad.
      {{"-h", "--nope"}, "unknown flag: --nope"},
  };
  for (const auto& [flags, message] : cases) {
    SCOPED_TRACE(message);
    const Machine machine;
    // If the file were read before the flags were checked, this content would give a parse panic
    // instead of the usage error.
    machine.put(Dir::System, "{");  // not looked at
    const Plan plan = machine.plan(flags);
    ASSERT_FALSE(plan.outcome.has_value());
    const Exit& exit = plan.outcome.error();
    // Standard error gets the message followed by the usage, and standard output gets the message
    // once more by itself. The program name in the usage is the one Machine::plan puts first.
    EXPECT_EQ(show(exit), show(Exit{.status = 2,
                                    .writes = {{2, message + "\nUsage of /usr/bin/trelvo:\n" + kListing},
                                               {1, message + "\n"}},
                                    .panic = std::nullopt}));
    EXPECT_TRUE(plan.info.empty());
  }
}

TEST(PlanConfig, HelpPrintsTheListingAndExitsWithStatus0WithoutReadingTheFile) {
  // The third form shows that help also wins after a valid flag.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--help"}, {"-h"}, {"-p", "1", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    const Machine machine;
    // Unparsable on purpose: help has to work even when the configuration file is broken.
    machine.put(Dir::System, "{");
    const Plan plan = machine.plan(flags);
    ASSERT_FALSE(plan.outcome.has_value());
    // The heading goes to standard output and the listing to standard error, so a caller that
    // captures one stream sees just its part.
    EXPECT_EQ(show(plan.outcome.error()),
              show(Exit{.status = 0, .writes = {{1, "trelvo usage:\n"}, {2, kListing}}, .panic = std::nullopt}));
    EXPECT_TRUE(plan.info.empty());
    EXPECT_FALSE(plan.create.has_value());
  }
}

TEST(PlanConfig, AMissingHomeEndsWithAPanicBeforeTheCommandLineIsRead) {
  // Read first, "--help" would give status 0 and "--nope" would give usage writes. The same panic
  // for all three lists proves that HOME is checked earlier.
  for (const auto& flags : {std::vector<std::string>{}, {"--help"}, {"--nope"}}) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    const Machine machine;
    const Plan plan = machine.plan(flags, {{"HOME", ""}});
    ASSERT_FALSE(plan.outcome.has_value());
    const Exit& exit = plan.outcome.error();
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.writes.empty());
    EXPECT_TRUE(exit.panic.value_or("").starts_with("error: ")) << show(exit);
  }
  // Machine fills in HOME when it is absent, so the case of a variable that is not set at all
  // needs Inputs built by hand. Unset and empty must end alike.
  const Inputs unset{.args = {"trelvo"},
                     .env = [](const std::string&) { return std::optional<std::string>(); },
                     .system_dir = "/nonexistent/",
                     .working_dir = "/nonexistent/"};
  const Plan plan = plan_config(unset);
  ASSERT_FALSE(plan.outcome.has_value());
  EXPECT_TRUE(plan.outcome.error().panic.value_or("").starts_with("error: "));
}

// Sets the umask for one test, so that modes can be checked exactly.
class Umask {
 public:
  // umask sets the new mask and returns the previous one in a single call. The mask belongs to the
  // whole process, so it would leak into later tests if it were not put back.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  // Runs also when a failed ASSERT leaves the test early.
  ~Umask() { ::umask(old_); }
  // A copy would restore the old mask a second time, possibly while the first object should still
  // be in force.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const std::string& path) {
  struct stat info {};
  // Returning 0 on failure makes a missing path fail the comparison, as no test expects mode 0.
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type bits and keeps the permissions together with the setuid, setgid and sticky
  // bits.
  return info.st_mode & 07777;
}

TEST(CreateDefaultFile, CreatesMissingParentsAndTheFile) {
  // With a mask of 0 the modes on disk are the ones asked for. Under the common mask 022 the
  // directories would show 0755 instead of 0777.
  const Umask mask(0);
  const TempDir root;
  // Three levels are missing here: a, a/b and a/b/trelvo.
  const DefaultFile file{.dir = root.path("a/b/trelvo/"), .path = root.path("a/b/trelvo/trelvo.json"),
                         .content = kDefaultFile};
  ASSERT_TRUE(create_default_file(file).has_value());
  EXPECT_EQ(read_file(file.path), kDefaultFile);
  EXPECT_EQ(mode_of(file.path), 0644);
  EXPECT_EQ(mode_of(root.path("a")), 0777);
  EXPECT_EQ(mode_of(root.path("a/b/trelvo")), 0777);
}

TEST(CreateDefaultFile, UsesAnExistingDirectory) {
  const TempDir root;
  // The directory is already there, which must count as success and not as a failure to create it.
  const DefaultFile file{.dir = root.path() + "/", .path = root.path("trelvo.json"), .content = "{}"};
  ASSERT_TRUE(create_default_file(file).has_value());
  EXPECT_EQ(read_file(file.path), "{}");
}

TEST(CreateDefaultFile, NeverReplacesWhatIsThere) {
  const TempDir root;
  const std::string dir = root.path() + "/";

  write_file(root.path("file.json"), "old");
  // The link points to a name that does not exist. Opening it for writing in the ordinary way
  // would create target.json through the link, and a check that follows links would take the path
  // for free.
  ASSERT_EQ(::symlink(root.path("target.json").c_str(), root.path("link.json").c_str()), 0);
  std::filesystem::create_directories(root.path("dir.json"));

  // The three kinds of occupant, a regular file, a dangling link and a directory, must all lead to
  // the same kind of panic.
  for (const std::string name : {"file.json", "link.json", "dir.json"}) {
    SCOPED_TRACE(name);
    const auto got = create_default_file({.dir = dir, .path = root.path(name), .content = kDefaultFile});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
    const std::string panic = got.error().panic.value_or("");
    EXPECT_TRUE(panic.starts_with("Fatal error config file: ")) << panic;
    EXPECT_TRUE(panic.ends_with(" \n")) << panic;
  }
  EXPECT_EQ(read_file(root.path("file.json")), "old");
  EXPECT_FALSE(exists(root.path("target.json")));  // the dangling link was not followed
}

TEST(CreateDefaultFile, ADirectoryThatCannotBeMadeEndsWithAPanic) {
  const TempDir root;
  // A regular file stands where a parent directory is needed, so no directory can be made below
  // it. The panic prefix differs from the one for a file that cannot be created, which shows which
  // step failed.
  write_file(root.path("plain"), "x");
  const auto got = create_default_file(
      {.dir = root.path("plain/trelvo/"), .path = root.path("plain/trelvo/trelvo.json"), .content = "{}"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 2);
  EXPECT_TRUE(got.error().panic.value_or("").starts_with("Can not create config dir: ")) << show(got.error());
  EXPECT_EQ(read_file(root.path("plain")), "x");
}

TEST(CreateDefaultFile, AnUnwritableDirectoryEndsWithAPanic) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into every directory";
  const TempDir root;
  std::filesystem::create_directories(root.path("locked"));
  // Mode 0555 allows listing and entering the directory but not adding entries. As the directory
  // exists, that step passes and the failure comes from creating the file, hence the other prefix.
  ASSERT_EQ(::chmod(root.path("locked").c_str(), 0555), 0);
  const auto got = create_default_file(
      {.dir = root.path("locked") + "/", .path = root.path("locked/trelvo.json"), .content = "{}"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().panic.value_or("").starts_with("Fatal error config file: ")) << show(got.error());
  // The refused attempt must leave no partial file behind.
  EXPECT_FALSE(exists(root.path("locked/trelvo.json")));
}

}  // namespace
}  // namespace trelvo::config
