#include "services/script_engine.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <lua.hpp>

#include "utils/log.hpp"

// Lua reports errors with longjmp. Every function below that Lua can unwind through
// (everything run inside lua_pcall, the hook and the allocator) keeps only trivially
// destructible locals, and every Lua call that may raise runs inside lua_pcall.
namespace trelvo::services {
namespace {

// The count hook fires every this many VM instructions.
constexpr int kHookEvery = 1000;

Script::Guard* guard_of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<Script::Guard*>(ud);
}

// Refusing an allocation makes Lua raise "not enough memory" (after an emergency collection).
void* capped_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* guard = static_cast<Script::Guard*>(ud);
  const std::size_t old = ptr != nullptr ? osize : 0;  // for a new block, osize names its type
  if (nsize == 0) {
    std::free(ptr);
    guard->used -= old;
    return nullptr;
  }
  if (nsize > old && nsize - old > guard->cap - guard->used) {
    guard->refused = true;
    return nullptr;
  }
  void* grown = std::realloc(ptr, nsize);
  if (grown == nullptr) return nullptr;
  guard->used = guard->used - old + nsize;
  return grown;
}

void count_hook(lua_State* L, lua_Debug*) {
  Script::Guard* guard = guard_of(L);
  if (guard->ticks_left > 0) {
    --guard->ticks_left;
    return;
  }
  if (!guard->exhausted) {
    // From now on every instruction fails, so a pcall inside the script cannot swallow
    // the error and go on looping.
    guard->exhausted = true;
    lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
  }
  luaL_error(L, "instruction budget of %I instructions exceeded", static_cast<lua_Integer>(guard->instructions));
}

int panic(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error object is not a string";
  utils::log::error(fmt::format("unprotected Lua error: {}", message));
  return 0;  // Lua aborts the process
}

// print() writes one log line per call instead of raw text on the process's output.
int log_print(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_Buffer line;
  luaL_buffinit(L, &line);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) luaL_addchar(&line, '\t');
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&line);
  }
  luaL_pushresult(&line);
  std::size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  utils::log::info(fmt::format("script of {}: {}", lua_tostring(L, lua_upvalueindex(1)), std::string_view(text, size)));
  return 0;
}

// Lua runs finalizers with hooks off, so the instruction budget cannot stop a __gc that
// never ends; the sandbox therefore refuses metatables that would register one. (A __gc
// field added to a metatable later registers nothing.)
int setmetatable_without_gc(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) {
      return luaL_error(L, "finalizers (__gc) are not available in this sandbox");
    }
    lua_pop(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

struct InstallArgs {
  const char* alias;
  const char* chunkname;
  const char* source;
  std::size_t size;
};

int protected_install(lua_State* L) {
  const auto* args = static_cast<const InstallArgs*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  lua_settop(L, 0);
  static constexpr const char* kRemoved[] = {"load", "loadstring", "dofile", "loadfile", "require", "collectgarbage"};
  for (const char* name : kRemoved) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_pushstring(L, args->alias);
  lua_pushcclosure(L, log_print, 1);
  lua_setglobal(L, "print");
  lua_getglobal(L, "setmetatable");
  lua_pushcclosure(L, setmetatable_without_gc, 1);
  lua_setglobal(L, "setmetatable");

  // Text only: a precompiled chunk can crash the VM.
  if (luaL_loadbufferx(L, args->source, args->size, args->chunkname, "t") != LUA_OK) return lua_error(L);
  lua_call(L, 0, 0);
  lua_pushglobaltable(L);
  lua_pushliteral(L, "transform");
  if (lua_rawget(L, -2) != LUA_TFUNCTION) return luaL_error(L, "the script defines no global function 'transform'");
  return 0;
}

struct CallArgs {
  const char* alias;
  const Items* items;
};

// Leaves `results` and `units` (nil or a table) as the two results, both checked, so that
// reading them afterwards cannot raise.
int protected_transform(lua_State* L) {
  const auto* args = static_cast<const CallArgs*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushglobaltable(L);
  lua_pushliteral(L, "transform");
  if (lua_rawget(L, 1) != LUA_TFUNCTION) return luaL_error(L, "the script no longer defines a global function 'transform'");
  lua_createtable(L, 0, 1);
  lua_pushstring(L, args->alias);
  lua_setfield(L, -2, "deviceAlias");
  lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(args->items->size(), 1u << 20)));
  for (const auto& item : *args->items) {
    lua_pushlstring(L, item.first.data(), item.first.size());
    lua_pushinteger(L, item.second);
    lua_rawset(L, -3);
  }
  lua_call(L, 2, 2);  // stack: globals, results, units

  if (lua_type(L, 2) != LUA_TTABLE)
    return luaL_error(L, "transform returned a %s where the table 'results' belongs", luaL_typename(L, 2));
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING)
      return luaL_error(L, "'results' has a key of type %s; keys are PD object names", luaL_typename(L, -2));
    const int type = lua_type(L, -1);
    if (type != LUA_TBOOLEAN && type != LUA_TNUMBER)
      return luaL_error(L, "results[\"%s\"] is a %s; values are booleans or numbers", lua_tostring(L, -2),
                        luaL_typename(L, -1));
    lua_pop(L, 1);
  }
  if (!lua_isnil(L, 3)) {
    if (lua_type(L, 3) != LUA_TTABLE)
      return luaL_error(L, "transform returned a %s where the table 'units' belongs", luaL_typename(L, 3));
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
      if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING)
        return luaL_error(L, "'units' maps a %s to a %s; it maps PD object names to unit texts", luaL_typename(L, -2),
                          luaL_typename(L, -1));
      lua_pop(L, 1);
    }
  }
  return 2;
}

