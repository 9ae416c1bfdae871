// The example layouts of examples/ as a user tries them: the trelvo executable installs
// them into tolq-sim, whose preview route runs the installed script on a sample of raw
// process data. The expected values were worked out by hand from the sample's bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/lua_script_generator_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "tolq-sim/run.hpp"
#include "tolq-sim/simulator.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Each example layout is tried end to end over HTTP, with the simulator running in the test
// process and the trelvo executable as a child that was given the simulator's URL. A layout is
// posted to trelvo, which installs it into the simulator; the sample then goes straight to the
// simulator, and its answer is checked against the expected file. The simulator has to start first
// because the child takes its URL as an argument. Both tests finish by deleting the layout through
// trelvo and checking what the simulator is left with.
const test::HeaderList kAdmin = {{"X-ROLE", "ADMIN"}};

// The trelvo executable with a store and a home of its own, pointed at `tolq_url`.
class Service {
 public:
  // Starts the child but does not wait for it, so check ready() before the first request. The
  // directories are made first because the child is handed their paths at once.
  explicit Service(const std::string& tolq_url) : port_(test::free_port()) {
    fs::create_directories(root_.path("store"));
    fs::create_directories(root_.path("home"));
    const std::vector<std::string> args = {"--host",       "127.0.0.1",          "--port",     std::to_string(port_),
                                           "--vyn-path",   root_.path("store/"), "--tolq-url", tolq_url};
    process_ = std::make_unique<test::Process>(TRELVO_BINARY, args,
                                               std::vector<std::string>{"HOME=" + root_.path("home"), "NO_COLOR=1"});
  }

  bool ready() const { return test::wait_for_listener(port_); }
  std::uint16_t port() const { return port_; }

 private:
  // The order of these fields matters: members are destroyed in reverse, so the process object
  // goes before the directory that its store and home lie in.
  test::TempDir root_;
  std::uint16_t port_;
  std::unique_ptr<test::Process> process_;
};

// An HTTP error status is an ordinary response here, and the tests check for 404 that way. Only a
// transport failure is recorded as a test failure; the caller then gets a default response and
// carries on, so a step that later ones build on needs its own ASSERT on the status.
test::HttpResponse call(std::uint16_t port, std::string_view method, std::string_view target,
                        std::string_view body = {}) {
  auto response = test::http_request(port, method, target, kAdmin, body);
  if (!response) ADD_FAILURE() << method << " " << target << ": " << response.error().message();
  return response.value_or(test::HttpResponse{});
}

std::string example_file(const std::string& name) {
  const std::string text = test::read_file(fs::path(TRELVO_EXAMPLES_DIR) / name);
  EXPECT_FALSE(text.empty()) << "missing or empty example file " << name;
  return text;
}

// The error code overload makes malformed text a recorded failure instead of an exception. The
// caller then gets an empty object, which is why the preview answers are checked with contains()
// before at() is used on them.
json::object parse_object(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << what << " is not a JSON object: " << text;
    return {};
  }
  return std::move(value.as_object());
}

// The set sorts the names, so two objects compare equal whatever order their members were written
// in.
std::set<std::string> keys(const json::object& object) {
  std::set<std::string> out;
  for (const auto& member : object) out.emplace(member.key());
  return out;
}

// Same names, and per name the same kind of value: a flag, an integer, or a float that
// agrees to the last few bits (a scaled value is a product computed in floating point).
void expect_results(const json::object& expected, const json::object& actual) {
  // This reports both missing and surplus names, so the loop below can pass over a missing one
  // without hiding it.
  EXPECT_EQ(keys(actual), keys(expected));
  for (const auto& [name, want] : expected) {
    const json::value* got = actual.if_contains(name);
    if (got == nullptr) continue;
    SCOPED_TRACE(std::string(name) + ": want " + json::serialize(want) + ", got " + json::serialize(*got));
    // The expected value picks the comparison, and the kinds must match: an expected 3 is not met
    // by 3.0. A failed ASSERT leaves only this function, so the remaining names go unchecked while
    // the calling test continues.
    if (want.is_bool()) {
      ASSERT_TRUE(got->is_bool());
      EXPECT_EQ(got->as_bool(), want.as_bool());
    } else if (want.is_int64()) {
      ASSERT_TRUE(got->is_int64());
      EXPECT_EQ(got->as_int64(), want.as_int64());
    } else {
      ASSERT_TRUE(want.is_double()) << "the expected file holds an unexpected kind of value";
      ASSERT_TRUE(got->is_double());
      // The tolerance is relative to the expected value: 250.0 allows a difference of 2.5e-10, and
      // 0.0 allows none. The absolute value keeps it from going negative for a negative
      // expectation.
      EXPECT_NEAR(got->as_double(), want.as_double(), 1e-12 * std::abs(want.as_double()));
    }
  }
}

