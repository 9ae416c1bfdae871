/*
 * Drives a Simulator in process, without a socket: the fixture's call() builds a utils::Request,
 * hands it to sim.serve() and copies the ResponseWriter into an Answer, while install() and
 * preview() wrap call() for loading and running a script. Each test gets a Simulator of its own,
 * but within a test scripts, their Lua globals and data selectors last from call to call, so the
 * order of requests matters. Several tests follow refused requests with an accepted one, whose
 * answer shows that the refused ones left no trace.
 */
#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "tolq-sim/simulator.hpp"

namespace trelvo::tolqsim {
namespace {

using testing::HasSubstr;

// The line calls = 0 runs at install, so the count tells a fresh state from a kept one. results is
// built anew on each call, so earlier items do not linger. For {"Slot 8": 21} the first call gives
// Slot 8 = 42, calls = 1 and half = 1.5, since / yields a float in Lua while 21 * 2 stays an
// integer; only this first call returns units.
constexpr std::string_view kCounter = R"(
calls = 0
function transform(sourceInfo, items)
  calls = calls + 1
  results = {}
  for k, v in pairs(items) do results[k] = v * 2 end
  results.calls = calls
  results.alias = sourceInfo.deviceAlias == "pump7"
  results.half = 3 / 2
  if calls == 1 then return results, {calls = "n"} end
  return results
end
)";

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

class SimulatorTest : public testing::Test {
 protected:
  Simulator sim{Limits{.instructions = 2'000'000, .memory_bytes = 8u << 20}};

  Answer call(std::string method, std::string target, std::string body = {}, std::string role = "ADMIN") {
    utils::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    // An empty role means no X-ROLE header at all, not a header with an empty value.
    if (!role.empty()) r.headers.set("X-ROLE", role);
    utils::ResponseWriter w;
    sim.serve(w, r);
    return {w.status(), w.body(), std::string(w.header().get("Content-Type"))};
  }

  // alias and app go into the target as they stand, so a caller with a space, slash or question
  // mark in them has to percent-encode it first.
  Answer install(std::string_view script, std::string alias = "pump7", std::string app = "pump7App") {
    return call("POST", "/internal/tolq/v2/scripting/" + alias + "/content/" + app, std::string(script));
  }
  Answer preview(std::string body, std::string alias = "pump7") {
    return call("POST", "/sim/v1/" + alias + "/process-data", std::move(body));
  }

  // The explanation of a failure: the body is one JSON string.
  static std::string explanation(const Answer& a) {
    const auto text = models::dto::read_json_string(a.body);
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function that returns a
    // string cannot do.
    EXPECT_TRUE(text.has_value()) << "not a JSON string: " << a.body;
    return text.value_or("");
  }
};

TEST_F(SimulatorTest, EveryRouteWantsTheAdminRole) {
  // Gives the refused DELETE something to remove; the GET at the end then finds it still there.
  ASSERT_EQ(install(kCounter).status, 204);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/internal/tolq/v2/scripting"},
      {"GET", "/internal/tolq/v2/scripting/pump7"},
      {"DELETE", "/internal/tolq/v2/scripting/pump7"},
      {"POST", "/internal/tolq/v2/scripting/pump7/content/pump7App"},
      {"GET", "/tolq/v1/dataselector/pump7"},
      {"POST", "/tolq/v1/dataselector/pump7"},
      {"POST", "/sim/v1/pump7/process-data"},
      {"GET", "/no/such/route"},
  };
  for (const auto& [method, target] : routes) {
    // No header, another role, lower case and a trailing space: the role must match exactly. The
    // unknown route gets 403 as well, so the role is checked before the route.
    for (const std::string role : {"", "EXPERT", "admin", "ADMIN "}) {
      const Answer a = call(method, target, "{}", role);
      EXPECT_EQ(a.status, 403) << method << " " << target << " role '" << role << "'";
      EXPECT_THAT(explanation(a), HasSubstr("X-ROLE"));
    }
  }
  // Nothing of the refused requests happened.
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump7").status, 200);
}

