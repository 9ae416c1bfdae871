// Scripts from fuzzed byte entries, run in a sandboxed Lua 5.4: every script that is
// generated loads; transform(nil, items) returns only names of the profile's PD objects as
// result keys and, on its first call, exactly the profile's units; and it runs without an
// error whenever each item reaches one block only.
//
// Blocks are not independent otherwise: each block rewrites the loop's `k` and `v`, so a
// second block of the same key, or of a key equal to a PD object name, gets the value the
// first one made (after a scaler block's byte swap, a float block's string.pack("i4") can
// overflow). Such a profile may fail in the engine, so an error there is let pass.

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/lua_script_generator_service.hpp"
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
  }
  return 0;
}
