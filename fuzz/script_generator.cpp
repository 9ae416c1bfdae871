// Scripts from fuzzed byte entries, run in a sandboxed Lua 5.4: every script that is
// generated loads; transform(nil, items) returns only names of the profile's PD objects as
// result keys and, on its first call, exactly the profile's units; and it runs without an
// error whenever each item reaches one block only.
//
// Blocks are not independent otherwise: each block rewrites the loop's `k` and `v`, so a
// second block of the same key, or of a key equal to a PD object name, gets the value the
// first one made (after a scaler block's byte swap, a float block's string.pack("i4") can
// overflow). Such a profile may fail in the engine, so an error there is let pass.
//
// The layout check's property as well, on process data made from the input: when the check
// reports no error, every entry with a title comes out under its title with exactly the value
// its type, byte and bit describe (tests/support/layout_reference.hpp); when the script does
// not render, or raises, the check reports an error.

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/layout_check.hpp"
#include "services/lua_script_generator_service.hpp"
#include "support/layout_reference.hpp"
#include "utils/log.hpp"

namespace {

using trelvo::models::CustomProfile;

// The generated scripts have no loops of their own beyond one pass over the items and the
// PD objects, so a budget this large only stops a script that never ends.
constexpr int kInstructionBudget = 20'000'000;

// The values a device item takes that every kind of slot reads: the float slots take
// signed 32-bit integers, the others unsigned ones.
constexpr std::int64_t kItemValues[] = {0, 1, 0x3FC00000, 0x7F800000, 0x7FC00001, 0x7FFFFFFF, 0x12345678};

[[noreturn]] void fail(const std::string& what, const std::string& script) {
  std::fprintf(stderr, "%s\n--- script ---\n%s\n--------------\n", what.c_str(), script.c_str());
  __builtin_trap();
}

void budgetHook(lua_State* L, lua_Debug* /*ar*/) { luaL_error(L, "instruction budget exhausted"); }

struct CloseState {
  void operator()(lua_State* L) const { lua_close(L); }
};

// base, string, table and math, without the functions that reach code or files outside.
std::unique_ptr<lua_State, CloseState> sandbox() {
  std::unique_ptr<lua_State, CloseState> state(luaL_newstate());
  lua_State* L = state.get();
  luaL_requiref(L, "_G", luaopen_base, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  lua_settop(L, 0);
  for (const char* name : {"load", "dofile", "loadfile", "require"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_sethook(L, budgetHook, LUA_MASKCOUNT, kInstructionBudget);
  return state;
}

std::string errorText(lua_State* L) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return text != nullptr ? std::string(text, length) : std::string("(no message)");
}

std::string keyAt(lua_State* L, int index, const std::string& script) {
  if (lua_type(L, index) != LUA_TSTRING) fail("a result key that is not a string", script);
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  return std::string(text, length);
}

// Whether every item runs through one block at most (see the top of the file).
bool blocksIndependent(const CustomProfile& profile) {
  std::set<std::string_view> keys;
  for (const auto& slot : profile.Slots) {
    if (!keys.insert(slot.Key).second) return false;
  }
  for (const auto& slot : profile.Slots) {
    for (const auto& pd : slot.PDObjects) {
      if (keys.contains(pd.Name)) return false;
    }
  }
  return true;
}

void checkScript(const CustomProfile& profile, const std::string& script) {
  const bool mustRun = blocksIndependent(profile);
  std::set<std::string> names;
  std::map<std::string, std::string> units;  // a later PD object of the same name wins
  for (const auto& slot : profile.Slots) {
    for (const auto& pd : slot.PDObjects) {
      names.insert(pd.Name);
      if (!pd.Unit.empty() && pd.Unit != "-") units[pd.Name] = pd.Unit;
    }
  }

  const auto state = sandbox();
  lua_State* L = state.get();
  if (luaL_loadbuffer(L, script.data(), script.size(), "=transform") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
    fail("loading: " + errorText(L), script);
  }
  for (int call = 0; call < 2; ++call) {
    lua_settop(L, 0);
    lua_getglobal(L, "transform");
    lua_pushnil(L);
    lua_newtable(L);
    std::size_t i = static_cast<std::size_t>(call);
    for (const auto& slot : profile.Slots) {
      lua_pushlstring(L, slot.Key.data(), slot.Key.size());
      lua_pushinteger(L, kItemValues[i++ % std::size(kItemValues)]);
      lua_settable(L, -3);
    }
    if (lua_pcall(L, 2, LUA_MULTRET, 0) != LUA_OK) {
      if (mustRun) fail("transform: " + errorText(L), script);
      return;
    }
    if (lua_gettop(L) != (call == 0 ? 2 : 1) || !lua_istable(L, 1)) fail("transform returned the wrong values", script);
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
      if (!names.contains(keyAt(L, -2, script))) fail("a result that is no PD object's name", script);
      lua_pop(L, 1);
    }
    if (call == 0) {
      if (!lua_istable(L, 2)) fail("the units are not a table", script);
      std::map<std::string, std::string> returned;
      lua_pushnil(L);
      while (lua_next(L, 2) != 0) {
        std::size_t length = 0;
        const char* unit = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
        if (unit == nullptr) fail("a unit that is not a string", script);
        returned.emplace(keyAt(L, -2, script), std::string(unit, length));
        lua_pop(L, 1);
      }
      if (returned != units) fail("the units differ from the profile's", script);
    }
  }
}

namespace layout = trelvo::test::layout;

// Calls transform with the items of `data`; the results by name, or nothing when it raised.
std::optional<std::map<std::string, layout::Value>> run(lua_State* L, const std::vector<std::pair<std::string, std::int64_t>>& items,
                                                        const std::string& script) {
  lua_settop(L, 0);
  lua_getglobal(L, "transform");
  lua_pushnil(L);
  lua_newtable(L);
  for (const auto& [key, value] : items) {
    lua_pushlstring(L, key.data(), key.size());
    lua_pushinteger(L, value);
    lua_settable(L, -3);
  }
  if (lua_pcall(L, 2, LUA_MULTRET, 0) != LUA_OK) return std::nullopt;
  if (!lua_istable(L, 1)) fail("transform returned no table", script);
  std::map<std::string, layout::Value> results;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    const std::string key = keyAt(L, -2, script);
    if (lua_isboolean(L, -1)) {
      results.emplace(key, lua_toboolean(L, -1) != 0);
    } else if (lua_isinteger(L, -1)) {
      results.emplace(key, static_cast<std::int64_t>(lua_tointeger(L, -1)));
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      results.emplace(key, static_cast<double>(lua_tonumber(L, -1)));
    }
    lua_pop(L, 1);
  }
  return results;
}

void checkLayoutProperty(std::string_view version, const trelvo::models::dto::ByteEntries& entries,
                         const std::uint8_t* data, std::size_t size) {
  const auto report = trelvo::services::RenderAndCheck("dev", version, entries);
  const bool error = std::ranges::any_of(report.findings, [](const auto& f) { return f.severity == "error"; });
  if (!report.script) {
    if (!error) fail("the script does not render, and the check reports no error", "");
    return;
  }
  const auto state = sandbox();
  lua_State* L = state.get();
  if (luaL_loadbuffer(L, report.script->data(), report.script->size(), "=transform") != LUA_OK ||
      lua_pcall(L, 0, 0, 0) != LUA_OK) {
    fail("loading: " + errorText(L), *report.script);
  }
  // Process data from the input's bytes, and all ones, whose floats are NaN and whose signed
  // items are -1.
  for (int round = 0; round < 3; ++round) {
    layout::ProcessData bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = round == 2 ? 0xFF : size == 0 ? 0 : static_cast<std::uint8_t>(data[(i * 7 + static_cast<std::size_t>(round) * 13) % size] + round);
    }
    const auto results = run(L, layout::items_for(version, bytes, report.slots), *report.script);
    if (!results) {
      if (!error) fail("transform raises, and the check reports no error: " + errorText(L), *report.script);
      return;
    }
    if (error || !entries) continue;
    for (const auto& byteEntry : *entries) {
      if (!byteEntry.Entries) continue;
      for (const auto& e : *byteEntry.Entries) {
        if (e.TitleKey.empty()) continue;
        const layout::Meaning meaning = layout::meaning(version, byteEntry, e, bytes);
        if (!meaning.wellFormed) fail("an entry breaks the layout rules, and the check reports no error: " + e.TitleKey, *report.script);
        if (!meaning.value) continue;
        const auto got = results->find(e.TitleKey);
        if (got == results->end()) fail("not delivered, and the check reports no error: " + e.TitleKey, *report.script);
        if (!layout::same_value(got->second, *meaning.value)) {
          fail("delivered with another value, and the check reports no error: " + e.TitleKey, *report.script);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  trelvo::utils::log::set_min_level(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelvo;
  const auto entries = models::dto::read_byte_entries(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  const auto service = services::NewConvertionService();
  for (const std::string_view version : {"v1", "v2"}) {
    const CustomProfile profile = service->GetCustomProfile("dev", version, *entries);
    const auto script = services::LuaScriptGeneratorImpl().CreateTransformScript(profile);
    if (script) checkScript(profile, *script);
    checkLayoutProperty(version, *entries, data, size);
  }
  return 0;
}
