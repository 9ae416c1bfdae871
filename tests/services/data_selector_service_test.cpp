/*
 * Checks how a device's layout entries turn into the status flags posted to a peer, first through
 * the free function updateDataSelector and then through the service. The function takes fetched
 * flags, optional pd values and byte entries, and gives back the new flags with the pd values
 * untouched. The service tests run SaveDataSelector against a fake peer that hands out a record,
 * keeps what is posted and notes the order of the calls. A save fetches first and posts second, so
 * a failed fetch ends it before the post.
 */
#include "services/data_selector_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_async.hpp"

namespace trelvo::services {
namespace {

using models::dto::ComplexByteEntry;
using models::dto::DataSelector;
using models::dto::Entry;
using models::dto::State;
using testing::HasSubstr;

// The keys must match the ids known to updateDataSelector letter for letter. As the cases below
// show, byte 16 bit 0 selects this one, byte 16 bit 1 the Pre-Alarm one and byte 17 bit 2 the Z
// velocity one.
constexpr const char* kMagnitudeMain = "Status Bits Main-Alarm a-RMS Magnitude Status";
constexpr const char* kMagnitudePre = "Status Bits Pre-Alarm a-RMS Magnitude Status";
constexpr const char* kVelocityZMain = "Status Bits Main-Alarm v-RMS Z Status";

// The data type decides whether an entry takes part at all: an empty one builds an entry that
// selects nothing, whatever its bit.
Entry typed(std::string bit, std::string type = "boolean") {
  Entry e;
  e.BitNumber = std::move(bit);
  e.DataType = std::move(type);
  return e;
}

std::vector<State> flags(std::initializer_list<std::pair<const char*, bool>> states) {
  std::vector<State> out;
  for (const auto& [id, enabled] : states) out.push_back({id, enabled});
  return out;
}

struct Case {
  std::string name;
  std::vector<ComplexByteEntry> entries;
  std::vector<State> expected;
};

TEST(UpdateDataSelector, SwitchesOnTheFlagsThatTheEntriesSelect) {
  // The three known flags start off so that a switch shows, and Other starts on so that a reset of
  // unrelated states would show too.
  const std::vector<State> fetched =
      flags({{kMagnitudeMain, false}, {kMagnitudePre, false}, {kVelocityZMain, false}, {"Other", true}});
  const std::vector<Case> cases = {
      {"two booleans at byte 16", {{"16", std::vector{typed("0"), typed("1")}}},
       flags({{kMagnitudeMain, true}, {kMagnitudePre, true}, {kVelocityZMain, false}, {"Other", true}})},
      {"any non-empty data type counts", {{"17", std::vector{typed("2", "UInt8")}}},
       flags({{kMagnitudeMain, false}, {kMagnitudePre, false}, {kVelocityZMain, true}, {"Other", true}})},
      {"an empty data type changes nothing", {{"17", std::vector{typed("2", "")}}}, fetched},
      {"ranges never take part", {{"16-19", std::vector{typed("0"), typed("1")}}}, fetched},
      {"an empty bit number is bit 0", {{"16", std::vector{typed("")}}},
       flags({{kMagnitudeMain, true}, {kMagnitudePre, false}, {kVelocityZMain, false}, {"Other", true}})},
      {"byte 18 bit 0 matches no row", {{"18", std::vector{typed("")}}}, fetched},
      {"byte 19 bit 4 matches no row", {{"19", std::vector{typed("4")}}}, fetched},
      {"a key the peer lacks is skipped", {{"19", std::vector{typed("0")}}, {"16", std::vector{typed("1")}}},
       flags({{kMagnitudeMain, false}, {kMagnitudePre, true}, {kVelocityZMain, false}, {"Other", true}})},
      {"no entries", {{"16", std::nullopt}, {"16", std::vector<Entry>{}}}, fetched},
  };
  const std::vector<State> pd = flags({{"pd", true}});
  for (const Case& c : cases) {
    auto [bools, values] = updateDataSelector(fetched, pd, c.entries);
    EXPECT_EQ(bools, c.expected) << c.name;
    EXPECT_EQ(values, pd) << c.name;
  }
}

TEST(UpdateDataSelector, OnlyTheFirstStateWithTheKeyIsSwitched) {
  // Both states carry the key that byte 16 bit 0 selects: the first turns true, the second stays
  // false. Absent pd values must come back absent, not as an empty list.
  auto [bools, values] = updateDataSelector(flags({{kMagnitudeMain, false}, {kMagnitudeMain, false}}), std::nullopt,
                                            {{"16", std::vector{typed("0")}}});
  EXPECT_EQ(bools, flags({{kMagnitudeMain, true}, {kMagnitudeMain, false}}));
  EXPECT_FALSE(values.has_value());
}

TEST(UpdateDataSelector, AnInvalidBitNumberCountsAsZeroAndIsLoggedPerRowTried) {
  // The log lines go to standard output, so they are counted from a capture. GetCapturedStdout
  // also ends the capture, which is why the second half starts a new one.
  testing::internal::CaptureStdout();
  auto [bools, values] = updateDataSelector(flags({{kMagnitudeMain, false}}), std::nullopt,
                                            {{"16", std::vector{typed("x")}}});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bools, flags({{kMagnitudeMain, true}}));
  // The first row of byte 16 already matches bit 0: one conversion, one line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("Error converting string to number: x"));

