#include "services/convertion_service.hpp"

#include <algorithm>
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

// One entry of a pre-slot as the grouping places it: the request's entry, left where it is,
// and the byte number that the pre-slot gives it ("v2" groups renumber, the rest keep theirs).
struct PlacedEntry {
  const Entry* entry;
  std::int64_t byte;
};

// A pre-slot over the request's entries: `count` placed entries from `first` on in the
// grouping's one list. The slot building reads the entries in place, so their texts are
// copied once, into the PD objects, instead of into pre-slots first.
struct PreSlotView {
  std::int64_t InitByte = 0;
  std::int64_t FinishByte = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};

// Where each placed entry and each pre-slot came from in the request, kept only when the
// layout check asks for it, so that the save's conversion does none of this work.
struct PreSlotSource {
  std::array<std::size_t, 4> byteEntries{};
  std::uint8_t count = 0;
  bool range = false;
};

template <bool Traced>
struct Grouping {
  std::vector<PlacedEntry> entries;
  std::vector<PreSlotView> preSlots;
  std::vector<TracedEntry> traced;         // traced: one per placed entry
  std::vector<PreSlotSource> sources;      // traced: one per pre-slot
  std::vector<std::size_t> openGroup;      // traced: byte entries of a "v2" group left incomplete

  std::span<const PlacedEntry> entries_of(const PreSlotView& preSlot) const {
    return std::span(entries).subspan(preSlot.first, preSlot.count);
  }
  // Appends a pre-slot whose entries are those placed since `first`.
  void close(std::int64_t initByte, std::int64_t finishByte, std::size_t first) {
    preSlots.push_back(PreSlotView{initByte, finishByte, first, entries.size() - first});
  }
  void place(const Entry& entry, std::int64_t byte, EntryOrigin origin) {
    entries.push_back(PlacedEntry{&entry, byte});
    if constexpr (Traced) traced.push_back(TracedEntry{origin, byte});
  }
};

// The save's conversion logs unreadable numbers; the layout check reports them as findings
// instead, so its own grouping reads them silently, to the same values.
std::int64_t read_number(std::string_view text, bool logged) {
  return logged ? utils::ConvertToNumber(text) : readNumber(text).value;
}

// The steps of the slot building read entries through these, so that one implementation
// serves the pre-slots of the package's API (entries by value) and the grouping's views.
const Entry& entry_of(const Entry& entry) { return entry; }
const Entry& entry_of(const PlacedEntry& placed) { return *placed.entry; }
std::int64_t byte_of(const Entry& entry) { return entry.ByteNumber; }
std::int64_t byte_of(const PlacedEntry& placed) { return placed.byte; }

template <bool Traced>
void add_range_pre_slot(const ComplexByteEntry& byteEntry, std::size_t index, Grouping<Traced>& out) {
  const std::vector<Entry>& entries = *byteEntry.Entries;
  const auto [first, second] = range_parts(byteEntry.ByteNumber);
  // The second part first: its log line, if any, comes before the first part's.
  std::int64_t finishByte = read_number(second, !Traced);
  if (entries.front().DataType == kWidenedType) finishByte = wrapping_add(finishByte, 2);
  const std::int64_t initByte = read_number(first, !Traced);
  const std::size_t start = out.entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) out.place(entries[i], entries[i].ByteNumber, {index, i});
  out.close(initByte, finishByte, start);
  if constexpr (Traced) out.sources.push_back(PreSlotSource{{index}, 1, true});
}

// The "v2" group under construction: four counted byte entries make one pre-slot. Its
// entries wait here, since a range may complete a pre-slot of its own in the meantime.
template <bool Traced>
class V2Group {
 public:
  void add(const ComplexByteEntry& byteEntry, std::size_t index, Grouping<Traced>& out) {
    if (count_ == 0) initByte_ = read_number(byteEntry.ByteNumber, !Traced);
    if (count_ == kGroupSize - 1) finishByte_ = read_number(byteEntry.ByteNumber, !Traced);
    const std::vector<Entry>& entries = *byteEntry.Entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].DataType.empty()) continue;
      open_.push_back(PlacedEntry{&entries[i], count_});
      if constexpr (Traced) openTraced_.push_back(TracedEntry{{index, i}, count_});
    }
    if constexpr (Traced) source_.byteEntries[static_cast<std::size_t>(count_)] = index;
    if (count_ < kGroupSize - 1) {
      ++count_;
      return;
    }
    const std::size_t start = out.entries.size();
    out.entries.insert(out.entries.end(), open_.begin(), open_.end());
    out.close(initByte_, finishByte_, start);
    open_.clear();
    if constexpr (Traced) {
      out.traced.insert(out.traced.end(), openTraced_.begin(), openTraced_.end());
      openTraced_.clear();
      source_.count = kGroupSize;
      out.sources.push_back(source_);
    }
    initByte_ = finishByte_ = count_ = 0;
  }

  // The byte entries of a group that the end of the list leaves incomplete.
  void leave_open(Grouping<Traced>& out) const {
    if constexpr (Traced) {
      const auto held = std::span(source_.byteEntries).first(static_cast<std::size_t>(count_));
      out.openGroup.assign(held.begin(), held.end());
    }
  }

 private:
  std::vector<PlacedEntry> open_;
  std::vector<TracedEntry> openTraced_;
  PreSlotSource source_;
  std::int64_t initByte_ = 0;
  std::int64_t finishByte_ = 0;
  std::int64_t count_ = 0;
};

