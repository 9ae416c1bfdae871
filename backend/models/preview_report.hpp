#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/dto/records.hpp"
#include "models/layout_report.hpp"

// A layout's script run on process data given by hand, without the tolq service.
namespace trelvo::models {

// The body of a preview: the layout and the device's raw process data.
struct PreviewRequest {
  dto::ByteEntries layout;
  std::vector<std::uint8_t> processData;
};

using PreviewValue = dto::ScriptValue;

// The check's findings, the items the tolq service would hand the script, what the script's
// first call returned (none when it raised) and the script itself.
struct PreviewReport {
  std::vector<Finding> findings;
  std::vector<std::pair<std::string, std::int64_t>> items;
  std::vector<std::pair<std::string, PreviewValue>> values;
  std::vector<std::pair<std::string, std::string>> units;
  std::optional<std::string> script;

  bool operator==(const PreviewReport&) const = default;
};

}  // namespace trelvo::models
