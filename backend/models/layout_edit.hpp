#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/dto/records.hpp"
#include "models/layout_report.hpp"

// One change of a layout made by the service, as the layout workbench asks for it.
namespace trelvo::models {

// A value to place: its type, its first (most significant) byte in the process data and,
// for a boolean, its bit (0 to 7).
struct ValueToAdd {
  std::string dataType;
  std::int64_t byte = 0;
  std::int64_t bit = 0;
  std::string titleKey;
  std::string unit;
  std::string functionTypeKey;
  std::string functionName;

  bool operator==(const ValueToAdd&) const = default;
};

// The body of an edit: the layout and either a value to add or the JSON Pointer of an entry
// to remove ("/3/entries/0").
struct EditRequest {
  dto::ByteEntries layout;
  std::optional<ValueToAdd> add;
  std::string remove;
};

// The answer to an edit. Refused: the findings say why and where such a value can go, and
// nothing else is set. Otherwise the changed layout and the check's findings on it and, for
// an added value, its entry's JSON Pointer and the process-data bits it is read from, as the
// check's values give them.
struct EditAnswer {
  bool refused = false;
  dto::ByteEntries layout;
  std::optional<std::string> path;
  std::vector<std::array<std::int64_t, 2>> bits;
  std::vector<Finding> findings;

  bool operator==(const EditAnswer&) const = default;
};

}  // namespace trelvo::models
