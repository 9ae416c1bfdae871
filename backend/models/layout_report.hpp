#pragma once

#include <array>
#include <cstdint>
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

// One PD object of the slots, placed on the device's process data the way the script reads it.
struct ReadValue {
  std::string path;  // JSON Pointer of its entry in the body: "/6/entries/1"
  std::string name;
  std::string unit;
  std::string slot;  // the key of its slot
  bool delivered = false;  // whether the script delivers a value under `name` from it
  // [byte, bit] of every process-data bit the value depends on, bytes from the first byte
  // of the process data, bit 0 the least significant; for a value not delivered, the bits
  // it would be read from. Empty without an item to read from.
  std::vector<std::array<std::int64_t, 2>> bits;

  bool operator==(const ReadValue&) const = default;
};

// The check's answer: the findings, the slots as the conversion made them, the script
// exactly as a save would install it (none when rendering fails), and one read value per
// PD object of the slots, in their order.
struct LayoutReport {
  std::vector<Finding> findings;
  std::vector<Slot> slots;
  std::optional<std::string> script;
  std::vector<ReadValue> values;

  bool operator==(const LayoutReport&) const = default;
};

}  // namespace trelvo::models
