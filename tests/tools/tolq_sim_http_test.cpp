// The simulator as trelvo meets it: a real server on loopback, spoken to over HTTP.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "models/profile.hpp"
#include "services/lua_script_generator_service.hpp"
#include "support/http_client.hpp"
#include "tolq-sim/run.hpp"

namespace trelvo::tolqsim {
namespace {

using testing::HasSubstr;

// Default headers of call(). A list passed instead replaces them whole, so it must repeat the role
// if the request is to get past the check.
const test::HeaderList kAdmin = {{"X-ROLE", "ADMIN"}};

class SimHttpTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice to the system; call() asks sim_ for the port it got. The memory
    // limit is 8 * 1048576 = 8388608 bytes.
    auto started = SimServer::start("127.0.0.1:0", Limits{.instructions = 2'000'000, .memory_bytes = 8u << 20});
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty sim_.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sim_ = std::move(*started);
  }

  test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                          const test::HeaderList& headers = kAdmin) {
    auto answer = test::http_request(sim_->port(), method, target, headers, body);
    // A request that gets no answer is recorded here and turned into a default response, so the
    // caller's own checks can go on without a value to unwrap.
    EXPECT_TRUE(answer.has_value()) << method << " " << target << ": " << answer.error().message();
    return answer.value_or(test::HttpResponse{});
  }

  // A failure's body: one JSON string, the text trelvo quotes after "Response: ".
  static std::string explanation(const test::HttpResponse& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto text = models::dto::read_json_string(r.body);
    EXPECT_TRUE(text.has_value()) << "not a JSON string: " << r.body;
    return text.value_or("");
  }

  std::unique_ptr<SimServer> sim_;
};

TEST_F(SimHttpTest, RequestsWithoutTheAdminRoleAreRefusedAndChangeNothing) {
  const std::string script = "function transform(s, items) return {} end";
  // No role, another role and the right one in lower case: the comparison is exact.
  for (const test::HeaderList& headers : {test::HeaderList{}, test::HeaderList{{"X-ROLE", "EXPERT"}},
                                          test::HeaderList{{"X-ROLE", "admin"}}}) {
    const auto posted = call("POST", "/internal/tolq/v2/scripting/pump7/content/pump7App", script, headers);
    EXPECT_EQ(posted.status, 403);
    EXPECT_THAT(explanation(posted), HasSubstr("X-ROLE: ADMIN"));
    EXPECT_EQ(call("GET", "/tolq/v1/dataselector/pump7", {}, headers).status, 403);
  }
  // Sent with the default ADMIN headers: 404 and an empty list show that none of the three refused
  // posts installed its script.
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump7").status, 404);
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting").body, "[]");
}

TEST_F(SimHttpTest, MissingScriptsAndRoutesAre404) {
  // The first three name routes that exist, for a device without a script; the last two match no
  // route. Both kinds answer 404 with an explanation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/internal/tolq/v2/scripting/pump7"},
      {"DELETE", "/internal/tolq/v2/scripting/pump7"},
      {"POST", "/sim/v1/pump7/process-data"},
      {"GET", "/internal/tolq/v3/scripting/pump7"},
      {"GET", "/sim"},
  };
  for (const auto& [method, target] : cases) {
    // An empty object is valid process data, so the POST fails for want of a script and not for
    // its body.
    const auto r = call(method, target, "{}");
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_FALSE(explanation(r).empty()) << method << " " << target;
  }
}

TEST_F(SimHttpTest, NoPageIsServedWithoutTheRole) {
  // The layout workbench is trelvo's: here a browser gets the role check's answer.
  for (const std::string target : {"/", "/workbench/workbench.js"}) {
    // The role check comes before routing: with ADMIN these paths would be 404.
    const auto page = call("GET", target, {}, {});
    EXPECT_EQ(page.status, 403) << target;
    EXPECT_THAT(explanation(page), HasSubstr("X-ROLE: ADMIN")) << target;
  }
}

TEST_F(SimHttpTest, AScriptThatDoesNotCompileIsRefusedWithTheLuaError) {
  const auto r = call("POST", "/internal/tolq/v2/scripting/pump7/content/pump7App",
                      "function transform(sourceInfo, items)\n  results = {\nend\n");
  EXPECT_EQ(r.status, 400);
  // The chunk is named after the application; the line and Lua's own words follow.
  EXPECT_THAT(explanation(r), HasSubstr("pump7App:3: unexpected symbol near 'end'"));
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump7").status, 404);
}

TEST_F(SimHttpTest, ARunawayScriptFailsAloneAndTheServerGoesOn) {
  // The loop stands at the top level, which runs during the install, so the post itself is refused
  // with 400 and transform is never called.
  const auto r = call("POST", "/internal/tolq/v2/scripting/pump7/content/pump7App",
                      "while true do end\nfunction transform() return {} end");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(explanation(r), HasSubstr("instruction budget"));
  EXPECT_EQ(call("GET", "/tolq/v1/dataselector/pump7").status, 200);
}

