/*
 * Tests the service that turns a device's layout into a script and installs, reads, checks,
 * previews, edits or deletes it. The collaborators are fakes around one shared journal, except
 * that the conversion hands on to the real converter after counting the call. Each test sets a
 * failure or a layout, calls the service and compares the journal with the exact steps it expects.
 * A save converts the layout, generates the script, saves the data selector for "v1" alone, and
 * posts; a failing step ends the chain. Saves of "v1" take a second or more, which some tests
 * measure.
 */
#include "services/vyn_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/convertion_service.hpp"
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

// The real conversion, counted: the check needs the trace of what it converted.
struct FakeConversion : ProfileConverter {
  // Empty until the fixture's SetUp fills it; every call through the fake needs it.
  std::shared_ptr<Journal> journal;
  // Mutable, like the counter below, because the interface's methods are const.
  mutable ByteEntries seen;
  mutable int conversions = 0;
  models::CustomProfile GetCustomProfile(std::string_view alias, std::string_view version,
                                         const ByteEntries& entries) const override {
    // Goes through Convert, so a conversion is journalled and counted once whichever of the two
    // methods the service calls.
    return Convert(utils::Context::background(), alias, version, entries, NumberLog::logged).profile;
  }
  Conversion Convert(const utils::Context& ctx, std::string_view alias, std::string_view version,
                     const ByteEntries& entries, NumberLog log) const override {
    journal->add(fmt::format("profile {} {}", alias, version));
    ++conversions;
    seen = entries;
    // The result is the real one, which lets the tests expect true finding codes and slot keys.
    return ConvertionServiceImpl().Convert(ctx, alias, version, entries, log);
  }
};

struct FakeGenerator : ScriptGenerator {
  std::shared_ptr<Journal> journal;
  // When set, the step fails with this message; empty means it succeeds. The other fakes use the
  // same switch.
  std::optional<std::string> failure;
  utils::Result<std::string> CreateTransformScript(const models::CustomProfile& profile) const override {
    // Journalled before the failure is looked at, so a failing step still shows as the last one
    // tried.
    journal->add("generate");
    if (failure) return utils::fail(utils::Error(*failure));
    // The device's name is part of the text, so the journal entry of a post proves that the script
    // generated for that device is the one sent.
    return "script for " + profile.DeviceAlias;
  }
};

struct FakeDataSelector : DataSelectorUpdater {
  std::shared_ptr<Journal> journal;
  std::optional<std::string> failure;
  // Every list is kept as it came, so a test can tell an absent list from an empty one.
  mutable std::vector<ByteEntries> seen;
  boost::asio::awaitable<utils::Result<void>> SaveDataSelector(const utils::Context&, std::string_view alias,
                                       const ByteEntries& entries) const override {
    journal->add(fmt::format("data selector {}", alias));
    seen.push_back(entries);
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return utils::Result<void>{};
  }
};

// One failure switch serves delete, info and post. GetScripts neither writes to the journal nor
// fails, so a service call to it would go unnoticed here.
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
    // The app name is the alias with "App" behind it, the same form the service is expected to use
    // when it posts.
    co_return ScriptInfo{std::string(alias), std::string(alias) + "App", 42};
  }
  boost::asio::awaitable<utils::Result<std::vector<ScriptInfo>>> GetScripts(const utils::Context&) const override { co_return utils::Result<std::vector<ScriptInfo>>{}; }
  boost::asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context&, std::string_view alias, std::string_view app,
                                        std::string_view content) const override {
    // The brackets mark where the script's text begins and ends in the entry.
    journal->add(fmt::format("post {} {} [{}]", alias, app, content));
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return utils::Result<void>{};
  }
};

// The members are public because the failure cases set them from outside, through functions that
// take the fixture by reference.
class VynServiceTest : public testing::Test {
 public:
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeConversion> conversion = std::make_shared<FakeConversion>();
  std::shared_ptr<FakeGenerator> generator = std::make_shared<FakeGenerator>();
  std::shared_ptr<FakeDataSelector> dataSelector = std::make_shared<FakeDataSelector>();
  std::shared_ptr<FakeScriptClient> client = std::make_shared<FakeScriptClient>();
  utils::Context ctx = utils::Context::background();