  // Byte 18 has four rows, none for bit 0: each one tried converts (and logs) again.
  testing::internal::CaptureStdout();
  std::tie(bools, values) = updateDataSelector(flags({{kMagnitudeMain, false}}), std::nullopt,
                                               {{"18", std::vector{typed("x")}}});
  const std::string rows = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bools, flags({{kMagnitudeMain, false}}));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4) << rows;
}

TEST(UpdateDataSelector, AnUnreadableByteNumberIsConvertedAndLoggedOncePerByteEntry) {
  testing::internal::CaptureStdout();
  // The entry for y holds only empty data types, so its byte number is not converted and y is not
  // logged. The entry for x has three that count, yet x is logged once: the byte is converted per
  // byte entry, not per bit.
  auto [bools, values] = updateDataSelector(
      flags({{kMagnitudeMain, false}}), std::nullopt,
      {{"y", std::vector{typed("0", ""), typed("", "")}}, {"x", std::vector{typed("0"), typed("1"), typed("0")}}});
  const std::string log = testing::internal::GetCapturedStdout();
  // Read as byte 0, which has no status bits: nothing is switched on and no bit is converted.
  EXPECT_EQ(bools, flags({{kMagnitudeMain, false}}));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("Error converting string to number: x"));
}

// The two failure texts choose between an error and success for their call. The methods are const
// in the interface, so the records they keep have to be mutable.
struct FakeClient : DataSelectorPeer {
  std::optional<std::string> getFailure;
  std::optional<std::string> postFailure;
  DataSelector fetched;
  mutable std::vector<DataSelector> posted;
  mutable std::vector<std::string> calls;

  boost::asio::awaitable<utils::Result<DataSelector>> GetDataSelector(const utils::Context&, std::string_view alias) const override {
    calls.push_back(fmt::format("get {}", alias));
    if (getFailure) co_return utils::fail(utils::Error(*getFailure));
    co_return fetched;
  }
  boost::asio::awaitable<utils::Result<void>> PostDataSelector(const utils::Context&, std::string_view alias,
                                       const DataSelector& selector) const override {
    // The call and the selector are noted before the failure is returned, so a refused post still
    // counts as posted.
    calls.push_back(fmt::format("post {}", alias));
    posted.push_back(selector);
    if (postFailure) co_return utils::fail(utils::Error(*postFailure));
    co_return utils::Result<void>{};
  }
};

class SaveDataSelectorTest : public testing::Test {
 protected:
  // Members are initialized in the order they are declared, so client must stand above service.
  // The service works on this same fake, which lets a test change the answers after the service is
  // made.
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<DataSelectorServiceImpl> service = NewDataSelectorService(client);
  utils::Context ctx = utils::Context::background();

  void SetUp() override {
    client->fetched = {flags({{kMagnitudeMain, true}, {kMagnitudePre, false}}), flags({{"pd", true}})};
  }
};

TEST_F(SaveDataSelectorTest, AnAbsentListSwitchesEveryFlagOffAndKeepsTheValues) {
  // No list differs from an empty one: here Main-Alarm goes from true to false, while the pd
  // values travel along unchanged.
  ASSERT_TRUE(test::run_async(service->SaveDataSelector(ctx, "dev", std::nullopt)));
  ASSERT_EQ(client->posted.size(), 1u);
  EXPECT_EQ(client->posted[0].BoolFlags, flags({{kMagnitudeMain, false}, {kMagnitudePre, false}}));
  EXPECT_EQ(client->posted[0].PdValues, flags({{"pd", true}}));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"get dev", "post dev"}));
}

TEST_F(SaveDataSelectorTest, AnEmptyListPostsTheRecordBackAsFetched) {
  client->fetched.PdValues.reset();
  ASSERT_TRUE(test::run_async(service->SaveDataSelector(ctx, "dev", std::vector<ComplexByteEntry>{})));
  ASSERT_EQ(client->posted.size(), 1u);
  EXPECT_EQ(client->posted[0], client->fetched);
}

TEST_F(SaveDataSelectorTest, APresentListOnlySwitchesOn) {
  // Only bit 1 is named, so Pre-Alarm turns on; Main-Alarm stays on although no entry selects it,
  // because a present list does not clear flags.
  ASSERT_TRUE(test::run_async(service->SaveDataSelector(ctx, "dev", std::vector<ComplexByteEntry>{{"16", std::vector{typed("1")}}})));
  EXPECT_EQ(client->posted.at(0).BoolFlags, flags({{kMagnitudeMain, true}, {kMagnitudePre, true}}));
}

TEST_F(SaveDataSelectorTest, FailuresAreWrappedAndAFailedFetchPostsNothing) {
  client->getFailure = "Could not access x to get the data selector. Status: 500";
  auto result = test::run_async(service->SaveDataSelector(ctx, "dev", std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "error obtaining data selector: Could not access x to get the data selector. Status: 500");
  EXPECT_TRUE(client->posted.empty());

  // With the fetch working again, the same call gets as far as the post, and the prefix of the
  // message tells which step failed.
  client->getFailure.reset();
  client->postFailure = "Could not save the data selector. Status: 201, Response: ";
  result = test::run_async(service->SaveDataSelector(ctx, "dev", std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "error posting data selector: Could not save the data selector. Status: 201, Response: ");
  ASSERT_NE(result.error().cause(), nullptr);
}

}  // namespace
}  // namespace trelvo::services
