/*
 * Tests the service that compares what was recorded for devices with what a peer has installed,
 * and that puts layouts back or onto several devices. Three fakes surround it: one gives the
 * recorded devices and histories, one lists the installed scripts, and one takes the saves and
 * measures how many overlap. A restore reads a stored layout, parses it and hands it to the saver;
 * a strict apply has the layout checked before it is saved for its aliases. A test sets the fakes
 * up before a call and looks at them afterwards. CompareDevices is a plain function and is tested
 * without them.
 */
#include "services/devices_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.hpp"

namespace trelvo::services {
namespace {

using models::dto::ByteEntries;
using models::dto::ScriptInfo;
using testing::ElementsAre;
using testing::HasSubstr;

SaveRecord record(std::int64_t index, std::string version, std::string layout, std::int64_t size) {
  return {.index = index, .version = std::move(version), .layout = std::move(layout), .scriptSize = size,
          .savedAtMs = 1'000 * index, .savedBy = "ADMIN"};
}

// Saves and deletes are dropped here, so a call does not change what later calls read; a test
// fills both containers itself.
struct FakeRecords : DeviceRecords {
  std::map<std::string, std::vector<SaveRecord>> histories;  // newest first
  std::vector<RecordedDevice> recorded;
  boost::asio::awaitable<void> RecordSave(SaveEvent) const override { co_return; }
  boost::asio::awaitable<void> RecordDelete(std::string_view, std::string_view) const override { co_return; }
  boost::asio::awaitable<utils::Result<std::vector<RecordedDevice>>> Devices() const override { co_return recorded; }
  boost::asio::awaitable<utils::Result<std::vector<SaveRecord>>> History(std::string_view alias) const override {
    const auto found = histories.find(std::string(alias));
    // An unknown alias gives an empty history and no error, which the service is expected to turn
    // into NoRecord.
    co_return found == histories.end() ? std::vector<SaveRecord>{} : found->second;
  }
};

struct FakePeer : ScriptingPeer {
  // Unset by default, so a test that does not fill it has a failing peer; an empty vector would be
  // a peer with nothing installed.
  std::optional<std::vector<ScriptInfo>> scripts;  // none: the call fails
  boost::asio::awaitable<utils::Result<void>> DeleteScript(const utils::Context&, std::string_view) const override {
    co_return utils::Result<void>{};
  }
  boost::asio::awaitable<utils::Result<ScriptInfo>> GetScriptInfo(const utils::Context&,
                                                                  std::string_view) const override {
    co_return ScriptInfo{};
  }
  boost::asio::awaitable<utils::Result<std::vector<ScriptInfo>>> GetScripts(const utils::Context&) const override {
    if (!scripts) co_return utils::fail(utils::Error("Could not get the script info. Status: 500"));
    co_return *scripts;
  }
  boost::asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context&, std::string_view,
                                                                std::string_view, std::string_view) const override {
    co_return utils::Result<void>{};
  }
};

// Saves take a moment, so that saves of several devices overlap as they would against a peer.
struct FakeSaver : DeviceScriptService {
  // Holds copies, as the arguments come as views that may be gone by the time a test looks at
  // them.
  struct Save {
    std::string alias, version, layout, role;
    ByteEntries entries;
  };
  mutable std::vector<Save> saves;
  // Counts the saves between their start and the end of their wait; mostAtOnce keeps the peak.
  // Both are mutable because the interface makes the save const.
  mutable int running = 0;
  mutable int mostAtOnce = 0;
  std::set<std::string> failing;
  // CheckLayout gives this back for any layout, so the test alone decides whether a layout has
  // errors.
  models::LayoutReport report;