  void SetUp() override {
    // One journal for all four is what makes the order of calls across the collaborators visible.
    conversion->journal = generator->journal = dataSelector->journal = client->journal = journal;
  }
  // Builds a new service on each call around the same fakes. State a service keeps for itself is
  // thus not carried from one call to the next, while the journal and the failures are.
  std::shared_ptr<VynServiceImpl> service() {
    return NewVynService(generator, client, conversion, dataSelector, std::make_shared<utils::BlockingPool>(1));
  }
};

// A byte entry whose own list is absent, for tests that do not care what the layout says.
const ByteEntries kEntries = std::vector<ComplexByteEntry>{{"16", std::nullopt}};

TEST_F(VynServiceTest, SaveOfOtherVersionsPostsTheScriptWithoutDataSelector) {
  // "V1" and "v1 " are here on purpose: only the exact text "v1" brings in the data selector, and
  // the version is passed on as written, neither trimmed nor lowered.
  for (const std::string version : {"v2", "V1", "v1 ", "v3"}) {
    journal->calls.clear();
    ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "pump7", version, kEntries))) << version;
    EXPECT_THAT(journal->calls, ElementsAre("profile pump7 " + version, "generate",
                                            "post pump7 pump7App [script for pump7]"))
        << version;
  }
  // Holds the list of the last round alone, as each conversion overwrites it.
  EXPECT_EQ(conversion->seen, kEntries);
}

TEST_F(VynServiceTest, SaveLogsEachFindingOfTheLayoutAsAWarningAndStillPosts) {
  models::dto::Entry wide;
  wide.DataType = "Float 64";
  wide.TitleKey = "temperature";
  const ByteEntries entries = std::vector<ComplexByteEntry>{{"0-3", std::vector{wide}}};
  // The capture must exist before the save, since it is the save that writes the lines.
  test::LogCapture log(utils::log::Level::Warn);
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "pump7", "v2", entries)));
  const std::string lines = log.take();
  EXPECT_THAT(lines, HasSubstr("| WARN  | layout of device pump7: error unknown-data-type at \"/0/entries/0/dataType\": "
                               "dataType \"Float 64\""));
  EXPECT_THAT(journal->calls, ElementsAre("profile pump7 v2", "generate", "post pump7 pump7App [script for pump7]"));
}

TEST_F(VynServiceTest, CheckReportsTheLayoutWithoutCallingAPeer) {
  models::dto::Entry wide;
  wide.DataType = "Float 64";
  const ByteEntries entries = std::vector<ComplexByteEntry>{{"0-3", std::vector{wide}}};
  // Measured because a save of "v1" pauses for at least a second and a check must not.
  const auto started = std::chrono::steady_clock::now();
  const models::LayoutReport report = service()->CheckLayout(ctx, "pump7", "v1", entries);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // no "v1" pause
  // The script is generated so that it can be checked, but neither the data selector nor a post
  // follows.
  EXPECT_THAT(journal->calls, ElementsAre("profile pump7 v1", "generate"));
  ASSERT_FALSE(report.findings.empty());
  EXPECT_EQ(report.findings[0].code, "unknown-data-type");
  ASSERT_EQ(report.slots.size(), 1u);
  // Bytes 0 to 3 are "Slot1" in "v1"; the same bytes are "Slot 8" in "v2".
  EXPECT_EQ(report.slots[0].Key, "Slot1");
  // A finding of severity error does not keep the script from being rendered; the report carries
  // both.
  EXPECT_TRUE(report.script.has_value());
}