TEST_F(SimulatorTest, InstallReadListReplaceAndDelete) {
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting").body, "[]");
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump7").status, 404);

  const Answer installed = install(kCounter);
  EXPECT_EQ(installed.status, 204);
  EXPECT_EQ(installed.body, "");

  const Answer info = call("GET", "/internal/tolq/v2/scripting/pump7");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.content_type, "application/json");
  EXPECT_EQ(info.body, fmt::format(R"({{"deviceAlias":"pump7","appName":"pump7App","scriptSize":{}}})", kCounter.size()));

  const std::string second = "function transform(s, items) return {replaced = true} end";
  ASSERT_EQ(install(second, "pump7", "otherApp").status, 204);
  ASSERT_EQ(install(kCounter, "a&b", "a&bApp").status, 204);
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting").body,
            fmt::format(R"([{{"deviceAlias":"a\u0026b","appName":"a\u0026bApp","scriptSize":{}}},)"
                        R"({{"deviceAlias":"pump7","appName":"otherApp","scriptSize":{}}}])",
                        kCounter.size(), second.size()));
  EXPECT_EQ(preview("{}").body, R"({"results":{"replaced":true},"units":null})");

  EXPECT_EQ(call("DELETE", "/internal/tolq/v2/scripting/pump7").status, 204);
  EXPECT_EQ(call("DELETE", "/internal/tolq/v2/scripting/pump7").status, 404);
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump7").status, 404);
  EXPECT_EQ(preview("{}").status, 404);
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/a&b").status, 200);
}

TEST_F(SimulatorTest, PathSegmentsArePercentDecoded) {
  // The scripting client escapes the alias into one segment.
  ASSERT_EQ(install(kCounter, "pump%207%2Fa%3Fb", "pump%207%2Fa%3FbApp").status, 204);
  // The path is split at its slashes before decoding, so %2F becomes a slash inside the alias and
  // adds no segment. Hex digits count in either case: %2f finds what %2F installed.
  const Answer info = call("GET", "/internal/tolq/v2/scripting/pump%207%2fa%3Fb");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, fmt::format(R"({{"deviceAlias":"pump 7/a?b","appName":"pump 7/a?bApp","scriptSize":{}}})",
                                   kCounter.size()));
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump%2").status, 400);
  EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump%zz").status, 400);
}

TEST_F(SimulatorTest, UnknownRoutesAre404AndOtherMethods405) {
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"GET", "/sim"},
      {"GET", "/internal/tolq/v2/scripting/"},  // empty alias
      {"GET", "/internal/tolq/v2/scripting/pump7/extra"},
      {"POST", "/internal/tolq/v2/scripting/pump7/content"},
      {"GET", "/tolq/v1/dataselector"},
      {"GET", "/tolq/v2/dataselector/pump7"},
      // The layout workbench and its routes are trelvo's.
      {"GET", "/"},
      {"GET", "/workbench/workbench.js"},
      {"POST", "/sim/v1/pump7/v2/check"},
      {"POST", "/sim/v1/versions/v2/bit-map"},
      {"POST", "/sim/v1/pump7/v2/decode"},
      {"GET", "/sim/v1/examples"},
  };
  for (const auto& [method, target] : missing) EXPECT_EQ(call(method, target).status, 404) << target;

  // No script is installed here, so the 405 for process-data shows that the method is judged
  // before the script is looked up.
  EXPECT_EQ(call("PUT", "/tolq/v1/dataselector/pump7").status, 405);
  EXPECT_EQ(call("GET", "/sim/v1/pump7/process-data").status, 405);
  EXPECT_EQ(call("POST", "/internal/tolq/v2/scripting/pump7").status, 405);
  // A query string does not take part in routing.
  EXPECT_EQ(call("GET", "/tolq/v1/dataselector/pump7?x=1").status, 200);
}

TEST_F(SimulatorTest, A405NamesEachAllowedMethodInAnAllowEntryOfItsOwn) {
  // Built by hand because an Answer keeps just the Content-Type of the headers, and this test
  // needs the Allow entries.
  utils::Request r;
  r.method = "PUT";
  r.target = "/internal/tolq/v2/scripting/pump7";
  r.headers.set("X-ROLE", "ADMIN");
  utils::ResponseWriter w;
  sim.serve(w, r);
  EXPECT_EQ(w.status(), 405);
  std::vector<std::string> allowed;
  for (const auto& [name, value] : w.header().fields()) {
    if (name == "Allow") allowed.push_back(value);
  }
  EXPECT_THAT(allowed, testing::UnorderedElementsAre("GET", "DELETE"));
}

