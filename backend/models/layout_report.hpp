#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/profile.hpp"

// What the layout check tells an integrator about a device's byte entries.
namespace trelvo::models {

// One mistake in a layout, located in the request body.
struct Finding {
  std::string path;      // JSON Pointer into the body: "/2/entries/0/dataType"
  std::string code;      // stable kebab-case identifier: "unknown-data-type"
  std::string severity;  // "error" or "warning"
  std::string message;   // one sentence naming the value found and what would be accepted

  bool operator==(const Finding&) const = default;
};

// The check's answer: the findings, the slots as the conversion made them, and the script
// exactly as a save would install it (none when rendering fails).
struct LayoutReport {
  std::vector<Finding> findings;
  std::vector<Slot> slots;
  std::optional<std::string> script;

  bool operator==(const LayoutReport&) const = default;
};

}  // namespace trelvo::models