// One request, one conversion: the check, the preview, both saves and the edits read the
// layout once and render it once, the strict save installing the very script it checked.
TEST_F(VynServiceTest, EveryRouteConvertsAndRendersTheLayoutOnce) {
  models::dto::Entry value;
  value.DataType = "Float 32";
  value.TitleKey = "temperature";
  models::dto::Entry wide = value;
  wide.DataType = "Float 64";
  // The two layouts differ in the data type alone: "Float 32" passes a strict save and "Float 64"
  // is refused by it.
  const ByteEntries sound = std::vector<ComplexByteEntry>{{"0-3", std::vector{value}}};
  const ByteEntries mistaken = std::vector<ComplexByteEntry>{{"0-3", std::vector{wide}}};
  // Zero bytes, but 32 of them, as a preview of "v2" fails on any other size.
  const models::PreviewRequest preview{sound, std::vector<std::uint8_t>(32)};
  // A flag added beside the float; the float removed, and the flag of a slot of its own, which
  // takes its byte entry with it.
  const models::EditRequest add{sound, models::ValueToAdd{"boolean", 4, 1, "alarm", "", "", ""}, ""};
  const ByteEntries flagged = std::vector<ComplexByteEntry>{
      {"0-3", std::vector{value}}, {"4-7", std::vector{models::dto::Entry{0, "1", "boolean", "alarm", "", "", ""}}}};
  // Each case names a route, runs it and lists the journal it must leave. The closures use the
  // variables above by reference, so they must run within this test.
  const struct {
    std::string route;
    std::function<void()> run;
    std::vector<std::string> calls;
  } cases[] = {
      {"check", [&] { service()->CheckLayout(ctx, "pump7", "v2", sound); }, {"profile pump7 v2", "generate"}},
      {"preview", [&] { ASSERT_TRUE(service()->PreviewLayout(ctx, "pump7", "v2", preview)); },
       {"profile pump7 v2", "generate"}},
      {"save", [&] { ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "pump7", "v2", mistaken))); },
       {"profile pump7 v2", "generate", "post pump7 pump7App [script for pump7]"}},
      {"strict save", [&] {
         const auto saved = test::run_async(service()->StrictSaveTransformationScript(ctx, "pump7", "v2", sound));
         ASSERT_TRUE(saved);
         // The answer has two layers: the outer one says whether the save could be carried out,
         // the inner one holds a report only if the layout was refused. Empty here means the
         // script was installed.
         EXPECT_FALSE(saved->has_value());
       },
       {"profile pump7 v2", "generate", "post pump7 pump7App [script for pump7]"}},
      {"refused strict save", [&] {
         const auto saved = test::run_async(service()->StrictSaveTransformationScript(ctx, "pump7", "v2", mistaken));
         ASSERT_TRUE(saved);
         // A refusal is not an error: the outer result succeeds and the inner one holds the
         // report, with the script that was checked but not posted.
         ASSERT_TRUE(saved->has_value());
         EXPECT_EQ((*saved)->findings.at(0).code, "unknown-data-type");
         EXPECT_EQ((*saved)->script, "script for pump7");
       },
       {"profile pump7 v2", "generate"}},
      {"edit, add", [&] {
         const models::EditAnswer added = service()->EditLayout(ctx, "pump7", "v2", add);
         EXPECT_FALSE(added.refused);
         // Paths count from 0: the flag became the first entry of the second byte entry, behind
         // the float's.
         EXPECT_EQ(added.path, "/1/entries/0");
       },
       {"profile pump7 v2", "generate"}},
      {"edit, remove", [&] {
         const models::EditAnswer removed =
             service()->EditLayout(ctx, "pump7", "v2", {flagged, std::nullopt, "/1/entries/0"});
         // Removing the sole entry of "4-7" removes that byte entry too, so the layout equals the
         // one without the flag.
         EXPECT_EQ(removed.layout, sound);
       },
       {"profile pump7 v2", "generate"}},
      {"edit, remove in place", [&] {
         const models::EditAnswer removed =
             service()->EditLayout(ctx, "pump7", "v2", {sound, std::nullopt, "/0/entries/0"});
         // The layout had one entry in all. What is left is a list that is present and empty, not
         // an absent one.
         ASSERT_TRUE(removed.layout.has_value());
         EXPECT_TRUE(removed.layout->empty());
       },
       {"profile pump7 v2", "generate"}},
  };
  // Keeps the service's log out of the test's output. An ASSERT inside a case's closure leaves
  // that closure only, so the loop goes on and the capture is always ended below.
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    journal->calls.clear();
    // Both records start anew for each case, as the fakes are shared by all of them.
    conversion->conversions = 0;
    c.run();
    EXPECT_EQ(conversion->conversions, 1) << c.route;
    EXPECT_EQ(journal->calls, c.calls) << c.route;
  }
  testing::internal::GetCapturedStdout();
}