std::string string_at(lua_State* L, int index) {
  std::size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);  // only called on strings: no conversion
  return std::string(text, size);
}

}  // namespace

Script::Script(std::string alias, const Limits& limits)
    : alias_(std::move(alias)), guard_(std::make_unique<Guard>()) {
  guard_->cap = limits.memory_bytes;
  guard_->instructions = std::max<std::uint64_t>(limits.instructions, 1);
  L_ = lua_newstate(capped_alloc, guard_.get());
  if (L_ != nullptr) lua_atpanic(L_, panic);
}

Script::~Script() {
  if (L_ == nullptr) return;
  arm();
  lua_close(L_);
}

void Script::arm() {
  guard_->ticks_left = std::max<std::uint64_t>(guard_->instructions / kHookEvery, 1);
  guard_->exhausted = false;
  guard_->refused = false;
  lua_sethook(L_, count_hook, LUA_MASKCOUNT, kHookEvery);
}

std::string Script::failure_text(int status) {
  std::string message = lua_type(L_, -1) == LUA_TSTRING
                            ? string_at(L_, -1)
                            : fmt::format("(error object is a {} value)", luaL_typename(L_, -1));
  lua_settop(L_, 0);
  if (guard_->exhausted && message.find("instruction budget") == std::string::npos) {
    message = fmt::format("instruction budget of {} instructions exceeded: {}", guard_->instructions, message);
  }
  if (status == LUA_ERRMEM || (guard_->refused && message == "not enough memory")) {
    message = fmt::format("{}: the script reached its memory cap of {} bytes", message, guard_->cap);
  }
  return message;
}

utils::Result<std::unique_ptr<Script>> Script::load(std::string_view alias, std::string_view name,
                                                    std::string_view source, const Limits& limits) {
  std::unique_ptr<Script> script(new Script(std::string(alias), limits));
  if (script->L_ == nullptr) {
    return utils::fail(utils::errorf("not enough memory: a script state does not fit a cap of {} bytes",
                                     limits.memory_bytes));
  }
  // "=" marks the chunk name as literal, so Lua messages show the application name as is.
  const std::string chunkname = fmt::format("={}", name);
  const InstallArgs args{script->alias_.c_str(), chunkname.c_str(), source.data(), source.size()};
  lua_State* L = script->L_;
  script->arm();
  lua_pushcfunction(L, protected_install);
  lua_pushlightuserdata(L, const_cast<InstallArgs*>(&args));
  const int status = lua_pcall(L, 1, 0, 0);
  if (status != LUA_OK) return utils::fail(utils::Error(script->failure_text(status)));
  lua_settop(L, 0);
  return script;
}

utils::Result<TransformOutput> Script::transform(const Items& items) {
  const std::lock_guard lock(mu_);
  lua_settop(L_, 0);
  arm();
  const CallArgs args{alias_.c_str(), &items};
  lua_pushcfunction(L_, protected_transform);
  lua_pushlightuserdata(L_, const_cast<CallArgs*>(&args));
  const int status = lua_pcall(L_, 1, 2, 0);
  if (status != LUA_OK) return utils::fail(utils::Error(failure_text(status)));

  // Both tables were checked inside the call; lua_next and the readers below neither
  // allocate nor run script code.
  if (lua_checkstack(L_, 3) == 0) {
    lua_settop(L_, 0);
    return utils::fail(utils::Error("not enough memory to read the results"));
  }
  TransformOutput out;
  const int results = lua_gettop(L_) - 1;
  const int units = results + 1;
  lua_pushnil(L_);
  while (lua_next(L_, results) != 0) {
    ResultValue value;
    if (lua_type(L_, -1) == LUA_TBOOLEAN) {
      value = lua_toboolean(L_, -1) != 0;
    } else if (lua_isinteger(L_, -1)) {
      value = static_cast<std::int64_t>(lua_tointeger(L_, -1));
    } else {
      value = static_cast<double>(lua_tonumber(L_, -1));
    }
    out.results.emplace(string_at(L_, -2), value);
    lua_pop(L_, 1);
  }
  if (lua_type(L_, units) == LUA_TTABLE) {
    out.units.emplace();
    lua_pushnil(L_);
    while (lua_next(L_, units) != 0) {
      out.units->emplace(string_at(L_, -2), string_at(L_, -1));
      lua_pop(L_, 1);
    }
  }
  lua_settop(L_, 0);
  return out;
}

}  // namespace trelvo::services
