#include "services/convertion_service.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "utils/convert.hpp"
#include "utils/text.hpp"

namespace trelvo::services {
namespace {

using models::PDObject;
using models::PreSlot;
using models::Slot;
using models::dto::ComplexByteEntry;
using models::dto::Entry;

constexpr std::string_view kV1 = "v1";
constexpr std::string_view kV2 = "v2";
constexpr std::string_view kNoSlot = "0";
constexpr std::string_view kWidenedType = "UInt16";
constexpr std::string_view kFlagDataType = "boolean";
constexpr std::int64_t kGroupSize = 4;

// Byte and bit numbers come from the request unchecked, so the arithmetic on them wraps
// instead of overflowing.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

template <class Table>
auto find_data_type(const Table& table, std::string_view dataType) {
  return std::ranges::find_if(table, [&](const auto& row) { return row.DataType == dataType; });
}

// A byte range "a-b": the first two parts between hyphens ("-5" → "" and "5"; "1-2-3" → "1" and "2").
std::pair<std::string_view, std::string_view> range_parts(std::string_view byteNumber) {
  const std::size_t first_end = byteNumber.find('-');
  const std::string_view rest = byteNumber.substr(first_end + 1);
  return {byteNumber.substr(0, first_end), rest.substr(0, rest.find('-'))};
}

PreSlot range_pre_slot(const ComplexByteEntry& byteEntry) {
  const std::vector<Entry>& entries = *byteEntry.Entries;
  const auto [first, second] = range_parts(byteEntry.ByteNumber);
  // The second part first: its log line, if any, comes before the first part's.
  std::int64_t finishByte = utils::ConvertToNumber(second);
  if (entries.front().DataType == kWidenedType) finishByte = wrapping_add(finishByte, 2);
  const std::int64_t initByte = utils::ConvertToNumber(first);
  return PreSlot{initByte, finishByte, entries};
}

// The "v2" group under construction: four counted byte entries make one pre-slot.
class V2Group {
 public:
  // Adds a byte entry; returns the finished pre-slot when it was the group's fourth.
  std::optional<PreSlot> add(const ComplexByteEntry& byteEntry) {
    if (count_ == 0) {
      open_.InitByte = utils::ConvertToNumber(byteEntry.ByteNumber);
      open_.Entries.reserve(static_cast<std::size_t>(kGroupSize));
    }
    if (count_ == kGroupSize - 1) open_.FinishByte = utils::ConvertToNumber(byteEntry.ByteNumber);
    for (const Entry& entry : *byteEntry.Entries) {
      if (entry.DataType.empty()) continue;
      Entry& placed = open_.Entries.emplace_back(entry);
      placed.ByteNumber = count_;
    }
    if (count_ < kGroupSize - 1) {
      ++count_;
      return std::nullopt;
    }
    count_ = 0;
    return std::exchange(open_, PreSlot{});
  }

