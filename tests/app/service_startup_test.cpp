// What the executable makes of its store at start: the leftovers of a killed process, a
// store path that would put files beside the store, and a store that is not there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_peer.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServiceStart, RemovesOnlyTheTemporaryFilesOfItsOwnWrites) {
  test::Service service("http://127.0.0.1:1", {}, [](const std::string& store) {
    // What a write killed before its rename leaves.
    test::write_file(store + ".trelvo-tmp-0123456789abcdef", R"({"half":)");
    test::write_file(store + ".trelvo-tmp-fedcba9876543210", "");
    // Names outside that pattern stay, whatever they look like.
    test::write_file(store + "a.json", "{}");
    test::write_file(store + ".trelvo-tmp-notours", "{}");
    test::write_file(store + ".trelvo-tmp-0123456789ABCDEF", "{}");
    test::write_file(store + ".trelvo-tmp-0123456789abcdef0", "{}");
    test::write_file(store + "x.trelvo-tmp-0123456789abcdef", "{}");
    fs::create_directories(store + ".trelvo-tmp-00000000000000aa");
  });
  ASSERT_TRUE(service.ready());

  EXPECT_THAT(entries(service.store()),
              ::testing::ElementsAre(".trelvo-tmp-00000000000000aa", ".trelvo-tmp-0123456789ABCDEF",
                                     ".trelvo-tmp-0123456789abcdef0", ".trelvo-tmp-notours", "a.json",
                                     "x.trelvo-tmp-0123456789abcdef"));
  EXPECT_THAT(service.process().stdout_text(),
              HasSubstr("| INFO  | removed 2 leftover temporary files from the file store\n"));
  EXPECT_EQ(test::call(service.port(), "GET", "/api/trelvo/v1/files/a.json").body, "{}\n");
}

TEST(ServiceStart, SaysNothingOfAStoreWithoutLeftovers) {
  test::Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  EXPECT_THAT(service.process().stdout_text(), Not(HasSubstr("leftover")));
  EXPECT_THAT(service.process().stdout_text(), Not(HasSubstr("| WARN")));
}

// The store's paths are the setting followed directly by the name: without the slash an
// upload of a.json would be written beside the store as "storea.json".
TEST(ServiceStart, RefusesAStorePathWithoutItsTrailingSlash) {
  const test::TempDir root;
  fs::create_directories(root.path("store"));
  fs::create_directories(root.path("home"));
  const std::string store = root.path("store");
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"flag", {"--vyn-path", store}, {}},
      {"environment", {}, {"TRELVO_VYN.PATH=" + store}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(test::free_port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = test::serviceEnvironment(root.path("home"));
    env.insert(env.end(), c.env.begin(), c.env.end());
    test::Process trelvo(TRELVO_BINARY, args, env);

    EXPECT_EQ(trelvo.wait(10s), 2);
    const std::string message = "invalid vyn.path \"" + store + "\": the store directory must end with a slash";
    EXPECT_THAT(trelvo.stdout_text(), HasSubstr("| PANIC | " + message + "\n"));
    EXPECT_THAT(trelvo.stderr_text(), HasSubstr(message));
    EXPECT_THAT(trelvo.stdout_text(), Not(HasSubstr("server started listening on")));
  }
  // Nothing was written for the runs that follow.
  EXPECT_FALSE(fs::exists(root.path("home/.config/trelvo/trelvo.json")));
}

TEST(ServiceStart, WarnsOfAMissingStoreAndStillServes) {
  const test::TempDir root;
  const std::string missing = root.path("nowhere/");
  test::Service service("http://127.0.0.1:1", {"--vyn-path", missing});
  ASSERT_TRUE(service.ready());

  const std::string out = service.process().stdout_text();
  EXPECT_THAT(out, HasSubstr("| WARN  | the file store cannot be read, file requests will fail: open " + missing +
                             ": no such file or directory\n"));
  EXPECT_EQ(out.find("| WARN"), out.rfind("| WARN"));
  const test::HttpResponse listed = test::call(service.port(), "GET", "/api/trelvo/v1/files");
  EXPECT_EQ(listed.status, 500);
  EXPECT_THAT(listed.body, HasSubstr("open " + missing + ": no such file or directory"));
}

}  // namespace
}  // namespace trelvo
