#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "models/profile.hpp"
#include "services/script_engine.hpp"
#include "utils/error.hpp"

// The items the tolq service makes of a device's raw process data. Bytes count from the
// first byte of the process data, bits within a byte from the least significant (bit 0). A
// slot item is its slot's four bytes read as one 32-bit number, the first byte the most
// significant; a "v1" status item is one bit of bytes 16 to 19.
namespace trelvo::services {

// Where the tolq service takes an item from: four bytes from `firstByte`, or one bit.
struct ItemPlace {
  std::int64_t firstByte = 0;
  std::optional<std::int64_t> bit;  // set for a status item

  bool operator==(const ItemPlace&) const = default;
};

// The item of `key` for a device of `version`; nothing when the tolq service delivers no
// item of that name (a key "0", an empty key, any version other than "v1" and "v2").
std::optional<ItemPlace> itemPlace(std::string_view version, std::string_view key);

// How many bytes of process data a device of `version` has: 20 for "v1", 32 for "v2", 0 else.
std::int64_t processDataSize(std::string_view version);

struct ProcessDataBit {
  std::int64_t byte = 0;
  std::int64_t bit = 0;

  bool operator==(const ProcessDataBit&) const = default;
};

// The bits of the process data that bits `itemBits` of an item (bit 0 its least
// significant) come from, by byte and from each byte's most significant bit down. A status
// item has its bit 0 only.
std::vector<ProcessDataBit> processDataBits(const ItemPlace& place, std::uint32_t itemBits);

// The items the tolq service hands the script for these slots, one per distinct key, in
// slot order: slot items as unsigned 32-bit numbers except those of float slots, which go as
// signed ones (the float conversion of the script wants the two's complement), status items
// as 0 or 1. Fails when the bytes end before an item's.
utils::Result<Items> itemsFromBytes(std::string_view version, std::span<const models::Slot> slots,
                                    std::span<const std::uint8_t> bytes);

// The process data of a device of `version` that gives these items: the inverse of
// itemsFromBytes, zeros where no item reads. Fails for an item the version does not have or
// a value its item cannot hold.
utils::Result<std::vector<std::uint8_t>> bytesFromItems(std::string_view version, const Items& items);

}  // namespace trelvo::services