TEST_F(SimulatorTest, ScriptsThatDoNotLoadAreRefusedWithTheLuaError) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;
  };
  // Installing compiles the chunk, runs its top level and looks for a global function transform,
  // so a failure at any of the three steps refuses the post. The binary chunk is built with its
  // length, 6, because a plain literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"syntax", "function transform(", "pump7App:1:"},
      {"no transform", "x = 1", "no global function 'transform'"},
      {"transform not a function", "transform = 3", "no global function 'transform'"},
      {"local transform", "local function transform() end", "no global function 'transform'"},
      {"top-level error", "error('boom')\nfunction transform() end", "pump7App:1: boom"},
      {"error object", "error({})\nfunction transform() end", "error object is a table value"},
      {"binary chunk", std::string("\x1bLua\x54\x00", 6), "binary chunk"},
  };
  ASSERT_EQ(install(kCounter).status, 204);
  for (const Case& c : cases) {
    const Answer a = install(c.script);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.content_type, "application/json") << c.name;
    EXPECT_THAT(explanation(a), HasSubstr(c.error)) << c.name;
  }
  // A refused post leaves the installed script in place, its globals untouched.
  const Answer info = call("GET", "/internal/tolq/v2/scripting/pump7");
  EXPECT_THAT(info.body, HasSubstr(fmt::format("\"scriptSize\":{}", kCounter.size())));
  EXPECT_THAT(preview("{}").body, HasSubstr("\"calls\":1"));
}

// Scripts that try what the sandbox forbids or never stop: each install fails alone and the
// simulator goes on answering.
TEST_F(SimulatorTest, SandboxStopsRunawayAndForbiddenScriptsAtInstall) {
  struct Case {
    std::string name;
    std::string top_level;
    // A matcher and not a plain text, because endless recursion may end at either of two limits.
    testing::Matcher<std::string> error;
  };
  // The swallowing loop shows that pcall cannot outlast the budget: it catches errors of the inner
  // loop, yet the script still ends. In the table case each string takes a little over 1048576
  // bytes, so eight of them, m included, pass the cap of 8388608; doubling s from one byte gets
  // there at 2^23, after 23 steps. The 1 << 30 string is 128 times the cap in a single request.
  const std::vector<Case> cases = {
      {"endless loop", "while true do end", HasSubstr("instruction budget")},
      {"loop that swallows its errors", "while true do pcall(function() while true do end end) end",
       HasSubstr("instruction budget")},
      // The Lua stack grows until either limit of the state stops it.
      {"recursion without end", "function f() return 1 + f() end f()",
       testing::AnyOf(HasSubstr("stack overflow"), HasSubstr("memory cap"))},
      // One megabyte per step: the cap is reached long before the budget.
      {"table without bound", "m = string.rep('x', 1 << 20) t = {} i = 0 while true do i = i + 1 t[i] = m .. i end",
       HasSubstr("memory cap of 8388608 bytes")},
      {"string without bound", "s = 'x' while true do s = s .. s end", HasSubstr("memory cap")},
      {"huge string at once", "s = string.rep('x', 1 << 30)", HasSubstr("memory cap")},
      {"finalizer", "setmetatable({}, {__gc = function() while true do end end})", HasSubstr("__gc")},
      {"os.execute", "os.execute('touch /tmp/tolq-sim-escaped')", HasSubstr("global 'os'")},
      {"io.open", "io.open('/etc/passwd')", HasSubstr("global 'io'")},
      {"load", "load('return 1')()", HasSubstr("global 'load'")},
      {"dofile", "dofile('/etc/passwd')", HasSubstr("global 'dofile'")},
      {"loadfile", "loadfile('/etc/passwd')", HasSubstr("global 'loadfile'")},
      {"require", "require('os')", HasSubstr("global 'require'")},
      {"collectgarbage", "collectgarbage()", HasSubstr("global 'collectgarbage'")},
      {"debug", "debug.sethook()", HasSubstr("global 'debug'")},
  };
  for (const Case& c : cases) {
    // With a valid transform appended, the refusal has to come from the top-level code.
    const Answer a = install(c.top_level + "\nfunction transform(s, items) return {} end");
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_THAT(explanation(a), c.error) << c.name;
    EXPECT_EQ(call("GET", "/internal/tolq/v2/scripting/pump7").status, 404) << c.name;
  }
  ASSERT_EQ(install(kCounter).status, 204);
  EXPECT_EQ(preview(R"({"Slot 8": 21})").body,
            R"({"results":{"Slot 8":42,"alias":true,"calls":1,"half":1.5},"units":{"calls":"n"}})");
}

