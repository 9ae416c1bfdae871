/*
 * Translates between a device's raw bytes and the named integers that a script takes, in both
 * directions. Reading and writing both find an item through itemPlace, so its tables alone decide
 * where a name lies, and a change there moves both together. Nothing is kept between calls, and a
 * failure returns an error instead of a partial result.
 */
#include "services/process_data.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "services/convertion_service.hpp"

namespace trelvo::services {
namespace {

constexpr std::int64_t kItemBytes = 4;

}  // namespace

std::optional<ItemPlace> itemPlace(std::string_view version, std::string_view key) {
  const auto slot_in = [&](const auto& table) -> std::optional<ItemPlace> {
    const auto row = std::ranges::find(table, key, &SlotNumber::Key);
    if (row == table.end()) return std::nullopt;
    return ItemPlace{row->InitByte, std::nullopt};
  };
  if (version == "v2") return slot_in(v2SlotNumbers);
  if (version != "v1") return std::nullopt;
  // Slots are searched first, so a name found in both tables would be a slot item.
  if (auto slot = slot_in(v1SlotNumbers)) return slot;
  const auto row = std::ranges::find(statusBitKeys, key, &StatusBitKey::Key);
  if (row == statusBitKeys.end()) return std::nullopt;
  return ItemPlace{row->Byte, row->Bit};
}

std::int64_t processDataSize(std::string_view version) {
  if (version == "v1") return 20;
  if (version == "v2") return 32;
  return 0;
}

std::vector<ProcessDataBit> processDataBits(const ItemPlace& place, std::uint32_t itemBits) {
  if (place.bit) {
    if ((itemBits & 1U) == 0) return {};
    return {{place.firstByte, *place.bit}};
  }
  std::vector<ProcessDataBit> bits;
  for (int p = 31; p >= 0; --p) {
    // Bit 31 comes from bit 7 of the first byte. For p = 8, the byte is firstByte + 4 - 1 - 1, the
    // third one, and the bit is 0.
    if ((itemBits >> p & 1U) != 0) bits.push_back({place.firstByte + kItemBytes - 1 - p / 8, p % 8});
  }
  return bits;
}

utils::Result<Items> itemsFromBytes(std::string_view version, std::span<const models::Slot> slots,
                                    std::span<const std::uint8_t> bytes) {
  Items items;
  std::set<std::string_view> seen;
  const auto size = static_cast<std::int64_t>(bytes.size());
  for (const models::Slot& slot : slots) {
    const auto place = itemPlace(version, slot.Key);
    // Unknown keys are skipped without an error. Of slots with the same key the first counts, and
    // its type decides the sign.
    if (!place || !seen.insert(slot.Key).second) continue;
    const std::int64_t last = place->bit ? place->firstByte : place->firstByte + kItemBytes - 1;
    // An item starting at byte 28 ends at byte 31, so 31 bytes fail and 32 pass.
    if (last >= size) {
      return utils::fail(utils::errorf("the process data holds {} bytes; item \"{}\" needs bytes {} to {}", size,
                                       slot.Key, place->firstByte, last));
    }
    if (place->bit) {
      items.emplace_back(slot.Key, (bytes[place->firstByte] >> *place->bit) & 1);
      continue;
    }
    std::uint32_t value = 0;
    for (std::int64_t b = place->firstByte; b <= last; ++b) value = (value << 8) | bytes[b];
    // The bytes FF FF FF FE give -2 for a float slot and 4294967294 for any other.
    const std::int64_t raw = slot.Type == "float" ? std::int64_t{static_cast<std::int32_t>(value)} : std::int64_t{value};
    items.emplace_back(slot.Key, raw);
  }
  return items;
}

utils::Result<std::vector<std::uint8_t>> bytesFromItems(std::string_view version, const Items& items) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(processDataSize(version)));
  for (const auto& [key, value] : items) {
    const auto place = itemPlace(version, key);
    if (!place) return utils::fail(utils::errorf("a \"{}\" device has no item \"{}\"", version, key));
    if (place->bit) {
      if (value != 0 && value != 1) {
        return utils::fail(utils::errorf("status item \"{}\" is {}, not 0 or 1", key, value));
      }
      // Status items share bytes, so each bit is OR-ed in to keep those already set.
      bytes[place->firstByte] |= static_cast<std::uint8_t>(value << *place->bit);
      continue;
    }
    // Both signed and unsigned readings are accepted: -2 and 4294967294 write the same four bytes.
    if (value < INT32_MIN || value > UINT32_MAX) {
      return utils::fail(utils::errorf("item \"{}\" is {}, which does not fit 32 bits", key, value));
    }
    const auto word = static_cast<std::uint32_t>(value);
    for (std::int64_t b = 0; b < kItemBytes; ++b) {
      bytes[place->firstByte + b] = static_cast<std::uint8_t>(word >> (8 * (kItemBytes - 1 - b)));
    }
  }
  return bytes;
}

}  // namespace trelvo::services
