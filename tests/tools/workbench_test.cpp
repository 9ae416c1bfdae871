// The simulator's side of the layout workbench: the items made of raw bytes and back, and
// the routes the page calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "tolq-sim/embedded.hpp"
#include "tolq-sim/simulator.hpp"
#include "tolq-sim/workbench.hpp"
#include "services/process_data.hpp"
#include "utils/hex.hpp"

namespace trelvo::tolqsim {
namespace {

namespace json = boost::json;
using testing::HasSubstr;

std::string_view example(std::string_view name) {
  for (const EmbeddedFile& file : example_files()) {
    if (file.name == name) return file.content;
  }
  ADD_FAILURE() << "no embedded example file " << name;
  return "null";
}

models::dto::ByteEntries layout(std::string_view text) {
  auto entries = models::dto::read_byte_entries(text);
  EXPECT_TRUE(entries.has_value()) << text;
  return entries.value_or(std::nullopt);
}

Items sample_items(std::string_view text) {
  const json::value sample = json::parse(text);
  Items items;
  for (const auto& [key, value] : sample.as_object()) items.emplace_back(std::string(key), value.as_int64());
  return items;
}

TEST(ItemsFromBytes, TheExampleSamplesGoThereAndBackUnchanged) {
  for (const auto& [name, version] : {std::pair{"v2-vibration", "v2"}, std::pair{"v1-status", "v1"}}) {
    SCOPED_TRACE(name);
    const Items sample = sample_items(example(fmt::format("{}.process-data.json", name)));
    const auto raw = bytes_from_items(version, sample);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    const auto report = services::RenderAndCheck("pump7", version, layout(example(fmt::format("{}.json", name))));
    const auto items = services::itemsFromBytes(version, report.slots, *raw);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    EXPECT_EQ(*items, sample);
  }
  // The README's words for the v2 sample, byte by byte.
  const auto v2 = bytes_from_items("v2", sample_items(example("v2-vibration.process-data.json")));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(utils::write_hex_bytes(*v2), "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00");
}

TEST(ItemsFromBytes, FloatSlotsAreSignedTheOthersUnsignedAndShortDataIsRefused) {
  const auto slots = services::RenderAndCheck("pump7", "v2", layout(R"([
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]},
      {"byteNumber":"4","entries":[{"dataType":"UInt8","titleKey":"A"}]},
      {"byteNumber":"5","entries":[{"dataType":"UInt8","titleKey":"B"}]},
      {"byteNumber":"6","entries":[{"dataType":"UInt8","titleKey":"C"}]},
      {"byteNumber":"7","entries":[{"dataType":"Int8","titleKey":"S"}]}])")).slots;
  const std::vector<std::uint8_t> ones(8, 0xFF);
  EXPECT_EQ(services::itemsFromBytes("v2", slots, ones), (Items{{"Slot 8", -1}, {"Slot 7", 4294967295}}));

  const auto short_data = services::itemsFromBytes("v2", slots, std::vector<std::uint8_t>(6, 0));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().message(), "the process data holds 6 bytes; item \"Slot 7\" needs bytes 4 to 7");

  // Two slots of one key give one item.
  const auto twice = services::RenderAndCheck("pump7", "v1", layout(R"([
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]},
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"G"}]}])")).slots;
  EXPECT_EQ(services::itemsFromBytes("v1", twice, std::vector<std::uint8_t>{0, 0, 0, 7}), (Items{{"Slot1", 7}}));

  EXPECT_FALSE(bytes_from_items("v2", {{"Slot1", 0}}).has_value());
  EXPECT_FALSE(bytes_from_items("v1", {{"Status Bits Humidity Upper Alarm Status", 2}}).has_value());
  EXPECT_FALSE(bytes_from_items("v2", {{"Slot 8", std::int64_t{1} << 32}}).has_value());
}

struct Answer {
  int status;
  std::string body;
  std::string content_type;
  std::string csp;
};

class WorkbenchRoutesTest : public testing::Test {
 protected:
  Simulator sim;

  Answer call(std::string method, std::string target, std::string body = {}, std::string role = "ADMIN") {
    utils::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    if (!role.empty()) r.headers.set("X-ROLE", role);
    utils::ResponseWriter w;
    sim.serve(w, r);
    return {w.status(), w.body(), std::string(w.header().get("Content-Type")),
            std::string(w.header().get("Content-Security-Policy"))};
  }
};

TEST_F(WorkbenchRoutesTest, CheckAnswersWhatTheServicesCheckAnswers) {
  for (const auto& [file, version] : {std::pair{"v2-vibration.json", "v2"}, std::pair{"v1-status.json", "v1"},
                                      std::pair{"v2-vibration.json", "v1"}}) {
    SCOPED_TRACE(fmt::format("{} as {}", file, version));
    const Answer a = call("POST", fmt::format("/sim/v1/pump%207/{}/check", version), std::string(example(file)));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body,
              models::dto::write_layout_report(services::RenderAndCheck("pump 7", version, layout(example(file)))));
  }
  const Answer bad = call("POST", "/sim/v1/pump7/v2/check", R"([{"byteNumber":3}])");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("the layout does not read"));
}

