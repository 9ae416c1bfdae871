#include "services/vyn_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace trelvo::services {
namespace {

using models::dto::ByteEntries;
using models::dto::ComplexByteEntry;
using models::dto::ScriptInfo;
using testing::ElementsAre;
using testing::HasSubstr;

// Every collaborator writes what it was asked into one journal, so tests see the order of calls.
struct Journal {
  std::vector<std::string> calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
};

struct FakeConversion : ProfileConverter {
  std::shared_ptr<Journal> journal;
  mutable ByteEntries seen;
  models::CustomProfile GetCustomProfile(std::string_view alias, std::string_view version,
                                         const ByteEntries& entries) const override {
    journal->add(fmt::format("profile {} {}", alias, version));
    seen = entries;
    return {std::string(alias), std::string(version), {}};
  }
};

struct FakeGenerator : ScriptGenerator {
  std::shared_ptr<Journal> journal;
  std::optional<std::string> failure;
  utils::Result<std::string> CreateTransformScript(const models::CustomProfile& profile) const override {
    journal->add("generate");
    if (failure) return utils::fail(utils::Error(*failure));
    return "script for " + profile.DeviceAlias;
  }
};

struct FakeDataSelector : DataSelectorUpdater {
  std::shared_ptr<Journal> journal;
  std::optional<std::string> failure;
  mutable std::vector<ByteEntries> seen;
  boost::asio::awaitable<utils::Result<void>> SaveDataSelector(const utils::Context&, std::string_view alias,
                                       const ByteEntries& entries) const override {
    journal->add(fmt::format("data selector {}", alias));
    seen.push_back(entries);
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return utils::Result<void>{};
  }
};

struct FakeScriptClient : ScriptingPeer {
  std::shared_ptr<Journal> journal;
  std::optional<std::string> failure;
  boost::asio::awaitable<utils::Result<void>> DeleteScript(const utils::Context&, std::string_view alias) const override {
    journal->add(fmt::format("delete {}", alias));
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return utils::Result<void>{};
  }
  boost::asio::awaitable<utils::Result<ScriptInfo>> GetScriptInfo(const utils::Context&, std::string_view alias) const override {
    journal->add(fmt::format("info {}", alias));
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return ScriptInfo{std::string(alias), std::string(alias) + "App", 42};
  }
  boost::asio::awaitable<utils::Result<std::vector<ScriptInfo>>> GetScripts(const utils::Context&) const override { co_return utils::Result<std::vector<ScriptInfo>>{}; }
  boost::asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context&, std::string_view alias, std::string_view app,
                                        std::string_view content) const override {
    journal->add(fmt::format("post {} {} [{}]", alias, app, content));
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return utils::Result<void>{};
  }
};

class VynServiceTest : public testing::Test {
 public:
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeConversion> conversion = std::make_shared<FakeConversion>();
  std::shared_ptr<FakeGenerator> generator = std::make_shared<FakeGenerator>();
  std::shared_ptr<FakeDataSelector> dataSelector = std::make_shared<FakeDataSelector>();
  std::shared_ptr<FakeScriptClient> client = std::make_shared<FakeScriptClient>();
  utils::Context ctx = utils::Context::background();

  void SetUp() override {
    conversion->journal = generator->journal = dataSelector->journal = client->journal = journal;
  }
  std::shared_ptr<VynServiceImpl> service() {
    return NewVynService(generator, client, conversion, dataSelector, std::make_shared<utils::BlockingPool>(1));
  }
};

const ByteEntries kEntries = std::vector<ComplexByteEntry>{{"16", std::nullopt}};

TEST_F(VynServiceTest, SaveOfOtherVersionsPostsTheScriptWithoutDataSelector) {
  for (const std::string version : {"v2", "V1", "v1 ", "v3"}) {
    journal->calls.clear();
    ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "pump7", version, kEntries))) << version;
    EXPECT_THAT(journal->calls, ElementsAre("profile pump7 " + version, "generate",
                                            "post pump7 pump7App [script for pump7]"))
        << version;
  }
  EXPECT_EQ(conversion->seen, kEntries);
}

TEST_F(VynServiceTest, SaveLogsEachFindingOfTheLayoutAsAWarningAndStillPosts) {
  models::dto::Entry wide;
  wide.DataType = "Float 64";
  wide.TitleKey = "temperature";
  const ByteEntries entries = std::vector<ComplexByteEntry>{{"0-3", std::vector{wide}}};
  test::LogCapture log(utils::log::Level::Warn);
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "pump7", "v2", entries)));
  const std::string lines = log.take();
  EXPECT_THAT(lines, HasSubstr("| WARN  | layout of device pump7: error unknown-data-type at \"/0/entries/0/dataType\": "
                               "dataType \"Float 64\""));
  EXPECT_THAT(journal->calls, ElementsAre("profile pump7 v2", "generate", "post pump7 pump7App [script for pump7]"));
}