// The script trelvo should have rendered for a layout, to compare sizes with.
std::string rendered_script(const std::string& alias, const std::string& version, std::string_view layout) {
  // Takes the layout through the service classes in this process: text to entries, entries with
  // alias and version to a profile, profile to script. ASSERT macros need a void function, so a
  // failure is recorded with EXPECT and an empty script is returned.
  const auto entries = models::dto::read_byte_entries(layout);
  EXPECT_TRUE(entries.has_value()) << "layout does not read";
  if (!entries) return {};
  const auto profile = services::NewConvertionService()->GetCustomProfile(alias, version, *entries);
  const auto script = services::LuaScriptGeneratorImpl().CreateTransformScript(profile);
  EXPECT_TRUE(script.has_value()) << "layout does not render";
  return script.value_or("");
}

struct Example {
  std::string name;  // examples/<name>.json, .process-data.json, .expected.json
  std::string version;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in its
// messages.
void PrintTo(const Example& example, std::ostream* os) { *os << example.name << " as " << example.version; }

// tolq-sim in this process and trelvo as a child process pointed at it.
class SimAndService : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use both pointers
  // without checking them.
  void SetUp() override {
    auto started = tolqsim::SimServer::start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    sim_ = std::move(*started);
    service_ = std::make_unique<Service>(sim_->url());
    ASSERT_TRUE(service_->ready());
  }

  // Declared before the service so that it is destroyed after it: the child is gone before the
  // simulator it points at.
  std::unique_ptr<tolqsim::SimServer> sim_;
  std::unique_ptr<Service> service_;
};

class SimExamples : public SimAndService, public testing::WithParamInterface<Example> {};