TEST_F(SimulatorTest, SandboxStopsATransformThatRunsAwayAndTheNextCallWorks) {
  // Each branch waits for its own key: any integer is true in Lua, 0 included, and a missing key
  // is nil, so {"loop": 1} enters only the endless loop and {} falls through to the return. The
  // install succeeds because nothing inside transform runs until a preview.
  const std::string script = R"(
    function transform(s, items)
      if items.loop then while true do end end
      if items.grow then t = {} i = 0 while true do i = i + 1 t[i] = tostring(i) end end
      if items.escape then os.execute('true') end
      if items.finalizer then
        setmetatable({}, {__gc = function() while true do end end})
      end
      -- A metatable without __gc still works, and a __gc added later registers nothing.
      local mt = {__index = function(t, k) return k .. "!" end}
      local probe = setmetatable({}, mt)
      mt.__gc = function() while true do end end
      return {ok = probe.x == "x!"}
    end)";
  ASSERT_EQ(install(script).status, 204);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"loop": 1})", "instruction budget"},
      {R"({"grow": 1})", "memory cap"},
      {R"({"escape": 1})", "global 'os'"},
      {R"({"finalizer": 1})", "finalizers (__gc) are not available"},
  };
  for (const auto& [body, error] : cases) {
    const Answer a = preview(body);
    // 422 sets a transform that fails apart from a body that does not read (400) and a device
    // without a script (404).
    EXPECT_EQ(a.status, 422) << body;
    EXPECT_THAT(explanation(a), HasSubstr("transform failed: ")) << body;
    EXPECT_THAT(explanation(a), HasSubstr(error)) << body;
    // A fresh budget for the next call; the memory the failed call took is collectable.
    EXPECT_EQ(preview("{}").body, R"({"results":{"ok":true},"units":null})") << body;
  }
  // Closing the state on replacement runs no finalizer that could hang it.
  EXPECT_EQ(install(kCounter).status, 204);
  EXPECT_EQ(preview("{}").status, 200);
}

TEST_F(SimulatorTest, PreviewKeepsGlobalsBetweenCallsAndGivesUnitsOnlyWhenReturned) {
  ASSERT_EQ(install(kCounter).status, 204);
  // Lua integers wrap at 64 bits: -9223372036854775807 * 2 is -18446744073709551614, and adding
  // 2^64 gives the 2 expected for Slot 1.
  const Answer first = preview(R"({"Slot 8": 21, "Slot 1": -9223372036854775807})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body,
            R"({"results":{"Slot 1":2,"Slot 8":42,"alias":true,"calls":1,"half":1.5},"units":{"calls":"n"}})");
  // Same state, second call: calls is 2, units are null, and Slot 1 is gone because the script
  // rebuilds results.
  EXPECT_EQ(preview(R"({"Slot 8": 1})").body, R"({"results":{"Slot 8":2,"alias":true,"calls":2,"half":1.5},"units":null})");
  // A new install starts from a fresh state.
  ASSERT_EQ(install(kCounter).status, 204);
  EXPECT_THAT(preview("{}").body, HasSubstr("\"calls\":1"));
  // Another device has its own script.
  EXPECT_EQ(preview("{}", "pump8").status, 404);
  EXPECT_THAT(explanation(preview("{}", "pump8")), HasSubstr("no script is installed for pump8"));
}

