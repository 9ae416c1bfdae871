#include "services/layout_places.hpp"

#include <cstdint>
#include <optional>

#include "services/lua_script_generator_service.hpp"
#include "services/process_data.hpp"

namespace trelvo::services {

std::string_view slotKind(const models::Slot& slot, std::string_view deviceVersion) {
  switch (getSlotReading(slot.Type, slot.PDObjects.size(), deviceVersion)) {
    case SlotReading::FlagBits: return "flags";
    case SlotReading::Float: return "float";
    case SlotReading::Rpm: return "word";
    case SlotReading::Scaler: return "scaled";
    // One boolean alone, or a "v1" status bit: the whole item under the flag's name.
    case SlotReading::Plain: return slot.Type == "flag" ? "flag" : "raw";
  }
  return "raw";
}

void addPlaces(models::LayoutReport& report, std::string_view deviceVersion, const ConversionTrace& trace) {
  report.processDataSize = processDataSize(deviceVersion);
  report.slotPlaces.clear();
  report.slotPlaces.reserve(report.slots.size());
  for (const models::Slot& slot : report.slots) {
    models::SlotPlace& place = report.slotPlaces.emplace_back();
    place.key = slot.Key;
    place.kind = slotKind(slot, deviceVersion);
    const auto item = itemPlace(deviceVersion, slot.Key);
    if (!item) continue;
    // A status item is one bit of one byte; a slot item reads the bytes of its first bit
    // down to its last.
    for (const ProcessDataBit& bit : processDataBits(*item, item->bit ? 1U : ~std::uint32_t{0})) {
      if (place.bytes.empty() || place.bytes.back() != bit.byte) place.bytes.push_back(bit.byte);
    }
  }
  report.byteEntries.clear();
  report.byteEntries.reserve(trace.byteEntries.size());
  for (const TracedByteEntry& traced : trace.byteEntries) {
    const ByteNumberRead& read = traced.byteNumber;
    report.byteEntries.push_back({read.first, read.range ? read.last : read.first, std::nullopt});
  }
  for (std::size_t s = 0; s < trace.slots.size(); ++s) {
    const TracedSlot& slot = trace.slots[s];
    for (const std::size_t member : trace.byte_entries_of(slot)) {
      models::ByteEntryPlace& entry = report.byteEntries[member];
      if (entry.slot) continue;  // a "v1" byte entry of several status bits: its first
      entry.slot = static_cast<std::int64_t>(s);
      // A range reads its slot's bytes; a member of a group, the byte the grouping placed it on.
      const std::optional<std::int64_t> groupByte = trace.byteEntries[member].groupByte;
      entry.first = slot.range ? slot.InitByte : groupByte.value_or(slot.InitByte);
      entry.last = slot.range ? slot.FinishByte : entry.first;
    }
  }
}

}  // namespace trelvo::services
