#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/dto/records.hpp"

// The profile records: made per request by the conversion, read by the script generator.
namespace trelvo::models {

// A group of entries that becomes one slot.
struct PreSlot {
  std::int64_t InitByte = 0;
  std::int64_t FinishByte = 0;
  std::vector<dto::Entry> Entries;

  bool operator==(const PreSlot&) const = default;
};

// One named value inside a slot.
struct PDObject {
  std::string Name;
  std::string DataType;
  std::int64_t Byte = 0;
  std::int64_t Position = 0;
  std::int64_t BitLength = 0;
  std::string Unit;
  std::string Description;

  bool operator==(const PDObject&) const = default;
};

// One item of the device's process data as the tolq service delivers it to the script.
struct Slot {
  std::string Key;
  std::string Type;
  std::vector<PDObject> PDObjects;

  bool operator==(const Slot&) const = default;
};

struct CustomProfile {
  std::string DeviceAlias;
  std::string DeviceVersion;
  std::vector<Slot> Slots;

  bool operator==(const CustomProfile&) const = default;
};

}  // namespace trelvo::models