// A save logs one line per finding code, with the first finding of it and their number.
TEST_F(VynServiceTest, SaveLogsOneLinePerFindingCodeWithItsCount) {
  // Three entries with the same mistake give three findings of one code, and so one line.
  std::vector<models::dto::Entry> floats(3);
  for (std::size_t k = 0; k < floats.size(); ++k) {
    floats[k].DataType = "Float 64";
    floats[k].TitleKey = fmt::format("t{}", k);
  }
  // A valid type without a title gives a second code, of severity warning.
  models::dto::Entry untitled;
  untitled.DataType = "Float 32";
  const ByteEntries entries = std::vector<ComplexByteEntry>{{"0-3", floats}, {"4-7", std::vector{untitled}}};
  test::LogCapture log(utils::log::Level::Warn);
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "pump7", "v2", entries)));
  const std::string lines = log.take();
  // Four findings, two codes, two lines. The first line points to entry 0, the first of its three,
  // and carries the count 3.
  EXPECT_EQ(std::ranges::count(lines, '\n'), 2) << lines;
  EXPECT_THAT(lines, HasSubstr("layout of device pump7: error unknown-data-type at \"/0/entries/0/dataType\": "
                               "dataType \"Float 64\""));
  EXPECT_THAT(lines, HasSubstr("(3 with this code)"));
  EXPECT_THAT(lines, HasSubstr("warning missing-title at \"/1/entries/0/titleKey\""));
  EXPECT_THAT(lines, HasSubstr("(1 with this code)"));
}

TEST_F(VynServiceTest, ADoneContextStopsTheCheckThePreviewAndTheEditWithoutAPeerCall) {
  models::dto::Entry wide;
  wide.DataType = "Float 64";
  const ByteEntries entries = std::vector<ComplexByteEntry>{{"0-3", std::vector{wide}}};
  auto [cancelled, cancel] = utils::with_cancel(ctx);
  // Cancelled before the first call, so each route meets a context that is already done.
  cancel();
  // The check and the edits have no way to return an error, so they answer with an empty value;
  // the preview and the save below do, and say why they stopped.
  EXPECT_EQ(service()->CheckLayout(cancelled, "pump7", "v2", entries), models::LayoutReport{});
  const models::EditRequest add{entries, models::ValueToAdd{"boolean", 4, 1, "alarm", "", "", ""}, ""};
  EXPECT_EQ(service()->EditLayout(cancelled, "pump7", "v2", add), models::EditAnswer{});
  const models::EditRequest remove{entries, std::nullopt, "/0/entries/0"};
  EXPECT_EQ(service()->EditLayout(cancelled, "pump7", "v2", remove), models::EditAnswer{});
  const auto preview = service()->PreviewLayout(cancelled, "pump7", "v2", {entries, std::vector<std::uint8_t>(32)});
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), "context canceled");
  const auto saved = test::run_async(service()->StrictSaveTransformationScript(cancelled, "pump7", "v2", entries));
  ASSERT_FALSE(saved);
  // The save stops at its first wait, for the device, before any conversion.
  EXPECT_EQ(saved.error().message(), "could not wait for the device's save: context canceled");
  // Allows conversions but no generation, data selector, post or delete. It also holds for an
  // empty journal, so it does not demand that a conversion took place.
  EXPECT_THAT(journal->calls, testing::Each(testing::StartsWith("profile ")));
}

TEST_F(VynServiceTest, SaveOfV1PausesThenSavesTheDataSelectorThenPosts) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "dev", "v1", kEntries)));
  // A lower bound only: the pause is at least a second, and a slow machine cannot break the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The data selector comes before the post, so the script is not sent if the data selector could
  // not be saved.
  EXPECT_THAT(journal->calls,
              ElementsAre("profile dev v1", "generate", "data selector dev", "post dev devApp [script for dev]"));
  // Called once, with the very list the save was given.
  EXPECT_THAT(dataSelector->seen, ElementsAre(kEntries));
}