TEST_F(VynServiceTest, CheckReportsTheLayoutWithoutAnyCollaborator) {
  models::dto::Entry wide;
  wide.DataType = "Float 64";
  const ByteEntries entries = std::vector<ComplexByteEntry>{{"0-3", std::vector{wide}}};
  const auto started = std::chrono::steady_clock::now();
  const models::LayoutReport report = service()->CheckLayout("pump7", "v1", entries);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // no "v1" pause
  EXPECT_THAT(journal->calls, testing::IsEmpty());
  ASSERT_FALSE(report.findings.empty());
  EXPECT_EQ(report.findings[0].code, "unknown-data-type");
  ASSERT_EQ(report.slots.size(), 1u);
  EXPECT_EQ(report.slots[0].Key, "Slot1");
  EXPECT_TRUE(report.script.has_value());
}

TEST_F(VynServiceTest, SaveOfV1PausesThenSavesTheDataSelectorThenPosts) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "dev", "v1", kEntries)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_THAT(journal->calls,
              ElementsAre("profile dev v1", "generate", "data selector dev", "post dev devApp [script for dev]"));
  EXPECT_THAT(dataSelector->seen, ElementsAre(kEntries));
}

TEST_F(VynServiceTest, SaveOfV1HandsAnAbsentListOnAsAbsent) {
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "dev", "v1", std::nullopt)));
  ASSERT_EQ(dataSelector->seen.size(), 1u);
  EXPECT_FALSE(dataSelector->seen[0].has_value());
}

TEST_F(VynServiceTest, SaveFailuresStopAtTheFailingStepWithTheirMessage) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void(VynServiceTest&)> arrange;
    std::string message;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"generation", "v1", [](VynServiceTest& t) { t.generator->failure = "error executing the template: x"; },
       "could not create the transformation script: error executing the template: x",
       {"profile d v1", "generate"}},
      {"data selector", "v1",
       [](VynServiceTest& t) { t.dataSelector->failure = "error obtaining data selector: boom"; },
       "could not save the data selector: error obtaining data selector: boom",
       {"profile d v1", "generate", "data selector d"}},
      {"post", "v2", [](VynServiceTest& t) { t.client->failure = "Could not save the script content. Error: x"; },
       "could not post the script content: Could not save the script content. Error: x",
       {"profile d v2", "generate", "post d dApp [script for d]"}},
  };
  for (const Case& c : cases) {
    journal->calls.clear();
    generator->failure = dataSelector->failure = client->failure = std::nullopt;
    c.arrange(*this);
    testing::internal::CaptureStdout();
    const auto result = test::run_async(service()->SaveTransformationScript(ctx, "d", c.version, kEntries));
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    ASSERT_NE(result.error().cause(), nullptr) << c.name;
    EXPECT_EQ(journal->calls, c.calls) << c.name;
    EXPECT_THAT(log, HasSubstr("| ERROR |")) << c.name;
    EXPECT_THAT(log, HasSubstr(c.message)) << c.name;
  }
}

TEST_F(VynServiceTest, GetReturnsTheClientsAnswerOrItsErrorUnwrapped) {
  auto info = test::run_async(service()->GetVYNScript(ctx, "dev"));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ScriptInfo{"dev", "devApp", 42}));

  client->failure = "Could not get the script info. Status: 404";
  testing::internal::CaptureStdout();
  info = test::run_async(service()->GetVYNScript(ctx, "dev"));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "Could not get the script info. Status: 404");
  EXPECT_THAT(log, HasSubstr("Could not get the script info"));
  EXPECT_THAT(log, HasSubstr("\"Could not get the script info. Status: 404\""));
}

TEST_F(VynServiceTest, DeleteOfV1SwitchesFlagsOffFirstWithAnAbsentList) {
  ASSERT_TRUE(test::run_async(service()->DeleteVYNScript(ctx, "dev", "v1")));
  EXPECT_THAT(journal->calls, ElementsAre("data selector dev", "delete dev"));
  ASSERT_EQ(dataSelector->seen.size(), 1u);
  EXPECT_FALSE(dataSelector->seen[0].has_value());
}

TEST_F(VynServiceTest, DeleteOfOtherVersionsOnlyDeletesTheScript) {
  ASSERT_TRUE(test::run_async(service()->DeleteVYNScript(ctx, "dev", "v2")));
  EXPECT_THAT(journal->calls, ElementsAre("delete dev"));
}

TEST_F(VynServiceTest, DeleteFailures) {
  dataSelector->failure = "error posting data selector: x";
  auto result = test::run_async(service()->DeleteVYNScript(ctx, "dev", "v1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not save the data selector: error posting data selector: x");
  EXPECT_THAT(journal->calls, ElementsAre("data selector dev"));

  journal->calls.clear();
  dataSelector->failure.reset();
  client->failure = "Could not delete the script content. Status: 404";
  testing::internal::CaptureStdout();
  result = test::run_async(service()->DeleteVYNScript(ctx, "dev", "v1"));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Could not delete the script content. Status: 404");
  EXPECT_THAT(log, HasSubstr("Could not delete the script"));
  EXPECT_THAT(journal->calls, ElementsAre("data selector dev", "delete dev"));
}

}  // namespace
}  // namespace trelvo::services
