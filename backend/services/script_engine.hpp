#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"

struct lua_State;

// The script engine: one sandboxed Lua 5.4 state per loaded script, for the preview of a
// layout and for the development stand-in of the tolq service.
// A script sees only the base, string, table and math libraries, without the functions
// that load code or drive the collector and without finalizers, and every call into it runs
// under an instruction budget and a memory cap, so a runaway script fails its call and
// nothing else.
namespace trelvo::services {

struct Limits {
  // VM instructions that one call may run: the top level at install, or one transform.
  std::uint64_t instructions = 20'000'000;
  // Bytes that the whole state may hold at any moment.
  std::size_t memory_bytes = 32u << 20;
};

// A value of `results`: a flag bit or a number, as Lua gave it.
using ResultValue = std::variant<bool, std::int64_t, double>;

struct TransformOutput {
  std::map<std::string, ResultValue> results;
  // Present only when the call returned a second table (the first call of a generated script).
  std::optional<std::map<std::string, std::string>> units;
};

// Item names and raw integer values, as the engine hands them to `transform`.
using Items = std::vector<std::pair<std::string, std::int64_t>>;

class Script {
 public:
  // Compiles `source` (text only, never a precompiled chunk), runs its top level once and
  // checks that it defined a global function `transform`. `name` names the chunk in
  // error messages; `alias` is passed to `transform` inside `sourceInfo`.
  static utils::Result<std::unique_ptr<Script>> load(std::string_view alias, std::string_view name,
                                                     std::string_view source, const Limits& limits);

  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  ~Script();

  // Calls transform(sourceInfo, items). Calls are serialised; globals persist between them.
  utils::Result<TransformOutput> transform(const Items& items);

  // The guard's book-keeping; public only so that the C callbacks can reach it.
  struct Guard {
    std::size_t used = 0;
    std::size_t cap = 0;
    std::uint64_t ticks_left = 0;
    bool exhausted = false;  // the budget ran out during this call
    bool refused = false;    // an allocation was refused during this call
    std::uint64_t instructions = 0;
  };

 private:
  Script(std::string alias, const Limits& limits);
  void arm();  // a fresh budget for the next call
  std::string failure_text(int status);

  std::string alias_;
  std::unique_ptr<Guard> guard_;  // the allocator's user data: stable while the state lives
  lua_State* L_ = nullptr;
  std::mutex mu_;
};

}  // namespace trelvo::services