  boost::asio::awaitable<utils::Result<void>> DeleteVYNScript(const utils::Context&, std::string_view,
                                                              std::string_view, const SaveOrigin&) const override {
    co_return utils::Result<void>{};
  }
  boost::asio::awaitable<utils::Result<ScriptInfo>> GetVYNScript(const utils::Context&,
                                                                 std::string_view) const override {
    co_return ScriptInfo{};
  }
  boost::asio::awaitable<utils::Result<void>> SaveTransformationScript(const utils::Context&, std::string_view alias,
                                                                       std::string_view version,
                                                                       const ByteEntries& entries,
                                                                       const SaveOrigin& origin) const override {
    mostAtOnce = std::max(mostAtOnce, ++running);
    // Waiting on a timer suspends the coroutine and lets other saves start meanwhile. Without it,
    // saves sharing one thread would each run to the end at once and mostAtOnce would stay at 1.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
    --running;
    // Noted before the failure is returned, so saves counts attempts, refused ones included. The
    // order is that in which the waits end, which need not be the order of the aliases.
    saves.push_back({std::string(alias), std::string(version), std::string(origin.layout), std::string(origin.role),
                     entries});
    if (failing.contains(std::string(alias))) co_return utils::fail(utils::Error("peer refused"));
    co_return utils::Result<void>{};
  }
  boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>> StrictSaveTransformationScript(
      const utils::Context&, std::string_view, std::string_view, const ByteEntries&,
      const SaveOrigin&) const override {
    // Ends in an error so that a call would be noticed: a strict apply is expected to go through
    // CheckLayout and the plain save instead.
    co_return utils::fail(utils::Error("not here"));
  }
  models::LayoutReport CheckLayout(const utils::Context&, std::string_view, std::string_view,
                                   const ByteEntries&) const override {
    return report;
  }
  utils::Result<models::PreviewReport> PreviewLayout(const utils::Context&, std::string_view, std::string_view,
                                                     const models::PreviewRequest&) const override {
    return utils::fail(utils::Error("not here"));
  }
  models::EditAnswer EditLayout(const utils::Context&, std::string_view, std::string_view,
                                const models::EditRequest&) const override {
    return {};
  }
};

class DevicesServiceTest : public testing::Test {
 public:
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  std::shared_ptr<FakeSaver> saver = std::make_shared<FakeSaver>();
  utils::Context ctx = utils::Context::background();