TEST_F(SimulatorTest, PreviewRefusesProcessDataThatIsNotAnObjectOfIntegers) {
  ASSERT_EQ(install(kCounter).status, 204);
  // 9223372036854775808 is one above the largest signed 64-bit integer. 1e2 is refused although
  // its value is whole, so the spelling of a number counts, not just its value.
  for (const std::string body : {"", "[]", "1", "{", R"({"a": 1.5})", R"({"a": "1"})", R"({"a": true})",
                                 R"({"a": 9223372036854775808})", R"({"a": 1e2})", R"({"a": null})"}) {
    const Answer a = preview(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_FALSE(explanation(a).empty()) << body;
  }
  // The refused bodies never reached the script.
  EXPECT_THAT(preview("{}").body, HasSubstr("\"calls\":1"));
}

TEST_F(SimulatorTest, PreviewChecksWhatTransformReturns) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each script loads and fails only in what it returns, so the install must succeed and the
  // preview answer 422. {1, 2} has the keys 1 and 2, where results need names.
  const std::vector<Case> cases = {
      {"return 5", "where the table 'results' belongs"},
      {"return nil", "where the table 'results' belongs"},
      {"return {1, 2}", "key of type number"},
      {"return {a = {}}", "results[\"a\"] is a table"},
      {"return {a = 'text'}", "results[\"a\"] is a string"},
      {"return {}, 'mm'", "where the table 'units' belongs"},
      {"return {}, {a = 1}", "'units' maps a string to a number"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(install("function transform(s, items) " + c.body + " end").status, 204) << c.body;
    const Answer a = preview("{}");
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_THAT(explanation(a), HasSubstr(c.error)) << c.body;
  }
}

TEST(PreviewWriting, NumbersKeepTheirKindAndNonFiniteFloatsAreNamed) {
  TransformOutput out;
  // 100.0 must keep its .0 and -3 must not gain one, so that a reader can tell floats from
  // integers. JSON has no literal for NaN or the infinities, so they are written as strings. Keys
  // come out sorted, with <&> first because < precedes the letters, and units, left unset, become
  // null.
  out.results = {{"int", std::int64_t{-3}}, {"float", 100.0}, {"tiny", 1e-7}, {"big", 1e300},
                 {"nan", std::nan("")}, {"inf", HUGE_VAL}, {"ninf", -HUGE_VAL}, {"off", false}, {"<&>", 0.1}};
  const std::string body = write_preview(out);
  EXPECT_EQ(body,
            R"({"results":{"\u003c\u0026\u003e":0.1,"big":1e+300,"float":100.0,"inf":"Infinity","int":-3,)"
            R"("nan":"NaN","ninf":"-Infinity","off":false,"tiny":1e-07},"units":null})");
  EXPECT_NO_THROW(boost::json::parse(body));
}

TEST_F(SimulatorTest, DataSelectorStartsWithEveryStatusFlagOffAndPostsReplaceIt) {
  const Answer first = call("GET", "/tolq/v1/dataselector/pump7");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "application/json");
  const auto selector = models::dto::read_data_selector(first.body);
  ASSERT_TRUE(selector.has_value()) << first.body;
  ASSERT_TRUE(selector->BoolFlags.has_value());
  ASSERT_EQ(selector->BoolFlags->size(), 26u);
  std::set<std::string> ids;
  for (const auto& flag : *selector->BoolFlags) {
    EXPECT_FALSE(flag.Enabled) << flag.ID;
    ids.insert(flag.ID);
  }
  // A set drops duplicates, so 26 here means that no two flags share an ID.
  EXPECT_EQ(ids.size(), 26u);
  EXPECT_EQ(selector->BoolFlags->front().ID, "Status Bits Main-Alarm a-RMS Magnitude Status");
  EXPECT_EQ(selector->BoolFlags->back().ID, "Status Bits Contact Temperature Lower Alarm Status");
  ASSERT_TRUE(selector->PdValues.has_value());
  EXPECT_FALSE(selector->PdValues->empty());

  // The GET after the post has to return this text byte for byte, the null pdValues included.
  const std::string posted = R"({"boolFlags":[{"id":"Status Bits Vibration Severity Zone A","enabled":true}],"pdValues":null})";
  EXPECT_EQ(call("POST", "/tolq/v1/dataselector/pump7", posted).status, 204);
  EXPECT_EQ(call("GET", "/tolq/v1/dataselector/pump7").body, posted);
  // Per device: another alias still has the default.
  EXPECT_EQ(call("GET", "/tolq/v1/dataselector/pump8").body, first.body);

  for (const std::string bad : {"", "[]", R"({"boolFlags":[{"id":"x","enabled":"yes"}]})", "{"}) {
    const Answer a = call("POST", "/tolq/v1/dataselector/pump7", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_THAT(explanation(a), HasSubstr("the data selector does not read")) << bad;
  }
  EXPECT_EQ(call("GET", "/tolq/v1/dataselector/pump7").body, posted);
}

TEST_F(SimulatorTest, ConcurrentPreviewsAndReplacementsStayConsistent) {
  // Installed before the threads start, so that no preview can meet a device without a script; a
  // replacement must never leave a gap that answers 404.
  ASSERT_EQ(install(kCounter).status, 204);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Of the 4 * 50 = 200 requests, thread 0 makes 5 installs, at i = 0, 10, 20, 30 and 40; the
  // other 195 are previews.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0 && i % 10 == 0) {
          if (install(kCounter).status != 204) ++failures;
        } else if (preview(R"({"Slot 8": 1})").status != 200) {
          ++failures;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before it ends, and
  // before failures is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace trelvo::tolqsim