// A "v2" profile of one float slot and one flag slot, as the conversion builds it.
models::CustomProfile vibrationProfile() {
  models::CustomProfile profile{"pump7", "v2", {}};
  profile.Slots.push_back({"Slot 8", "float", {{"Temperature", "FLOAT32", 0, 0, 32, "°C", ""}}});
  // The bit number counts across the bytes: bit 7 of byte 3 is 3 * 8 + 7 = 31. Byte 0 is the slot
  // value's most significant byte, so 0x01000000 raises Alarm and 0x80 raises Warning. Neither the
  // empty unit nor "-" reaches the units of the preview.
  profile.Slots.push_back({"Slot 7", "flag",
                           {{"Alarm", "BOOLEAN", 0, 0, 1, "", ""},  // bit 0 of byte 0
                            {"Warning", "BOOLEAN", 3, 31, 1, "-", ""}}});  // bit 7 of byte 3
  return profile;
}

TEST_F(SimHttpTest, PreviewRunsAGeneratedScriptAndKeepsItsGlobalsBetweenCalls) {
  const auto script = services::LuaScriptGeneratorImpl().CreateTransformScript(vibrationProfile());
  ASSERT_TRUE(script.has_value()) << script.error().message();

  const auto installed = call("POST", "/internal/tolq/v2/scripting/pump7/content/pump7App", *script,
                              {{"X-ROLE", "ADMIN"}, {"Content-Type", "text/plain"}});
  ASSERT_EQ(installed.status, 204) << installed.body << "\n" << *script;
  const auto info = call("GET", "/internal/tolq/v2/scripting/pump7");
  EXPECT_EQ(info.status, 200);
  const auto decoded = models::dto::read_script_info(info.body);
  ASSERT_TRUE(decoded.has_value()) << info.body;
  EXPECT_EQ(decoded->DeviceAlias, "pump7");
  EXPECT_EQ(decoded->AppName, "pump7App");
  EXPECT_EQ(decoded->ScriptSize, static_cast<std::int64_t>(script->size()));

  struct Round {
    std::string items;
    std::string expected;
  };
  // The order matters: the script's globals carry over, so the units appear in the first round and
  // are null from then on. The negative number is the same 32 bits read as signed: 3214934016 -
  // 4294967296 = -1080033280.
  const std::vector<Round> rounds = {
      // 1.5f is 0x3FC00000; 0x01000000 sets bit 0 of byte 0. Units come with the first call only.
      {R"({"Slot 8": 1069547520, "Slot 7": 16777216})",
       R"({"results":{"Alarm":true,"Temperature":1.5,"Warning":false},"units":{"Temperature":"°C"}})"},
      // -1.25f is 0xBFA00000, handed over as a signed 32-bit value; 0x80 sets bit 7 of byte 3.
      {R"({"Slot 8": -1080033280, "Slot 7": 128})",
       R"({"results":{"Alarm":false,"Temperature":-1.25,"Warning":true},"units":null})"},
      {R"({"Slot 8": 0, "Slot 7": 0})",
       R"({"results":{"Alarm":false,"Temperature":0.0,"Warning":false},"units":null})"},
  };
  for (const Round& round : rounds) {
    const auto r = call("POST", "/sim/v1/pump7/process-data", round.items);
    EXPECT_EQ(r.status, 200) << round.items << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Compared as text, so key order and the ".0" of a whole float count too.
    EXPECT_EQ(r.body, round.expected) << round.items;
  }

  EXPECT_EQ(call("DELETE", "/internal/tolq/v2/scripting/pump7").status, 204);
  EXPECT_EQ(call("POST", "/sim/v1/pump7/process-data", rounds[0].items).status, 404);
}

TEST_F(SimHttpTest, DataSelectorStartsWithTrelvosStatusFlagsOff) {
  const auto r = call("GET", "/tolq/v1/dataselector/pump7");
  EXPECT_EQ(r.status, 200);
  const auto selector = models::dto::read_data_selector(r.body);
  ASSERT_TRUE(selector.has_value() && selector->BoolFlags.has_value()) << r.body;
  ASSERT_EQ(selector->BoolFlags->size(), 26u);
  // Pins the flag's place in the list as well as its name.
  EXPECT_EQ(selector->BoolFlags->at(16).ID, "Status Bits Vibration Severity Zone D");
  for (const auto& flag : *selector->BoolFlags) EXPECT_FALSE(flag.Enabled) << flag.ID;
}

}  // namespace
}  // namespace trelvo::tolqsim