  // Makes a new service on the same fakes with each call. In service()->List(ctx) the temporary
  // pointer keeps it alive to the end of the statement, by which time run_async has finished.
  std::shared_ptr<DevicesServiceImpl> service() {
    return NewDevicesService(records, peer, saver, std::make_shared<utils::BlockingPool>(1));
  }
};

LatestSave latest(std::string version, std::int64_t size) {
  return {.index = 1, .version = std::move(version), .scriptSize = size, .savedAtMs = 1'000, .savedBy = "ADMIN"};
}

RecordedDevice saved(std::string alias, std::int64_t size) {
  return {.alias = std::move(alias), .latest = latest("v2", size)};
}

TEST(CompareDevices, GivesEachAliasOfEitherSideItsState) {
  // After a recorded delete nothing is expected on the peer. This device is not installed and so
  // is Deleted; e-back is installed and counts as Drifted, although its size 10 equals that of its
  // last save. For both the expected size is absent.
  RecordedDevice deleted{.alias = "d-deleted", .latest = latest("v1", 10), .deletedAtMs = 5};
  RecordedDevice deletedButBack{.alias = "e-back", .latest = latest("v2", 10), .deletedAtMs = 5};
  // Has the mark but no recorded save, so there is no size to compare with and the installed
  // script counts as Unmanaged.
  RecordedDevice onlyFailed{.alias = "f-failed-only", .unrecorded = true};
  RecordedDevice unrecordedSave = saved("g-unrecorded", 10);
  unrecordedSave.unrecorded = true;
  const std::vector<RecordedDevice> recorded = {saved("a-sync", 10), saved("b-drift", 10), saved("c-missing", 10),
                                                deleted, deletedButBack, onlyFailed, unrecordedSave};
  // In no order, one alias twice, and one the records do not know of between the others.
  const std::vector<ScriptInfo> installed = {{"g-unrecorded", "g-unrecordedApp", 12}, {"b-drift", "b-driftApp", 11},
                                             {"a-sync", "a-syncApp", 10},           {"ab-other", "ab-otherApp", 3},
                                             {"e-back", "e-backApp", 10},           {"ab-other", "ab-otherApp", 4},
                                             {"f-failed-only", "x", 9},             {"z-other", "z-otherApp", 1}};
  // The result is ordered by alias, with the hyphen before b: a-sync, ab-other, b-drift. Of
  // ab-other, listed with sizes 3 and 4, the first counts. f-failed-only is matched by its alias
  // alone, as its second field is just x.
  const auto devices = CompareDevices(recorded, installed);

  const struct {
    std::string alias;
    DeviceState state;
    std::optional<std::int64_t> installed, expected;
    bool unrecorded;
  } expected[] = {
      {"a-sync", DeviceState::InSync, 10, 10, false},
      {"ab-other", DeviceState::Unmanaged, 3, std::nullopt, false},
      {"b-drift", DeviceState::Drifted, 11, 10, false},
      {"c-missing", DeviceState::Missing, std::nullopt, 10, false},
      {"d-deleted", DeviceState::Deleted, std::nullopt, std::nullopt, false},
      {"e-back", DeviceState::Drifted, 10, std::nullopt, false},
      {"f-failed-only", DeviceState::Unmanaged, 9, std::nullopt, true},
      {"g-unrecorded", DeviceState::Drifted, 12, 10, true},
      {"z-other", DeviceState::Unmanaged, 1, std::nullopt, false},
  };
  // Must be fatal, since the loop reads expected with the index of devices.
  ASSERT_EQ(devices.size(), std::size(expected));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(expected[i].alias);
    EXPECT_EQ(devices[i].alias, expected[i].alias);
    EXPECT_EQ(devices[i].state, expected[i].state);
    EXPECT_EQ(devices[i].installedSize, expected[i].installed);
    EXPECT_EQ(devices[i].expectedSize, expected[i].expected);
    EXPECT_EQ(devices[i].unrecorded, expected[i].unrecorded);
  }
  EXPECT_EQ(devices[4].version, "v1");  // a deleted device still tells what it was
}

TEST_F(DevicesServiceTest, ListsTheRecordedSideWithThePeersErrorWhenThePeerFails) {
  // The peer's scripts stay unset, so the call for them fails, yet the listing succeeds. Device a
  // keeps its expected size 10 but gets no state, since that needs both sides; only-failed is left
  // out, having neither a save nor a known script.
  records->recorded = {saved("a", 10), {.alias = "only-failed", .unrecorded = true}};
  const auto listing = test::run_async(service()->List(ctx));
  ASSERT_TRUE(listing);
  ASSERT_TRUE(listing->peerError);
  EXPECT_EQ(listing->peerError->message(), "Could not get the script info. Status: 500");
  ASSERT_EQ(listing->devices.size(), 1u);
  EXPECT_EQ(listing->devices[0].alias, "a");
  EXPECT_FALSE(listing->devices[0].state);
  EXPECT_EQ(listing->devices[0].expectedSize, 10);
}

TEST_F(DevicesServiceTest, RestoresTheNewestRecordOrTheOneAskedForThroughTheSave) {
  const std::string newest = R"([{"byteNumber":"3","entries":null}])";
  // Record 3 is taken when no index is given, record 2 when it is asked for. Version and layout
  // come from the record but the role from the caller: the first save shows EXPERT although the
  // records say ADMIN.
  records->histories["pump"] = {record(3, "v2", newest, 30), record(2, "v1", "null", 20), record(1, "v2", "[]", 10)};
  ASSERT_TRUE(test::run_async(service()->Restore(ctx, "pump", std::nullopt, "EXPERT")));
  ASSERT_TRUE(test::run_async(service()->Restore(ctx, "pump", 2, "ADMIN")));
  ASSERT_EQ(saver->saves.size(), 2u);
  EXPECT_EQ(saver->saves[0].version, "v2");
  EXPECT_EQ(saver->saves[0].layout, newest);
  ASSERT_TRUE(saver->saves[0].entries);
  EXPECT_EQ(saver->saves[0].entries->at(0).ByteNumber, "3");
  EXPECT_EQ(saver->saves[0].role, "EXPERT");
  EXPECT_EQ(saver->saves[1].version, "v1");
  EXPECT_EQ(saver->saves[1].layout, "null");
  EXPECT_EQ(saver->saves[1].entries, std::nullopt);  // null stays absent: every flag off, as the first save did

  // A refusal names the index when one was given, and it saves nothing: the count below stays at
  // 2.
  const struct {
    std::string alias;
    std::optional<std::int64_t> index;
    std::string message;
  } refused[] = {{"pump", 7, "device pump has no record 7"}, {"nobody", std::nullopt, "device nobody has no record"}};
  for (const auto& c : refused) {
    const auto restored = test::run_async(service()->Restore(ctx, c.alias, c.index, "ADMIN"));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind, DevicesFailure::Kind::NoRecord);
    EXPECT_EQ(restored.error().error.message(), c.message);
  }
  EXPECT_EQ(saver->saves.size(), 2u);
}

TEST_F(DevicesServiceTest, RestoresEveryMissingDeviceAndTellsEachOutcome) {
  // Device b is installed with its recorded size and is left alone; a and c are missing. The save
  // of c is refused, yet the call as a whole succeeds and the failure is told in c's own outcome.
  records->recorded = {saved("a", 10), saved("b", 10), saved("c", 10)};
  records->histories["a"] = {record(1, "v2", R"([{"byteNumber":"1","entries":null}])", 10)};
  records->histories["c"] = {record(1, "v2", "[]", 10)};
  peer->scripts = std::vector<ScriptInfo>{{"b", "bApp", 10}};
  saver->failing = {"c"};

  const auto outcomes = test::run_async(service()->RestoreMissing(ctx, "ADMIN"));
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[0].alias, "a");
  EXPECT_FALSE((*outcomes)[0].failure);
  EXPECT_EQ((*outcomes)[1].alias, "c");
  ASSERT_TRUE((*outcomes)[1].failure);
  EXPECT_THAT((*outcomes)[1].failure->error.message(), HasSubstr("peer refused"));