TEST_F(VynServiceTest, SaveOfV1HandsAnAbsentListOnAsAbsent) {
  // An absent list is still saved, without an error, and must not turn into an empty one on the
  // way.
  ASSERT_TRUE(test::run_async(service()->SaveTransformationScript(ctx, "dev", "v1", std::nullopt)));
  ASSERT_EQ(dataSelector->seen.size(), 1u);
  EXPECT_FALSE(dataSelector->seen[0].has_value());
}

TEST_F(VynServiceTest, SaveFailuresStopAtTheFailingStepWithTheirMessage) {
  // arrange sets the one failure of the case, and calls lists the steps up to and including the
  // failing one.
  struct Case {
    std::string name;
    std::string version;
    std::function<void(VynServiceTest&)> arrange;
    std::string message;
    std::vector<std::string> calls;
  };
  // Each message is the service's own words for the step, then the collaborator's message. The
  // post fails under "v2", where no data selector step comes before it.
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
    // All three are cleared first, or the failure of an earlier case would stop a later one at the
    // wrong step.
    generator->failure = dataSelector->failure = client->failure = std::nullopt;
    c.arrange(*this);
    testing::internal::CaptureStdout();
    const auto result = test::run_async(service()->SaveTransformationScript(ctx, "d", c.version, kEntries));
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    // The collaborator's error stays reachable as the cause; it is not merely copied into the
    // text.
    ASSERT_NE(result.error().cause(), nullptr) << c.name;
    EXPECT_EQ(journal->calls, c.calls) << c.name;
    EXPECT_THAT(log, HasSubstr("| ERROR |")) << c.name;
    EXPECT_THAT(log, HasSubstr(c.message)) << c.name;
  }
}

TEST_F(VynServiceTest, GetReturnsTheClientsAnswerOrItsErrorUnwrapped) {
  auto info = test::run_async(service()->GetVYNScript(ctx, "dev"));
  ASSERT_TRUE(info);
  // Equal to what the fake client made up, so the service passes the answer on unchanged.
  EXPECT_EQ(*info, (ScriptInfo{"dev", "devApp", 42}));

  client->failure = "Could not get the script info. Status: 404";
  testing::internal::CaptureStdout();
  info = test::run_async(service()->GetVYNScript(ctx, "dev"));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(info);
  // No words of the service's own are put in front, unlike the errors of a save.
  EXPECT_EQ(info.error().message(), "Could not get the script info. Status: 404");
  EXPECT_THAT(log, HasSubstr("Could not get the script info"));
  // The log quotes the client's message, so the caller's error and the log can be matched.
  EXPECT_THAT(log, HasSubstr("\"Could not get the script info. Status: 404\""));
}

TEST_F(VynServiceTest, DeleteOfV1SwitchesFlagsOffFirstWithAnAbsentList) {
  ASSERT_TRUE(test::run_async(service()->DeleteVYNScript(ctx, "dev", "v1")));
  // The data selector is dealt with before the script is deleted. Neither a conversion nor a
  // generation takes place, as a delete needs no layout.
  EXPECT_THAT(journal->calls, ElementsAre("data selector dev", "delete dev"));
  ASSERT_EQ(dataSelector->seen.size(), 1u);
  // The absent list is the signal to switch the flags off; the data selector is called with it and
  // not skipped.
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
  // The script is not deleted when the data selector fails, so the delete can be tried again from
  // the start.
  EXPECT_THAT(journal->calls, ElementsAre("data selector dev"));

  journal->calls.clear();
  // Cleared so that the second half gets past the data selector and fails in the delete itself.
  dataSelector->failure.reset();
  client->failure = "Could not delete the script content. Status: 404";
  testing::internal::CaptureStdout();
  result = test::run_async(service()->DeleteVYNScript(ctx, "dev", "v1"));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  // The client's message comes back as it is, while the data selector's failure above got a prefix
  // from the service.
  EXPECT_EQ(result.error().message(), "Could not delete the script content. Status: 404");
  EXPECT_THAT(log, HasSubstr("Could not delete the script"));
  // Nothing follows the failed delete: the data selector saved just before is not saved a second
  // time to undo it.
  EXPECT_THAT(journal->calls, ElementsAre("data selector dev", "delete dev"));
}

}  // namespace
}  // namespace trelvo::services
