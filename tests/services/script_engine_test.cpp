// The script engine's sandbox: what a script may not do, and the limits that stop a script
// that never ends or never stops growing, each failing its own call only.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/script_engine.hpp"

namespace trelvo::services {
namespace {

using testing::HasSubstr;

// The memory cap is 8 * 1048576 = 8388608 bytes, the number the error message of the "table
// without bound" case spells out. Change both together.
constexpr Limits kLimits{.instructions = 2'000'000, .memory_bytes = 8u << 20};

// A script that shows what crosses between C++ and Lua: integers doubled, a boolean, a float from
// 3 / 2, a global that counts the calls, and units returned on the first call alone.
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

// Gives the message of a load that must fail. If the script loads after all, the failure is
// recorded and the empty string returned then fails the caller's match too, under the case's name.
std::string load_error(std::string_view source) {
  auto script = Script::load("pump7", "pump7App", source, kLimits);
  EXPECT_FALSE(script.has_value()) << source;
  return script ? std::string() : script.error().message();
}

TEST(ScriptEngine, ScriptsThatDoNotLoadFailWithTheLuaError) {
  // The errors are parts of messages; "pump7App:1:" shows that the app name serves as chunk name,
  // followed by the line. The binary chunk is given with its length of 6 because it ends in a zero
  // byte, which a plain literal would lose.
  const struct {
    std::string name;
    std::string script;
    std::string error;
  } cases[] = {
      {"syntax", "function transform(", "pump7App:1:"},
      {"no transform", "x = 1", "no global function 'transform'"},
      {"transform not a function", "transform = 3", "no global function 'transform'"},
      {"local transform", "local function transform() end", "no global function 'transform'"},
      {"top-level error", "error('boom')\nfunction transform() end", "pump7App:1: boom"},
      {"error object", "error({})\nfunction transform() end", "error object is a table value"},
      {"binary chunk", std::string("\x1bLua\x54\x00", 6), "binary chunk"},
  };
  for (const auto& c : cases) EXPECT_THAT(load_error(c.script), HasSubstr(c.error)) << c.name;
}

// Each script runs away at its top level, so the limits must already hold while loading, before
// transform is ever called.
TEST(ScriptEngine, StopsRunawayAndForbiddenScriptsAtLoad) {
  // The pcall loop shows that a script cannot catch the budget error and carry on. The table case
  // keeps a new string of over 1 MiB each round, so it hits the 8 MiB cap within eight rounds,
  // long before the instruction budget. The string.rep case asks for 1 GiB in one call, which
  // counting instructions would not stop.
  const struct {
    std::string name;
    std::string top_level;
    // A matcher and not a plain text, because the endless recursion may meet the stack limit or
    // the memory cap first, and either is a right answer.
    testing::Matcher<std::string> error;
  } cases[] = {
      {"endless loop", "while true do end", HasSubstr("instruction budget")},
      {"loop that swallows its errors", "while true do pcall(function() while true do end end) end",
       HasSubstr("instruction budget")},
      {"recursion without end", "function f() return 1 + f() end f()",
       testing::AnyOf(HasSubstr("stack overflow"), HasSubstr("memory cap"))},
      {"table without bound", "m = string.rep('x', 1 << 20) t = {} i = 0 while true do i = i + 1 t[i] = m .. i end",
       HasSubstr("memory cap of 8388608 bytes")},
      {"string without bound", "s = 'x' while true do s = s .. s end", HasSubstr("memory cap")},
      {"huge string at once", "s = string.rep('x', 1 << 30)", HasSubstr("memory cap")},
      {"finalizer", "setmetatable({}, {__gc = function() while true do end end})", HasSubstr("__gc")},
      {"os.execute", "os.execute('touch /tmp/script-engine-escaped')", HasSubstr("global 'os'")},
      {"io.open", "io.open('/etc/passwd')", HasSubstr("global 'io'")},
      {"load", "load('return 1')()", HasSubstr("global 'load'")},
      {"dofile", "dofile('/etc/passwd')", HasSubstr("global 'dofile'")},
      {"loadfile", "loadfile('/etc/passwd')", HasSubstr("global 'loadfile'")},
      {"require", "require('os')", HasSubstr("global 'require'")},
      {"collectgarbage", "collectgarbage()", HasSubstr("global 'collectgarbage'")},
      {"debug", "debug.sethook()", HasSubstr("global 'debug'")},
  };
  for (const auto& c : cases) {
    // A valid transform is appended, so a load error can only come from the top-level code and not
    // from a missing function.
    EXPECT_THAT(load_error(c.top_level + "\nfunction transform(s, items) return {} end"), c.error) << c.name;
  }
}

TEST(ScriptEngine, AFailedCallLeavesTheScriptUsableWithAFreshBudget) {
  // One script serves all the cases, so a failure that spoiled its state would show in the calls
  // after it. The "grow" branch fills a global table, which is why the call that follows must also
  // cope with what that one left behind.
  auto script = Script::load("pump7", "pump7App", R"(
    function transform(s, items)
      if items.loop then while true do end end
      if items.grow then t = {} i = 0 while true do i = i + 1 t[i] = tostring(i) end end
      if items.escape then os.execute('true') end
      if items.finalizer then setmetatable({}, {__gc = function() while true do end end}) end
      -- A metatable without __gc still works, and a __gc added later registers nothing.
      local mt = {__index = function(t, k) return k .. "!" end}
      local probe = setmetatable({}, mt)
      mt.__gc = function() while true do end end
      return {ok = probe.x == "x!"}
    end)", kLimits);
  ASSERT_TRUE(script.has_value()) << script.error().message();
  const struct {
    std::string item;
    std::string error;
  } cases[] = {
      {"loop", "instruction budget"},
      {"grow", "memory cap"},
      {"escape", "global 'os'"},
      {"finalizer", "finalizers (__gc) are not available"},
  };
  for (const auto& c : cases) {
    // The item's value is 1, which is true in Lua, while the items not given are nil; so exactly
    // one of the four branches runs.
    const auto failed = (*script)->transform({{c.item, 1}});
    ASSERT_FALSE(failed.has_value()) << c.item;
    EXPECT_THAT(failed.error().message(), HasSubstr(c.error)) << c.item;
    // With no items the script passes all four branches and reaches its end, which also tries the
    // metatable without __gc. It succeeds only if the budget spent by the failed call is not
    // carried over.
    const auto next = (*script)->transform({});
    ASSERT_TRUE(next.has_value()) << c.item << ": " << next.error().message();
    EXPECT_EQ(next->results, (std::map<std::string, ResultValue>{{"ok", true}})) << c.item;
    EXPECT_FALSE(next->units.has_value()) << c.item;
  }
}

TEST(ScriptEngine, KeepsGlobalsBetweenCallsAndGivesUnitsOnlyWhenReturned) {
  auto script = Script::load("pump7", "pump7App", kCounter, kLimits);
  ASSERT_TRUE(script.has_value()) << script.error().message();
  // The second value is one above the smallest 64-bit integer. Doubled, it is
  // -18446744073709551614, and Lua integers wrap modulo 2^64, which gives 2. The result stays an
  // integer and does not turn into a float.
  const auto first = (*script)->transform({{"Slot 8", 21}, {"Slot 1", -9223372036854775807}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->results, (std::map<std::string, ResultValue>{{"Slot 1", std::int64_t{2}},
                                                                {"Slot 8", std::int64_t{42}},
                                                                {"alias", true},
                                                                {"calls", std::int64_t{1}},
                                                                {"half", 1.5}}));
  EXPECT_EQ(first->units, (std::map<std::string, std::string>{{"calls", "n"}}));
  const auto second = (*script)->transform({{"Slot 8", 1}});
  ASSERT_TRUE(second.has_value());
  // The global counter was 1 after the first call, so 2 here means the script's state was kept and
  // its top level, which sets calls to 0, did not run again.
  EXPECT_EQ(second->results.at("calls"), ResultValue(std::int64_t{2}));
  EXPECT_FALSE(second->units.has_value());
}

TEST(ScriptEngine, RefusesWhatTransformReturnsWhenItIsNotResultsAndUnits) {
  // These scripts all load, since what transform returns is not known until it is called. In {1,
  // 2} the keys are the numbers 1 and 2, and results must be keyed by strings.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"return 5", "where the table 'results' belongs"},
      {"return nil", "where the table 'results' belongs"},
      {"return {1, 2}", "key of type number"},
      {"return {a = {}}", "results[\"a\"] is a table"},
      {"return {a = 'text'}", "results[\"a\"] is a string"},
      {"return {}, 'mm'", "where the table 'units' belongs"},
      {"return {}, {a = 1}", "'units' maps a string to a number"},
  };
  for (const auto& c : cases) {
    auto script = Script::load("pump7", "pump7App", "function transform(s, items) " + c.body + " end", kLimits);
    ASSERT_TRUE(script.has_value()) << c.body;
    const auto out = (*script)->transform({});
    ASSERT_FALSE(out.has_value()) << c.body;
    EXPECT_THAT(out.error().message(), HasSubstr(c.error)) << c.body;
  }
}

}  // namespace
}  // namespace trelvo::services
