#pragma once

// Runs a generated transformation script in a real Lua engine, the way the tolq script engine
// does: load the text once, then call `transform(nil, items)` as often as needed.
//
// Header-only on purpose: the including test picks the Lua version by the Lua it links
// (5.3 and 5.4 cannot live in one executable), so nothing here may be compiled into the
// shared test support library.

#include <lua.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace trelvo::test {

using LuaValue = std::variant<bool, std::int64_t, double, std::string>;
using LuaTable = std::map<std::string, LuaValue>;
using LuaItems = std::vector<std::pair<std::string, std::int64_t>>;

struct TransformOutput {
  int returned = 0;               // how many values `transform` returned
  LuaTable results;               // its first value
  std::optional<LuaTable> units;  // its second value, when there is one
};

class LuaScript {
 public:
  // A fresh state with only the libraries the script contract allows: base and string.
  LuaScript() : state_(luaL_newstate()) {
    luaL_checkversion(L());
    luaL_requiref(L(), "_G", luaopen_base, 1);
    luaL_requiref(L(), LUA_STRLIBNAME, luaopen_string, 1);
    lua_settop(L(), 0);
  }

  // Compiles the text and runs its top level once.
  utils::Result<void> load(std::string_view text) {
    if (luaL_loadbuffer(L(), text.data(), text.size(), "=transform") != LUA_OK || lua_pcall(L(), 0, 0, 0) != LUA_OK) {
      return utils::fail(popError("loading the script"));
    }
    return {};
  }

  utils::Result<TransformOutput> transform(const LuaItems& items) {
    lua_settop(L(), 0);
    lua_getglobal(L(), "transform");
    lua_pushnil(L());
    lua_createtable(L(), 0, static_cast<int>(items.size()));
    for (const auto& [key, value] : items) {
      lua_pushlstring(L(), key.data(), key.size());
      lua_pushinteger(L(), static_cast<lua_Integer>(value));
      lua_settable(L(), -3);
    }
    if (lua_pcall(L(), 2, LUA_MULTRET, 0) != LUA_OK) return utils::fail(popError("calling transform"));

    TransformOutput out;
    out.returned = lua_gettop(L());
    if (out.returned >= 1) {
      auto results = readTable(1);
      if (!results) return utils::fail(utils::wrap("results: {}", std::move(results.error())));
      out.results = std::move(*results);
    }
    if (out.returned >= 2) {
      auto units = readTable(2);
      if (!units) return utils::fail(utils::wrap("units: {}", std::move(units.error())));
      out.units = std::move(*units);
    }
    lua_settop(L(), 0);
    return out;
  }

  // Whether the script's environment holds a global of this name.
  bool hasGlobal(const char* name) {
    const bool present = lua_getglobal(L(), name) != LUA_TNIL;
    lua_pop(L(), 1);
    return present;
  }

  // The running engine's "_VERSION", such as "Lua 5.4".
  std::string version() {
    lua_getglobal(L(), "_VERSION");
    std::string text = lua_tostring(L(), -1);
    lua_pop(L(), 1);
    return text;
  }

 private:
  struct Close {
    void operator()(lua_State* state) const { lua_close(state); }
  };

  lua_State* L() const { return state_.get(); }

  utils::Error popError(std::string_view what) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L(), -1, &length);
    std::string message = text != nullptr ? std::string(text, length) : std::string("(no message)");
    lua_settop(L(), 0);
    return utils::errorf("{}: {}", what, message);
  }

  // The string-keyed table at `index`, values as plain C++ values.
  utils::Result<LuaTable> readTable(int index) {
    if (!lua_istable(L(), index)) return utils::fail(utils::errorf("not a table but {}", luaL_typename(L(), index)));
    LuaTable table;
    lua_pushnil(L());
    while (lua_next(L(), index) != 0) {
      if (lua_type(L(), -2) != LUA_TSTRING) {
        lua_settop(L(), 0);
        return utils::fail(utils::Error("a key that is not a string"));
      }
      std::size_t length = 0;
      const char* key = lua_tolstring(L(), -2, &length);
      LuaValue value;
      switch (lua_type(L(), -1)) {
        case LUA_TBOOLEAN: value = lua_toboolean(L(), -1) != 0; break;
        case LUA_TNUMBER:
          if (lua_isinteger(L(), -1)) {
            value = static_cast<std::int64_t>(lua_tointeger(L(), -1));
          } else {
            value = static_cast<double>(lua_tonumber(L(), -1));
          }
          break;
        case LUA_TSTRING: {
          std::size_t size = 0;
          const char* text = lua_tolstring(L(), -1, &size);
          value = std::string(text, size);
          break;
        }
        default: {
          std::string bad = luaL_typename(L(), -1);
          lua_settop(L(), 0);
          return utils::fail(utils::errorf("a value of type {}", bad));
        }
      }
      table.emplace(std::string(key, length), std::move(value));
      lua_pop(L(), 1);
    }
    return table;
  }

  std::unique_ptr<lua_State, Close> state_;
};

}  // namespace trelvo::test