TEST_F(WorkbenchRoutesTest, BitMapPlacesEachValueWithItsPath) {
  const Answer a = call("POST", "/sim/v1/versions/v1/bit-map",
                        R"([{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1","dataType":"boolean",
                            "titleKey":"Pre <a>","unit":""}]}])");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), json::parse(R"({"bytes":20,"slots":[{"key":"Status Bits Pre-Alarm a-RMS Magnitude Status",
      "type":"flag","place":{"firstByte":16,"bit":1},"values":[{"path":"/0/entries/0","name":"Pre <a>","unit":"",
      "delivered":true,"cells":[[16,1]]}]}]})"));
  EXPECT_EQ(call("POST", "/sim/v1/versions/v2/bit-map", "[").status, 400);
}

TEST_F(WorkbenchRoutesTest, DecodeRunsTheInstalledScriptOnTheItemsOfTheBytes) {
  const std::string layout_text(example("v2-vibration.json"));
  const std::string body = fmt::format(R"({{"layout":{},"bytes":"40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00"}})",
                                       layout_text);
  EXPECT_EQ(call("POST", "/sim/v1/pump7/v2/decode", body).status, 404);  // nothing installed yet

  const auto script = services::RenderAndCheck("pump7", "v2", layout(layout_text)).script;
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(call("POST", "/internal/tolq/v2/scripting/pump7/content/pump7App", *script).status, 204);
  const Answer a = call("POST", "/sim/v1/pump7/v2/decode", body);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::object answer = json::parse(a.body).as_object();
  EXPECT_EQ(answer.at("items"), json::parse(example("v2-vibration.process-data.json")));
  const json::object expected = json::parse(example("v2-vibration.expected.json")).as_object();
  EXPECT_EQ(answer.at("results"), expected.at("results"));
  EXPECT_EQ(answer.at("units"), expected.at("units"));
  // Each delivered value beside its bits, printed as Lua prints it.
  const json::array& values = answer.at("values").as_array();
  ASSERT_EQ(values.size(), expected.at("results").as_object().size());
  EXPECT_EQ(values[0].at("path"), "/0/entries/0");
  EXPECT_EQ(values[0].at("value"), "2.5");
  EXPECT_EQ(values[0].at("unit"), "mm/s");
  EXPECT_EQ(values[0].at("cells").as_array().size(), 32u);
  EXPECT_EQ(values[5].at("name"), "v-RMS Main-Alarm");
  EXPECT_EQ(values[5].at("value"), "false");
  EXPECT_EQ(values[5].at("cells"), json::parse("[[12,0]]"));

  const struct {
    std::string body;
    int status;
    std::string_view says;
  } failures[] = {
      {R"({"layout":[],"bytes":"zz"})", 400, "the bytes do not read: 'z' at offset 0 is not a hex digit"},
      {R"({"layout":{},"bytes":""})", 400, "the layout does not read"},
      {R"({"bytes":""})", 400, "\"layout\" (byte entries) and \"bytes\" (hex text)"},
      {fmt::format(R"({{"layout":{},"bytes":"00 00"}})", layout_text), 400, "item \"Slot 8\" needs bytes 0 to 3"},
  };
  for (const auto& f : failures) {
    const Answer failed = call("POST", "/sim/v1/pump7/v2/decode", f.body);
    EXPECT_EQ(failed.status, f.status) << f.body;
    EXPECT_THAT(models::dto::read_json_string(failed.body).value_or(""), HasSubstr(f.says));
  }
  // A script that fails on the items is the script's failure.
  ASSERT_EQ(call("POST", "/internal/tolq/v2/scripting/pump7/content/pump7App",
                 "function transform(s, items) error('no') end").status, 204);
  EXPECT_EQ(call("POST", "/sim/v1/pump7/v2/decode", body).status, 422);
}

TEST_F(WorkbenchRoutesTest, ExamplesComeWithTheirVersionLayoutAndSampleBytes) {
  const Answer a = call("GET", "/sim/v1/examples");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::array examples = json::parse(a.body).as_array();
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].at("name"), "v1-status");
  EXPECT_EQ(examples[0].at("version"), "v1");
  EXPECT_EQ(examples[0].at("sample"), "00 00 00 00 05 C8 00 07 2D 26 03 00 00 00 00 00 02 02");
  EXPECT_EQ(examples[1].at("name"), "v2-vibration");
  EXPECT_EQ(examples[1].at("version"), "v2");
  EXPECT_EQ(std::string_view(examples[1].at("layout").as_string()), example("v2-vibration.json"));
}

TEST_F(WorkbenchRoutesTest, ThePageAndItsAssetsWantNoRoleAndReachNoOtherOrigin) {
  const struct {
    std::string target;
    std::string_view type;
  } files[] = {
      {"/", "text/html; charset=utf-8"},
      {"/workbench/workbench.js", "text/javascript; charset=utf-8"},
      {"/workbench/workbench.css", "text/css; charset=utf-8"},
  };
  for (const auto& f : files) {
    const Answer a = call("GET", f.target, {}, "");
    EXPECT_EQ(a.status, 200) << f.target;
    EXPECT_EQ(a.content_type, f.type) << f.target;
    EXPECT_THAT(a.csp, HasSubstr("default-src 'self'")) << f.target;
    EXPECT_FALSE(a.body.empty()) << f.target;
  }
  EXPECT_THAT(call("GET", "/", {}, "").body, HasSubstr("/workbench/workbench.js"));
  EXPECT_EQ(call("GET", "/workbench/nothing.js", {}, "").status, 404);
  EXPECT_EQ(call("GET", "/workbench/", {}, "").status, 403);
  // Only reading the page goes without the role.
  EXPECT_EQ(call("POST", "/", "[]", "").status, 403);
}

}  // namespace
}  // namespace trelvo::tolqsim