template <bool Traced>
void add_v1_pre_slots(const ComplexByteEntry& byteEntry, std::size_t index, Grouping<Traced>& out) {
  const std::vector<Entry>& entries = *byteEntry.Entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].DataType.empty()) continue;
    const std::size_t start = out.entries.size();
    out.place(entries[i], entries[i].ByteNumber, {index, i});
    out.close(read_number(byteEntry.ByteNumber, !Traced), 0, start);
    if constexpr (Traced) out.sources.push_back(PreSlotSource{{index}, 1, false});
  }
}

// The pre-slot grouping, over the request's entries.
template <bool Traced>
Grouping<Traced> group(const models::dto::ByteEntries& entries, std::string_view version) {
  Grouping<Traced> out;
  if (!entries) return out;
  // Every entry is placed at most once, and every pre-slot takes at least one entry of the
  // input, so the number of entries bounds both lists.
  std::size_t total = 0;
  for (const ComplexByteEntry& byteEntry : *entries) total += byteEntry.Entries ? byteEntry.Entries->size() : 0;
  out.entries.reserve(total);
  out.preSlots.reserve(total);
  if constexpr (Traced) {
    out.traced.reserve(total);
    out.sources.reserve(total);
  }
  V2Group<Traced> v2Group;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const ComplexByteEntry& byteEntry = (*entries)[index];
    if (!byteEntry.Entries || byteEntry.Entries->empty()) continue;
    if (byteEntry.ByteNumber.find('-') != std::string::npos) {
      // A range, for any version; it leaves an open "v2" group as it is.
      add_range_pre_slot(byteEntry, index, out);
    } else if (version == kV2) {
      v2Group.add(byteEntry, index, out);
    } else if (version == kV1) {
      add_v1_pre_slots(byteEntry, index, out);
    }
  }
  // An incomplete "v2" group at the end makes no slot.
  v2Group.leave_open(out);
  return out;
}

template <class Entries>
std::string vyn_key(std::int64_t initByte, const Entries& entries, bool logged = true) {
  if (std::ranges::empty(entries)) return {};
  // Every row tried converts the bit number anew, so an unreadable one logs once per try;
  // a readable one is read once up front (the same result, without the repeated work).
  const std::string& bitNumber = entry_of(*std::ranges::begin(entries)).BitNumber;
  const auto readable = utils::read_decimal(bitNumber);
  for (const StatusBitKey& row : statusBitKeys) {
    if (row.Byte != initByte) continue;
    const std::int64_t bit = readable ? *readable : read_number(bitNumber, logged);
    if (bit == row.Bit) return std::string(row.Key);
  }
  return {};
}

template <class Entries>
std::string slot_key(std::int64_t initByte, std::int64_t finishByte, const Entries& entries,
                     std::string_view version, bool logged = true) {
  const bool hasFlag = std::ranges::any_of(entries, [](const auto& e) { return entry_of(e).DataType == kFlagDataType; });
  if (version == kV1 && hasFlag) return vyn_key(initByte, entries, logged);
  return getSlotNumber(initByte, finishByte, version);
}

template <class Entries>
std::string slot_type(const Entries& entries) {
  for (const auto& e : entries) {
    const auto row = find_data_type(slotTypes, entry_of(e).DataType);
    if (row != slotTypes.end()) return std::string(row->Type);
  }
  return {};
}

PDObject pd_object(const Entry& entry, std::int64_t byte) {
  return PDObject{
      .Name = entry.TitleKey,
      .DataType = getDataType(entry.DataType),
      .Byte = byte,
      .Position = utils::ConvertToNumber(entry.BitNumber),
      .BitLength = getBitLength(entry.DataType),
      .Unit = entry.Unit,
      .Description = entry.FunctionTypeKey,
  };
}

template <class Entries>
std::vector<PDObject> pd_objects(const Entries& entries) {
  std::vector<PDObject> objects;
  objects.reserve(std::ranges::size(entries));
  for (const auto& e : entries) objects.push_back(pd_object(entry_of(e), byte_of(e)));
  return objects;
}

}  // namespace

models::CustomProfile ConvertionServiceImpl::GetCustomProfile(std::string_view deviceAlias,
                                                              std::string_view deviceVersion,
                                                              const models::dto::ByteEntries& entries) const {
  return models::CustomProfile{std::string(deviceAlias), std::string(deviceVersion), getSlots(entries, deviceVersion)};
}

std::shared_ptr<ConvertionServiceImpl> NewConvertionService() { return std::make_shared<ConvertionServiceImpl>(); }