TEST_P(SimExamples, InstallsTheLayoutAndDecodesTheSampleAsWorkedOutByHand) {
  const Example& example = GetParam();
  const std::string alias = "demo-" + example.name;
  const std::string layout = example_file(example.name + ".json");
  const std::string sample = example_file(example.name + ".process-data.json");
  const json::object expected = parse_object(example_file(example.name + ".expected.json"), "expected file");

  const auto saved = call(service_->port(), "POST", "/api/trelvo/v1/" + alias + "/" + example.version, layout);
  ASSERT_EQ(saved.status, 204) << saved.body;

  const auto info = call(service_->port(), "GET", "/api/trelvo/v1/" + alias);
  EXPECT_EQ(info.status, 200);
  const auto script = rendered_script(alias, example.version, layout);
  // The reply gives the script's size, so rendering the same layout here must yield the same
  // number of bytes. For "demo-v1-status" the script is named "demo-v1-statusApp". The newline is
  // added because the reply ends in one and the writer's text does not.
  EXPECT_EQ(info.body, models::dto::write_script_info({alias, alias + "App",
                                                       static_cast<std::int64_t>(script.size())}) + "\n");

  // The first call of a freshly installed script also returns the units; later calls do
  // not, and decode the same data the same way.
  const std::string preview = "/sim/v1/" + alias + "/process-data";
  const auto first = call(sim_->port(), "POST", preview, sample);
  ASSERT_EQ(first.status, 200) << first.body;
  const json::object answer = parse_object(first.body, "first preview answer");
  ASSERT_TRUE(answer.contains("results") && answer.at("results").is_object()) << first.body;
  ASSERT_TRUE(answer.contains("units") && answer.at("units").is_object()) << first.body;
  expect_results(expected.at("results").as_object(), answer.at("results").as_object());
  EXPECT_EQ(answer.at("units"), expected.at("units"));

  const auto second = call(sim_->port(), "POST", preview, sample);
  ASSERT_EQ(second.status, 200) << second.body;
  const json::object again = parse_object(second.body, "second preview answer");
  ASSERT_TRUE(again.contains("results") && again.at("results").is_object()) << second.body;
  expect_results(expected.at("results").as_object(), again.at("results").as_object());
  // The member has to stay in the answer with the value null; leaving it out would fail as well.
  EXPECT_TRUE(again.contains("units") && again.at("units").is_null()) << second.body;

  const auto deleted = call(service_->port(), "DELETE", "/api/trelvo/v1/" + alias + "/" + example.version);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  // The delete went to trelvo, so these two requests ask the simulator itself whether the script
  // and its preview are gone.
  EXPECT_EQ(call(sim_->port(), "GET", "/internal/tolq/v2/scripting/" + alias).status, 404);
  EXPECT_EQ(call(sim_->port(), "POST", preview, sample).status, 404);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SimExamples,
                         testing::Values(Example{"v2-vibration", "v2"}, Example{"v1-status", "v1"}),
                         [](const testing::TestParamInfo<Example>& info) {
                           // GoogleTest does not accept a dash in a test name, so "v2-vibration"
                           // becomes "v2vibration". Names must still differ once their dashes are
                           // removed.
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

// id -> enabled of a data selector list.
std::map<std::string, bool> states(const std::optional<std::vector<models::dto::State>>& list) {
  // An absent list gives an empty map, the same as an empty list. If an id occurs twice the first
  // state is kept, since emplace does not overwrite.
  std::map<std::string, bool> out;
  if (list) {
    for (const auto& state : *list) out.emplace(state.ID, state.Enabled);
  }
  return out;
}

TEST_F(SimAndService, TheV1LayoutSwitchesOnItsStatusFlagsAndTheDeleteSwitchesAllOff) {
  const std::string selector_path = "/tolq/v1/dataselector/demo-v1";
  // The simulator's defaults tell which ids must be present, and they are the baseline for the
  // values that neither the save nor the delete may change.
  const auto defaults = tolqsim::default_data_selector();

  ASSERT_EQ(call(service_->port(), "POST", "/api/trelvo/v1/demo-v1/v1", example_file("v1-status.json")).status, 204);
  const auto after_save = models::dto::read_data_selector(call(sim_->port(), "GET", selector_path).body);
  ASSERT_TRUE(after_save.has_value()) << after_save.error().message();

  // The flags of byte 16 bits 0 and 1 and of byte 17 bits 0 and 1; the ranges select none.
  const std::set<std::string> selected = {
      "Status Bits Main-Alarm a-RMS Magnitude Status", "Status Bits Pre-Alarm a-RMS Magnitude Status",
      "Status Bits Main-Alarm v-RMS Magnitude Status", "Status Bits Pre-Alarm v-RMS Magnitude Status"};
  const auto flags = states(after_save->BoolFlags);
  // Without the size check, an empty list would pass the loop below unnoticed.
  ASSERT_EQ(flags.size(), states(defaults.BoolFlags).size());
  for (const auto& [id, enabled] : flags) EXPECT_EQ(enabled, selected.contains(id)) << id;
  EXPECT_EQ(states(after_save->PdValues), states(defaults.PdValues));

  ASSERT_EQ(call(service_->port(), "DELETE", "/api/trelvo/v1/demo-v1/v1").status, 204);
  const auto after_delete = models::dto::read_data_selector(call(sim_->port(), "GET", selector_path).body);
  ASSERT_TRUE(after_delete.has_value()) << after_delete.error().message();
  const auto cleared = states(after_delete->BoolFlags);
  // The delete has to set flags to false and keep their entries; a shortened list fails here.
  EXPECT_EQ(cleared.size(), flags.size());
  for (const auto& [id, enabled] : cleared) EXPECT_FALSE(enabled) << id;
  EXPECT_EQ(states(after_delete->PdValues), states(defaults.PdValues));
}

}  // namespace
}  // namespace trelvo