  // Without the peer's list nothing can be called missing, so here the whole call fails, unlike
  // List, which still shows the recorded side.
  peer->scripts.reset();
  const auto failed = test::run_async(service()->RestoreMissing(ctx, "ADMIN"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DevicesFailure::Kind::PeerFailed);
}

TEST_F(DevicesServiceTest, AppliesOneLayoutToEveryAliasAtMostFourAtATime) {
  // Eight aliases with a given twice make seven saves. Strict does not hold them back, as the
  // fake's report has no findings.
  const ApplyRequest request{.version = "v2",
                             .layout = R"([{"byteNumber":"0","entries":null}])",
                             .aliases = {"a", "b", "c", "d", "e", "f", "g", "a"},
                             .strict = true};
  saver->failing = {"c"};
  const auto outcomes = test::run_async(service()->Apply(ctx, request, "EXPERT"));
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 7u);  // the second "a" is the same device
  for (const DeviceOutcome& outcome : *outcomes) EXPECT_EQ(outcome.failure.has_value(), outcome.alias == "c");
  EXPECT_EQ(saver->saves.size(), 7u);
  // The exact number checks two things: more than four would break the limit, and fewer would mean
  // that the saves overlap less than they may. Seven devices are enough to reach it.
  EXPECT_EQ(saver->mostAtOnce, 4);
  for (const auto& save : saver->saves) {
    EXPECT_EQ(save.layout, request.layout);
    EXPECT_EQ(save.role, "EXPERT");
    ASSERT_TRUE(save.entries);
    EXPECT_EQ(save.entries->at(0).ByteNumber, "0");
  }
}

TEST_F(DevicesServiceTest, AStrictApplyWithErrorsInstallsNothing) {
  // The findings are set by hand and do not come from the layout, which is just an empty list. The
  // error is what refuses the apply; the report comes back whole, with the warning too, hence 2
  // findings.
  saver->report.findings = {{"/0/byteNumber", "bad-byte-number", "error", "no byte"},
                            {"/1", "overlap", "warning", "twice"}};
  ApplyRequest request{.version = "v2", .layout = "[]", .aliases = {"a", "b"}, .strict = true};
  const auto refused = test::run_async(service()->Apply(ctx, request, "ADMIN"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DevicesFailure::Kind::Refused);
  ASSERT_TRUE(refused.error().report);
  EXPECT_EQ(refused.error().report->findings.size(), 2u);
  EXPECT_TRUE(saver->saves.empty());

  request.strict = false;  // the same layout, installed as a plain save would
  EXPECT_TRUE(test::run_async(service()->Apply(ctx, request, "ADMIN")));
  EXPECT_EQ(saver->saves.size(), 2u);

  // Strict is off by now, but an unclosed brace is not valid JSON and cannot become entries, so it
  // is still refused as a BadRequest.
  request.layout = "{";
  const auto unreadable = test::run_async(service()->Apply(ctx, request, "ADMIN"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, DevicesFailure::Kind::BadRequest);
}

}  // namespace
}  // namespace trelvo::services
