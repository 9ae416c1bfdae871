// A layout's script run in the script engine on process data given by hand.
#include "services/preview.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

using testing::HasSubstr;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened gives an empty
  // string, which then fails in the caller's parse.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

models::dto::ByteEntries layout(std::string_view text) {
  auto entries = models::dto::read_byte_entries(text);
  EXPECT_TRUE(entries.has_value()) << text;
  // A text that does not read is recorded as a failure and goes on as an absent list. EXPECT is
  // used because ASSERT returns without a value and cannot stand in a function that returns one.
  return entries.value_or(std::nullopt);
}

// One float over bytes 0 to 3, for the tests that vary the version or the data size and not the
// layout.
const std::string kFloat = R"([{"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"t","unit":"°C"}]}])";

TEST(Preview, RefusesProcessDataOfAnotherSizeThanTheDevices) {
  // The sizes lie on both sides of the right one, and 32 for "v1" and 20 for "v2" are each the
  // size of the other version.
  const struct {
    std::string version;
    std::size_t size;
    std::string error;
  } cases[] = {
      {"v1", 19, "the process data of a \"v1\" device is 20 bytes, not 19"},
      {"v1", 32, "the process data of a \"v1\" device is 20 bytes, not 32"},
      {"v2", 20, "the process data of a \"v2\" device is 32 bytes, not 20"},
      {"v2", 33, "the process data of a \"v2\" device is 32 bytes, not 33"},
      {"v2", 0, "the process data of a \"v2\" device is 32 bytes, not 0"},
  };
  for (const auto& c : cases) {
    const auto report = PreviewLayout("pump7", c.version, layout(kFloat), std::vector<std::uint8_t>(c.size, 0));
    ASSERT_FALSE(report.has_value()) << c.version << " " << c.size;
    EXPECT_EQ(report.error().message(), c.error);
  }
}

// "V2" is not "v2": versions are compared with their case. Sizes 0, 20 and 32 all give a report,
// so an unknown version is told as a finding before any size could be refused.
TEST(Preview, AnotherVersionGetsTheFindingsAndNoItemsOrValues) {
  for (const std::size_t size : {0u, 20u, 32u}) {
    const auto report = PreviewLayout("pump7", "V2", layout(kFloat), std::vector<std::uint8_t>(size, 0x41));
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // ASSERT, because the next line reads the first finding.
    ASSERT_FALSE(report->findings.empty());
    EXPECT_EQ(report->findings[0].code, "unknown-version");
    EXPECT_TRUE(report->items.empty());
    EXPECT_TRUE(report->values.empty());
    EXPECT_TRUE(report->units.empty());
  }
}

TEST(Preview, TheV2ExampleGivesItsExpectedValuesAndUnits) {
  // 32 bytes, as "v2" demands: five words of data and twelve zero bytes. process_data_test.cpp
  // gets the same bytes from the example's process data items.
  const auto bytes = utils::read_hex_bytes(
      "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(bytes.has_value());
  const auto report =
      PreviewLayout("pump7", "v2", layout(read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.json")), *bytes);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_THAT(report->findings, testing::IsEmpty());
  // The report is compared in its written JSON form, so the test covers the writer as well as the
  // values.
  const boost::json::value answer = boost::json::parse(models::dto::write_preview_report(*report));
  const boost::json::value expected = boost::json::parse(read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.expected.json"));
  EXPECT_EQ(answer.at("values"), expected.at("results"));
  EXPECT_EQ(answer.at("units"), expected.at("units"));
  EXPECT_EQ(answer.at("items"), boost::json::parse(read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.process-data.json")));
  ASSERT_TRUE(report->script.has_value());
}

TEST(Preview, AScriptThatRaisesIsAnErrorFindingWithTheEnginesMessageAndNoValues) {
  // Two blocks read "Slot 8": the scaler's byte swap leaves a value that the float block's
  // string.pack("i4") refuses once byte 3 has its top bit set.
  const std::string shared = R"([
      {"byteNumber":"0","entries":[{"dataType":"UInt8","titleKey":"a"}]},
      {"byteNumber":"1","entries":[{"dataType":"UInt8","titleKey":"b"}]},
      {"byteNumber":"2","entries":[{"dataType":"UInt8","titleKey":"c"}]},
      {"byteNumber":"3","entries":[{"dataType":"Int8","titleKey":"s"}]},
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"f"}]}])";
  std::vector<std::uint8_t> bytes(32, 0);
  // The item is read with its first byte highest, so 00 00 00 FF is 255. Swapped, it is
  // 0xFF000000, or 4278190080, which is above 2147483647, the largest value "i4" can pack.
  bytes[3] = 0xFF;
  const auto report = PreviewLayout("pump7", "v2", layout(shared), bytes);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_FALSE(report->findings.empty());
  // The script runs after the layout is checked, so its own finding comes last, behind those about
  // the layout.
  const models::Finding& raised = report->findings.back();
  EXPECT_EQ(raised.path, "");
  EXPECT_EQ(raised.code, "script-raised");
  EXPECT_EQ(raised.severity, "error");
  EXPECT_THAT(raised.message, HasSubstr("overflow"));
  EXPECT_TRUE(report->values.empty());
  EXPECT_TRUE(report->units.empty());
  // The items are made from the bytes without the script's help, so they survive its failure. The
  // two blocks that read "Slot 8" give one item.
  EXPECT_EQ(report->items, (std::vector<std::pair<std::string, std::int64_t>>{{"Slot 8", 255}}));
}

TEST(Preview, AScriptThatDoesNotRenderGivesTheFindingsAndNoValues) {
  // The level is raised for this call and set again right after it, before the first ASSERT, which
  // would leave the test on failure and keep the later tests quiet.
  utils::log::set_min_level(6);
  const auto report = PreviewLayout("pump7", "v2", layout(R"([
      {"byteNumber":"0","entries":[{"dataType":""}]},{"byteNumber":"1","entries":[{"dataType":""}]},
      {"byteNumber":"2","entries":[{"dataType":""}]},{"byteNumber":"3","entries":[{"dataType":""}]}])"),
                                    std::vector<std::uint8_t>(32, 0));
  utils::log::set_min_level(1);
  ASSERT_TRUE(report.has_value());
  // A layout that yields no script is still a report and not an error; the absent script is what
  // tells the caller.
  EXPECT_FALSE(report->script.has_value());
  // Searched for anywhere in the list, since other findings may stand beside it.
  EXPECT_TRUE(std::ranges::any_of(report->findings, [](const models::Finding& f) { return f.code == "empty-slot"; }));
  EXPECT_TRUE(report->values.empty());
}

}  // namespace
}  // namespace trelvo::services