 private:
  PreSlot open_;
  std::int64_t count_ = 0;
};

void add_v1_pre_slots(const ComplexByteEntry& byteEntry, std::vector<PreSlot>& out) {
  for (const Entry& entry : *byteEntry.Entries) {
    if (entry.DataType.empty()) continue;
    PreSlot& preSlot = out.emplace_back();
    preSlot.InitByte = utils::ConvertToNumber(byteEntry.ByteNumber);
    preSlot.Entries.push_back(entry);
  }
}

// By value: a caller that is done with its entry moves it in, and the texts move along.
PDObject pd_object(Entry entry) {
  return PDObject{
      .Name = std::move(entry.TitleKey),
      .DataType = getDataType(entry.DataType),
      .Byte = entry.ByteNumber,
      .Position = utils::ConvertToNumber(entry.BitNumber),
      .BitLength = getBitLength(entry.DataType),
      .Unit = std::move(entry.Unit),
      .Description = std::move(entry.FunctionTypeKey),
  };
}

}  // namespace

models::CustomProfile ConvertionServiceImpl::GetCustomProfile(std::string_view deviceAlias,
                                                              std::string_view deviceVersion,
                                                              const models::dto::ByteEntries& entries) const {
  return models::CustomProfile{std::string(deviceAlias), std::string(deviceVersion), getSlots(entries, deviceVersion)};
}

std::shared_ptr<ConvertionServiceImpl> NewConvertionService() { return std::make_shared<ConvertionServiceImpl>(); }

std::vector<PreSlot> getPreSlot(const models::dto::ByteEntries& entries, std::string_view version) {
  std::vector<PreSlot> preSlots;
  if (!entries) return preSlots;
  V2Group group;
  for (const ComplexByteEntry& byteEntry : *entries) {
    if (!byteEntry.Entries || byteEntry.Entries->empty()) continue;
    if (byteEntry.ByteNumber.find('-') != std::string::npos) {
      // A range, for any version; it leaves an open "v2" group as it is.
      preSlots.push_back(range_pre_slot(byteEntry));
    } else if (version == kV2) {
      if (auto complete = group.add(byteEntry)) preSlots.push_back(std::move(*complete));
    } else if (version == kV1) {
      add_v1_pre_slots(byteEntry, preSlots);
    }
  }
  // An incomplete "v2" group at the end makes no slot.
  return preSlots;
}

std::vector<Slot> getSlots(const models::dto::ByteEntries& entries, std::string_view version) {
  std::vector<Slot> slots;
  std::vector<PreSlot> preSlots = getPreSlot(entries, version);
  slots.reserve(preSlots.size());
  for (PreSlot& preSlot : preSlots) {
    Slot& slot = slots.emplace_back();
    slot.Key = getSlotKey(preSlot, version);
    slot.Type = getType(preSlot.Entries);
    // The pre-slot's entries are needed no more.
    slot.PDObjects = getPDObjects(std::move(preSlot.Entries));
  }
  for (Slot& slot : slots) slot = setBitPositions(std::move(slot));
  return slots;
}

std::string getSlotKey(const PreSlot& preSlot, std::string_view version) {
  const bool hasFlag = std::ranges::any_of(preSlot.Entries, [](const Entry& e) { return e.DataType == kFlagDataType; });
  if (version == kV1 && hasFlag) return getVYNKey(preSlot);
  return getSlotNumber(preSlot.InitByte, preSlot.FinishByte, version);
}

std::string getSlotNumber(std::int64_t initByte, std::int64_t finishByte, std::string_view version) {
  std::span<const SlotNumber> table;
  if (version == kV1) {
    table = v1SlotNumbers;
  } else if (version == kV2) {
    table = v2SlotNumbers;
  }
  const auto row = std::ranges::find_if(
      table, [&](const SlotNumber& r) { return r.InitByte == initByte && r.FinishByte == finishByte; });
  return std::string(row == table.end() ? kNoSlot : row->Key);
}

std::string getVYNKey(const PreSlot& preSlot) {
  if (preSlot.Entries.empty()) return {};
  // Every row tried converts the bit number anew, so an unreadable one logs once per try;
  // a readable one is read once up front (the same result, without the repeated work).
  const std::string& bitNumber = preSlot.Entries.front().BitNumber;
  const auto readable = utils::parse_decimal(bitNumber);
  for (const StatusBitKey& row : statusBitKeys) {
    if (row.Byte != preSlot.InitByte) continue;
    const std::int64_t bit = readable ? *readable : utils::ConvertToNumber(bitNumber);
    if (bit == row.Bit) return std::string(row.Key);
  }
  return {};
}

std::string getType(std::span<const Entry> entries) {
  for (const Entry& entry : entries) {
    const auto row = find_data_type(slotTypes, entry.DataType);
    if (row != slotTypes.end()) return std::string(row->Type);
  }
  return {};
}

std::vector<PDObject> getPDObjects(std::span<const Entry> entries) {
  std::vector<PDObject> objects;
  objects.reserve(entries.size());
  for (const Entry& entry : entries) objects.push_back(pd_object(entry));
  return objects;
}

std::vector<PDObject> getPDObjects(std::vector<Entry>&& entries) {
  std::vector<PDObject> objects;
  objects.reserve(entries.size());
  for (Entry& entry : entries) objects.push_back(pd_object(std::move(entry)));
  return objects;
}

std::string getDataType(std::string_view dataType) {
  std::string out = utils::ToUpper(dataType);
  std::erase(out, ' ');
  return out;
}

std::int64_t getBitLength(std::string_view dataType) {
  const auto row = find_data_type(bitLengths, dataType);
  return row == bitLengths.end() ? 0 : row->Length;
}

Slot setBitPositions(Slot slot) {
  if (slot.Type == "scaler") {
    for (PDObject& pd : slot.PDObjects) pd.Position = wrapping_mul(pd.Byte, 8);
  } else if (slot.Type == "flag") {
    for (PDObject& pd : slot.PDObjects) pd.Position = wrapping_add(pd.Position, wrapping_mul(pd.Byte, 8));
  }
  return slot;
}

}  // namespace trelvo::services