std::vector<PreSlot> getPreSlot(const models::dto::ByteEntries& entries, std::string_view version) {
  const auto grouping = group<false>(entries, version);
  std::vector<PreSlot> preSlots;
  preSlots.reserve(grouping.preSlots.size());
  for (const PreSlotView& view : grouping.preSlots) {
    PreSlot& preSlot = preSlots.emplace_back(PreSlot{view.InitByte, view.FinishByte, {}});
    preSlot.Entries.reserve(view.count);
    for (const PlacedEntry& placed : grouping.entries_of(view)) {
      Entry& entry = preSlot.Entries.emplace_back(*placed.entry);
      entry.ByteNumber = placed.byte;
    }
  }
  return preSlots;
}

std::vector<Slot> getSlots(const models::dto::ByteEntries& entries, std::string_view version) {
  const auto grouping = group<false>(entries, version);
  std::vector<Slot> slots;
  slots.reserve(grouping.preSlots.size());
  for (const PreSlotView& preSlot : grouping.preSlots) {
    const std::span<const PlacedEntry> placed = grouping.entries_of(preSlot);
    Slot& slot = slots.emplace_back();
    slot.Key = slot_key(preSlot.InitByte, preSlot.FinishByte, placed, version);
    slot.Type = slot_type(placed);
    slot.PDObjects = pd_objects(placed);
  }
  for (Slot& slot : slots) slot = setBitPositions(std::move(slot));
  return slots;
}

std::string getSlotKey(const PreSlot& preSlot, std::string_view version) {
  return slot_key(preSlot.InitByte, preSlot.FinishByte, preSlot.Entries, version);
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

std::string getVYNKey(const PreSlot& preSlot) { return vyn_key(preSlot.InitByte, preSlot.Entries); }

std::string getType(std::span<const Entry> entries) { return slot_type(entries); }

std::vector<PDObject> getPDObjects(std::span<const Entry> entries) { return pd_objects(entries); }

std::string getDataType(std::string_view dataType) {
  std::string out = utils::ToUpper(dataType);
  std::erase(out, ' ');
  return out;
}

std::int64_t getBitLength(std::string_view dataType) {
  const auto row = find_data_type(bitLengths, dataType);
  return row == bitLengths.end() ? 0 : row->Length;
}

std::int64_t finalPosition(std::string_view slotType, std::int64_t byte, std::int64_t position) {
  if (slotType == "scaler") return wrapping_mul(byte, 8);
  if (slotType == "flag") return wrapping_add(position, wrapping_mul(byte, 8));
  return position;
}

Slot setBitPositions(Slot slot) {
  for (PDObject& pd : slot.PDObjects) pd.Position = finalPosition(slot.Type, pd.Byte, pd.Position);
  return slot;
}

NumberRead readNumber(std::string_view text) {
  const auto value = utils::read_decimal(text);
  return value ? NumberRead{*value, true} : NumberRead{};
}

ByteNumberRead readByteNumber(std::string_view byteNumber) {
  if (byteNumber.find('-') == std::string_view::npos) {
    const NumberRead byte = readNumber(byteNumber);
    return ByteNumberRead{byte.value, byte.value, false, byte.exact};
  }
  const auto [firstPart, secondPart] = range_parts(byteNumber);
  const NumberRead first = readNumber(firstPart);
  const NumberRead last = readNumber(secondPart);
  // Exactly two parts: the second one runs to the end of the text.
  const bool twoParts = secondPart.data() + secondPart.size() == byteNumber.data() + byteNumber.size();
  return ByteNumberRead{first.value, last.value, true, first.exact && last.exact && twoParts};
}

ConversionTrace traceConversion(const models::dto::ByteEntries& entries, std::string_view version) {
  auto grouping = group<true>(entries, version);
  ConversionTrace trace;
  trace.slots.reserve(grouping.preSlots.size());
  for (std::size_t slotIndex = 0; slotIndex < grouping.preSlots.size(); ++slotIndex) {
    const PreSlotView& preSlot = grouping.preSlots[slotIndex];
    const std::span<const PlacedEntry> placed = grouping.entries_of(preSlot);
    const PreSlotSource& source = grouping.sources[slotIndex];
    trace.slots.push_back(TracedSlot{
        .InitByte = preSlot.InitByte,
        .FinishByte = preSlot.FinishByte,
        .Key = slot_key(preSlot.InitByte, preSlot.FinishByte, placed, version, false),
        .Type = slot_type(placed),
        .range = source.range,
        .byteEntries = source.byteEntries,
        .byteEntryCount = source.count,
        .first = preSlot.first,
        .count = preSlot.count,
    });
  }
  trace.entries = std::move(grouping.traced);
  trace.openGroup = std::move(grouping.openGroup);
  if (entries) {
    trace.byteNumbers.reserve(entries->size());
    for (const ComplexByteEntry& byteEntry : *entries) trace.byteNumbers.push_back(readByteNumber(byteEntry.ByteNumber));
  }
  return trace;
}

}  // namespace trelvo::services
