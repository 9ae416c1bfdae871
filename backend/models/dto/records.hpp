#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The records that cross the process boundary as JSON. A list that JSON gave as null
// (or left out) is std::nullopt; a present, empty list is an empty vector.
namespace trelvo::models::dto {

// One field inside a byte entry.
struct Entry {
  std::int64_t ByteNumber = 0;
  std::string BitNumber;
  std::string DataType;
  std::string TitleKey;
  std::string FunctionTypeKey;
  std::string FunctionName;
  std::string Unit;

  bool operator==(const Entry&) const = default;
};

// One byte, or a byte range such as "0-3", of a device's process data.
struct ComplexByteEntry {
  std::string ByteNumber;
  std::optional<std::vector<Entry>> Entries;

  bool operator==(const ComplexByteEntry&) const = default;
};

using ByteEntries = std::optional<std::vector<ComplexByteEntry>>;

// One switch of the tolq service's data selector.
struct State {
  std::string ID;
  bool Enabled = false;

  bool operator==(const State&) const = default;
};

struct DataSelector {
  std::optional<std::vector<State>> BoolFlags;
  std::optional<std::vector<State>> PdValues;

  bool operator==(const DataSelector&) const = default;
};

struct ScriptInfo {
  std::string DeviceAlias;
  std::string AppName;
  std::int64_t ScriptSize = 0;

  bool operator==(const ScriptInfo&) const = default;
};

// A value of a script's results: a flag bit, an integer or a float, as Lua gave it.
using ScriptValue = std::variant<bool, std::int64_t, double>;

// What the tolq service answers for process data run through a device's script.
struct ScriptResults {
  std::map<std::string, ScriptValue> results;
  // Only when the call returned a second table, names to units.
  std::optional<std::map<std::string, std::string>> units;

  bool operator==(const ScriptResults&) const = default;
};

}  // namespace trelvo::models::dto
