/*
 * Runs NewConfig as a whole program start and checks the exit status, the text on standard error
 * and the file left behind. Each test hands its arguments to run inside a forked child, and
 * literal turns the expected output into a pattern that must match byte for byte.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "config/fixtures.hpp"

// NewConfig ends the process on every path but success, so these run it in a forked
// child (the default death-test style, which keeps the parent's scratch directories).
namespace trelvo::config {
namespace {

using test::kDefaultFile;
using test::read_file;
using test::TempDir;

Config run(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, a copy that lives until NewConfig returns. The
  // closing null pointer is not counted in argc.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return NewConfig(static_cast<int>(args.size()), argv.data());
}

// A regular expression matching `text` literally.
std::string literal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST(NewConfigDeathTest, HelpExitsWithStatus0AndTheListingOnStandardError) {
  EXPECT_EXIT(run({"trelvo", "--help"}), ::testing::ExitedWithCode(0), "^" + literal(test::kListing) + "$");
}

TEST(NewConfigDeathTest, ABadFlagExitsWithStatus2AndTheUsage) {
  EXPECT_EXIT(run({"./trelvo", "-l", "300"}), ::testing::ExitedWithCode(2),
              "^" + literal("invalid argument \"300\" for \"-l, --log-level\" flag: value out of range\n"
                            "Usage of ./trelvo:\n" + test::kListing) + "$");
}

TEST(NewConfigDeathTest, AMissingHomeExitsWithStatus2) {
  EXPECT_EXIT(
      {
        ::setenv("HOME", "", 1);
        run({"trelvo", "--help"});
      },
      ::testing::ExitedWithCode(2), "error: ");
}

TEST(NewConfigDeathTest, WithoutAFileTheDefaultFileIsCreatedAndTheRunGoesOn) {
  if (test::exists("/etc/trelvo/trelvo.json")) GTEST_SKIP() << "this machine has a system configuration file";
  const TempDir home;
  const TempDir working;
  // Environment and directory change in the child alone. Its status names the step: 3 for a failed
  // chdir, 4 for wrong values, 0 for success.
  EXPECT_EXIT(
      {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("TRELVO_SERVER.PORT");
        if (::chdir(working.path().c_str()) != 0) std::_Exit(3);
        const Config config = run({"trelvo", "--port", "9000"});
        std::_Exit(config.Server.Port == 9000 && config.Logging.Level == 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // The first "8016" in the default text is the port, so the expected file differs there alone.
  // The parent can read it because the child wrote to the shared scratch directory.
  const std::string want = std::string(kDefaultFile).replace(kDefaultFile.find("8016"), 4, "9000");
  EXPECT_EQ(read_file(home.path(".config/trelvo/trelvo.json")), want);
}

}  // namespace
}  // namespace trelvo::config
