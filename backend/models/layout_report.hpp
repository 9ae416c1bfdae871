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

// Where one slot of the conversion lies in the process data: the key of its item, how the
// script's block reads that item, and the item's bytes (none when the device has no item of
// that key).
struct SlotPlace {
  std::string key;
  std::string kind;  // "flags", "flag" (one alone: the whole item), "float", "word", "scaled" or "raw"
  std::vector<std::int64_t> bytes;

  bool operator==(const SlotPlace&) const = default;
};

// How the conversion read one byte entry of the body: its first and last byte (a member of a
// "v2" group of single bytes is the byte of its place in the group; a range reaches the last
// byte of its slot, a widened one included), and the slot it went into, if any.
struct ByteEntryPlace {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> slot;

  bool operator==(const ByteEntryPlace&) const = default;
};

// The check's answer: the findings, the slots as the conversion made them, the script
// exactly as a save would install it (none when rendering fails), one read value per PD
// object of the slots, in their order, and what a page needs to draw the layout without
// rules of its own: the size of the device's process data, where each slot lies and how
// each byte entry was read.
struct LayoutReport {
  std::vector<Finding> findings;
  std::vector<Slot> slots;
  std::optional<std::string> script;
  std::vector<ReadValue> values;
  std::int64_t processDataSize = 0;
  std::vector<SlotPlace> slotPlaces;          // one per slot, in the order of `slots`
  std::vector<ByteEntryPlace> byteEntries;    // one per byte entry of the body

  bool operator==(const LayoutReport&) const = default;
};

}  // namespace trelvo::models
