/*
 * Turns a device's byte entries into a custom profile, and keeps a trace of where each slot and PD
 * object came from. Grouping walks the entries once, reads their numbers and writes slots and
 * placed entries into a ConversionTrace; build_slots then gives the traced slots their keys and
 * types and makes the profile's slots from them. ConvertAppended and ConvertInserted patch an
 * existing trace for one change and run only the second step again, while WithoutByteEntries
 * filters trace and profile together. They rely on two orders in the trace: slots' entries lie
 * back to back in slot order, and bit numbers lie in body order, so a change in the middle must
 * shift the offsets after it.
 */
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
  // The sum is formed in unsigned arithmetic, where overflow is defined: the largest int64 plus 1
  // becomes the smallest int64.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Compares the type text exactly, including case and spaces, and gives the first matching row or
// the table's end, which callers must test before use.
template <class Table>
auto find_data_type(const Table& table, std::string_view dataType) {
  return std::ranges::find_if(table, [&](const auto& row) { return row.DataType == dataType; });
}

// A byte range "a-b": the first two parts between hyphens ("-5" → "" and "5"; "1-2-3" → "1" and "2").
std::pair<std::string_view, std::string_view> range_parts(std::string_view byteNumber) {
  // Without a hyphen, npos + 1 wraps to 0 and both parts would be the whole text, so callers make
  // sure of a hyphen first. The parts are views into byteNumber, which readByteNumber uses to see
  // where the second one ends.
  const std::size_t first_end = byteNumber.find('-');
  const std::string_view rest = byteNumber.substr(first_end + 1);
  return {byteNumber.substr(0, first_end), rest.substr(0, rest.find('-'))};
}

// The pre-slot grouping over the request's entries, written straight into the trace: each
// slot's bytes and entries, the bytes and bits as read. Keys and types come with the slots.
class Grouping {
 public:
  // Keeps references to the context and the body and a view of the version, so these must outlive
  // the run.
  Grouping(const utils::Context& ctx, const std::vector<ComplexByteEntry>& body, std::string_view version,
           NumberLog log)
      : poll_(ctx), body_(body), version_(version), logged_(log == NumberLog::logged) {}

  // Callable on an rvalue only, because it moves the trace out and leaves the object spent.
  ConversionTrace run() && {
    // Every entry is placed at most once, and every slot takes at least one entry of the
    // input, so the number of entries bounds both lists.
    std::size_t total = 0;
    for (const ComplexByteEntry& byteEntry : body_) total += byteEntry.Entries ? byteEntry.Entries->size() : 0;
    // These are upper bounds: "v1" can reach one slot per entry, while ranges and "v2" groups stay
    // below or at it. With the room reserved, the reference open_slot returns is not moved by
    // growth.
    trace_.entries.reserve(total);
    trace_.slots.reserve(total);
    trace_.bitNumbers.reserve(total);
    // Sized up front so that a skipped byte entry still has its element, and indexes here equal
    // those of the body.
    trace_.byteEntries.resize(body_.size());
    for (std::size_t index = 0; index < body_.size(); ++index) {
      TracedByteEntry& traced = trace_.byteEntries[index];
      // Set before the skip below, so that a byte entry without entries gets an empty stretch of
      // bit numbers. Entry counts of 2, 0 and 3 give offsets 0, 2 and 2.
      traced.firstEntry = trace_.bitNumbers.size();
      const ComplexByteEntry& byteEntry = body_[index];
      if (!byteEntry.Entries || byteEntry.Entries->empty()) continue;
      // Counts the entries about to be read rather than those done. The first call looks at the
      // context at once, so a context that has already ended stops the run before anything is
      // read.
      if (poll_.done(byteEntry.Entries->size())) {
        trace_.stopped = true;
        return std::move(trace_);
      }
      // Must come before the choice below, which depends on the hyphen found here; the add methods
      // take the numbers from the trace too. For a version that is neither "v1" nor "v2", a single
      // byte is read but makes no slot.
      read(byteEntry, traced);
      if (traced.byteNumber.range) {
        // A range, for any version; it leaves an open "v2" group as it is.
        add_range(index);
      } else if (version_ == kV2) {
        add_to_group(index);
      } else if (version_ == kV1) {
        add_v1_singles(index);
      }
    }
    // An incomplete "v2" group at the end makes no slot.
    trace_.openGroup.assign(group_.byteEntries.begin(), group_.byteEntries.begin() + group_.count);
    return std::move(trace_);
  }

 private:
  // The one reading of a byte entry's numbers: its byteNumber and every entry's bitNumber.
  void read(const ComplexByteEntry& byteEntry, TracedByteEntry& traced) {
    traced.byteNumber = readByteNumber(byteEntry.ByteNumber);
    // One number per entry, untyped ones included, so that firstEntry plus an entry's index finds
    // its bit number.
    for (const Entry& e : *byteEntry.Entries) trace_.bitNumbers.push_back(readNumber(e.BitNumber));
  }

  // The save's conversion logs each unreadable number as often as it converts it.
  void log_unread(std::string_view text, bool isNumber) const {
    // An empty text also reads as 0 but leaves no log line.
    if (logged_ && !isNumber && !text.empty()) utils::log_not_a_number(text);
  }

  // Makes one slot of the whole range. Its entries are placed whether or not they have a data
  // type, unlike those of single bytes.
  void add_range(std::size_t index) {
    const ComplexByteEntry& byteEntry = body_[index];
    const std::vector<Entry>& entries = *byteEntry.Entries;
    const ByteNumberRead& read = trace_.byteEntries[index].byteNumber;
    const auto [first, second] = range_parts(byteEntry.ByteNumber);
    // The second part first: its log line, if any, comes before the first part's.
    log_unread(second, read.lastIsNumber);
    log_unread(first, read.firstIsNumber);
    // Only the first entry's type decides, and only in this exact spelling; a UInt16 further back
    // leaves the last byte as it was read.
    const bool widened = entries.front().DataType == kWidenedType;
    TracedSlot& slot = open_slot(read.first, widened ? wrapping_add(read.last, kUInt16Widening) : read.last);
    slot.range = true;
    slot.widened = widened;
    slot.byteEntries[0] = index;
    slot.byteEntryCount = 1;
    // A range's entries carry their own byte numbers, so the grouping passes them on unchanged.
    for (std::size_t i = 0; i < entries.size(); ++i) trace_.entries.push_back({{index, i}, entries[i].ByteNumber});
    // open_slot noted where the slot's entries begin, so the growth since then is their count.
    slot.count = trace_.entries.size() - slot.first;
  }

  // Four counted byte entries make one "v2" slot. Their entries wait here, since a range
  // may complete a slot of its own in the meantime.
  struct OpenGroup {
    std::vector<TracedEntry> entries;
    // The indexes of the members so far; only the first `count` are meaningful, since the rest may
    // be left from the group before.
    std::array<std::size_t, kGroupSize> byteEntries{};
    std::int64_t initByte = 0;
    std::int64_t count = 0;
  };

  // Collects byte entries until the fourth completes a slot. For byteNumbers "4", "9", "9", "7"
  // the slot runs from 4 to 7, because the middle two are not looked at.
  void add_to_group(std::size_t index) {
    const ComplexByteEntry& byteEntry = body_[index];
    const ByteNumberRead& read = trace_.byteEntries[index].byteNumber;
    // Only the first and the fourth byte entry's numbers count, and so only they are logged.
    if (group_.count == 0 || group_.count == kGroupSize - 1) log_unread(byteEntry.ByteNumber, read.exact);
    if (group_.count == 0) group_.initByte = read.first;
    const std::vector<Entry>& entries = *byteEntry.Entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // An untyped entry is dropped, but its byte entry still takes a place in the group. The byte
      // given to a placed entry is that place, 0 to 3, not a position in the process data.
      if (!entries[i].DataType.empty()) group_.entries.push_back({{index, i}, group_.count});
    }
    group_.byteEntries[static_cast<std::size_t>(group_.count)] = index;
    if (group_.count < kGroupSize - 1) {
      ++group_.count;
      return;
    }
    // The last byte is the fourth member's own number, which need not be the first one plus 3.
    TracedSlot& slot = open_slot(group_.initByte, read.first);
    std::ranges::copy(group_.byteEntries, slot.byteEntries.begin());
    slot.byteEntryCount = kGroupSize;
    // Members get their byte only once the group is complete, so those of an open group keep an
    // empty groupByte. With a first byte of 4 the places give 4, 5, 6 and 7.
    for (std::size_t place = 0; place < group_.byteEntries.size(); ++place) {
      trace_.byteEntries[group_.byteEntries[place]].groupByte =
          wrapping_add(group_.initByte, static_cast<std::int64_t>(place));
    }
    // Added in one piece only now, after open_slot noted the start: entries added while the group
    // was filling could have been split by a range's entries.
    trace_.entries.insert(trace_.entries.end(), group_.entries.begin(), group_.entries.end());
    slot.count = group_.entries.size();
    group_.entries.clear();
    group_.count = 0;
  }

  // Makes a slot of its own for each typed entry. Three entries on byte 5, one of them untyped,
  // give two slots, both with first byte 5 and last byte 0.
  void add_v1_singles(std::size_t index) {
    const ComplexByteEntry& byteEntry = body_[index];
    const std::vector<Entry>& entries = *byteEntry.Entries;
    const ByteNumberRead& read = trace_.byteEntries[index].byteNumber;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].DataType.empty()) continue;
      // Inside the loop because the number is logged once per typed entry, though it was read only
      // once.
      log_unread(byteEntry.ByteNumber, read.exact);
      // The last byte is 0 whatever the first is, and getSlotNumber looks for exactly that pair.
      TracedSlot& slot = open_slot(read.first, 0);
      slot.byteEntries[0] = index;
      slot.byteEntryCount = 1;
      trace_.entries.push_back({{index, i}, entries[i].ByteNumber});
      slot.count = 1;
    }
  }

  // The caller must append the slot's entries directly afterwards and set `count` itself, as
  // `first` is the current end of the list.
  TracedSlot& open_slot(std::int64_t initByte, std::int64_t finishByte) {
    TracedSlot& slot = trace_.slots.emplace_back();
    slot.InitByte = initByte;
    slot.FinishByte = finishByte;
    slot.first = trace_.entries.size();
    return slot;
  }

  EntryPoll poll_;
  const std::vector<ComplexByteEntry>& body_;
  std::string_view version_;
  bool logged_;
  ConversionTrace trace_;
  OpenGroup group_;
};

ConversionTrace group(const utils::Context& ctx, const models::dto::ByteEntries& entries, std::string_view version,
                      NumberLog log) {
  // A null list is treated as an empty one. Being a const lvalue like *entries, this keeps the
  // choice below from copying the body.
  static const std::vector<ComplexByteEntry> kNone;
  return Grouping(ctx, entries ? *entries : kNone, version, log).run();
}

// Does no checks: the origin must come from a trace whose indexes match this very body.
const Entry& entry_of(const models::dto::ByteEntries& body, EntryOrigin o) {
  return (*(*body)[o.byteEntry].Entries)[o.entry];
}

// The status-bit key of a "v1" slot: from its first entry's bit number, the one the
// grouping read, tried against each row of the slot's byte. ConvertToNumber would convert
// it anew for every row tried, so an unreadable one is logged once per row tried.
std::string vyn_key(std::int64_t initByte, std::string_view bitText, const NumberRead& bit, NumberLog log) {
  for (const StatusBitKey& row : statusBitKeys) {
    if (row.Byte != initByte) continue;
    if (log == NumberLog::logged && !bit.exact && !bitText.empty()) utils::log_not_a_number(bitText);
    // An unreadable bit number has the value 0 and so matches a row for bit 0.
    if (bit.value == row.Bit) return std::string(row.Key);
  }
  // With no matching row the key is empty, unlike the "0" that getSlotNumber gives.
  return {};
}

// Position holds the bare bit number at this stage; setBitPositions turns it into the final one
// once the slot's type is known. The bit length is looked up by the type as written, not by the
// normalised text stored in DataType.
PDObject pd_object(const Entry& entry, std::int64_t byte, const NumberRead& bit, NumberLog log) {
  if (log == NumberLog::logged && !bit.exact && !entry.BitNumber.empty()) utils::log_not_a_number(entry.BitNumber);
  return PDObject{
      .Name = entry.TitleKey,
      .DataType = getDataType(entry.DataType),
      .Byte = byte,
      .Position = bit.value,
      .BitLength = getBitLength(entry.DataType),
      .Unit = entry.Unit,
      .Description = entry.FunctionTypeKey,
  };
}

// The slot building over the grouping: each traced slot gets its key and type, and the
// profile one slot per traced slot, with the PD objects of its entries.
std::vector<Slot> build_slots(const utils::Context& ctx, const models::dto::ByteEntries& body,
                              std::string_view version, ConversionTrace& trace, NumberLog log) {
  EntryPoll poll(ctx);
  std::vector<Slot> slots;
  slots.reserve(trace.slots.size());
  for (TracedSlot& traced : trace.slots) {
    // The extra 1 counts the slot itself, so that slots without entries also move the poll
    // forward.
    if (poll.done(traced.count + 1)) {
      trace.stopped = true;
      break;
    }
    const auto placed = trace.entries_of(traced);
    const auto entry = [&](const TracedEntry& p) -> const Entry& { return entry_of(body, p.origin); };
    // Also true when the flag is not the first entry, as can happen in a range.
    const bool hasFlag = std::ranges::any_of(placed, [&](const TracedEntry& p) { return entry(p).DataType == kFlagDataType; });
    if (version == kV1 && hasFlag) {
      // The key comes from the first entry even if another one is the boolean. There is a first
      // entry, since hasFlag found at least one.
      const TracedEntry& head = placed.front();
      traced.Key = vyn_key(traced.InitByte, entry(head).BitNumber, trace.bit_number(head.origin), log);
    } else {
      traced.Key = getSlotNumber(traced.InitByte, traced.FinishByte, version);
    }
    // The first entry with a type that the table knows names the slot's type; later ones are not
    // consulted, and unknown ones are passed over.
    for (const TracedEntry& p : placed) {
      const auto row = find_data_type(slotTypes, entry(p).DataType);
      if (row == slotTypes.end()) continue;
      traced.Type = row->Type;
      break;
    }
    Slot& slot = slots.emplace_back(Slot{traced.Key, traced.Type, {}});
    slot.PDObjects.reserve(placed.size());
    for (const TracedEntry& p : placed) slot.PDObjects.push_back(pd_object(entry(p), p.byte, trace.bit_number(p.origin), log));
  }
  // Runs after the slots are built because the final position depends on the slot's type.
  for (Slot& slot : slots) slot = setBitPositions(std::move(slot));
  return slots;
}

// Shared last step of full and patched conversions. A trace that was stopped gives a profile
// without slots, and if the context ends during the slot building, the profile keeps the slots
// finished by then.
Conversion conversion_of(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                         const models::dto::ByteEntries& entries, ConversionTrace trace, NumberLog log) {
  Conversion out{{std::string(deviceAlias), std::string(deviceVersion), {}}, std::move(trace)};
  if (out.trace.stopped) return out;
  out.profile.Slots = build_slots(ctx, entries, deviceVersion, out.trace, log);
  return out;
}

bool holds(const ConversionTrace& trace, const TracedSlot& slot, std::size_t byteEntry) {
  // Searches only the members in use: the unused places of the array hold 0 and would pass for
  // byte entry 0.
  return std::ranges::find(trace.byte_entries_of(slot), byteEntry) != trace.byte_entries_of(slot).end();
}

// Where a slot that the grouping completes at byte entry `byteEntry` goes among the others:
// slots come in the order of their last byte entries.
std::size_t slot_after(const ConversionTrace& trace, std::size_t byteEntry) {
  // Slots of the same byte entry count as earlier, so a new one goes behind them. With slots
  // ending at byte entries 0, 2, 2 and 5, one completed at 2 gets index 3.
  const auto later = std::ranges::find_if(
      trace.slots, [&](const TracedSlot& slot) { return trace.byte_entries_of(slot).back() > byteEntry; });
  return static_cast<std::size_t>(later - trace.slots.begin());
}

// Slots' entries lie in `entries` in slot order: the entries of every slot from `fromSlot`
// on move by `count`.
void make_room(ConversionTrace& trace, std::size_t fromSlot, std::size_t count) {
  // Moves only the offsets; the caller inserts the entries themselves.
  for (std::size_t s = fromSlot; s < trace.slots.size(); ++s) trace.slots[s].first += count;
}

void insert_slot(ConversionTrace& trace, std::size_t at, TracedSlot slot, std::span<const TracedEntry> entries) {
  // The new slot takes over the start of the slot it displaces, or the end of the list when it
  // goes last.
  slot.first = at < trace.slots.size() ? trace.slots[at].first : trace.entries.size();
  slot.count = entries.size();
  trace.entries.insert(trace.entries.begin() + static_cast<std::ptrdiff_t>(slot.first), entries.begin(), entries.end());
  // Must run before the slot is inserted: `at` still names the displaced slot here, and afterwards
  // the new slot's own start would be moved as well.
  make_room(trace, at, entries.size());
  trace.slots.insert(trace.slots.begin() + static_cast<std::ptrdiff_t>(at), std::move(slot));
}

// The bit numbers of a byte entry: those from its first to the next byte entry's first.
std::size_t bit_numbers_of(const ConversionTrace& trace, std::size_t byteEntry) {
  const std::size_t end = byteEntry + 1 < trace.byteEntries.size() ? trace.byteEntries[byteEntry + 1].firstEntry
                                                                    : trace.bitNumbers.size();
  return end - trace.byteEntries[byteEntry].firstEntry;
}

}  // namespace

// Expects `entries` with the new entry already last in its byte entry, and the trace from before
// it was added. The byteNumber is taken from the trace, so the byte entry must have held an entry
// before and been read. Appending at the end leaves a range's first entry alone, and with it the
// range's bounds and widening.
Conversion ConvertAppended(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                           const models::dto::ByteEntries& entries, ConversionTrace trace, std::size_t byteEntry) {
  const std::vector<Entry>& own = *(*entries)[byteEntry].Entries;
  const std::size_t index = own.size() - 1;
  const Entry& added = own.back();
  TracedByteEntry& traced = trace.byteEntries[byteEntry];
  // The new bit number goes behind those the byte entry already has: with firstEntry 3 and three
  // entries now, it lands at index 5.
  trace.bitNumbers.insert(trace.bitNumbers.begin() + static_cast<std::ptrdiff_t>(traced.firstEntry + index),
                          readNumber(added.BitNumber));
  for (std::size_t k = byteEntry + 1; k < trace.byteEntries.size(); ++k) ++trace.byteEntries[k].firstEntry;
  // A range's slot takes every entry of it; a "v2" group's the typed ones, on the byte of the
  // member's place; a "v1" single byte entry makes a slot of each typed entry.
  const auto holder = std::ranges::find_if(trace.slots, [&](const TracedSlot& slot) {
    // A slot of a "v1" single byte is left out on purpose, because a further entry there becomes a
    // new slot instead of joining one.
    return (slot.range || slot.byteEntryCount > 1) && holds(trace, slot, byteEntry);
  });
  if (holder != trace.slots.end()) {
    const auto members = trace.byte_entries_of(*holder);
    const auto place = static_cast<std::int64_t>(std::ranges::find(members, byteEntry) - members.begin());
    if (holder->range || !added.DataType.empty()) {
      // Counts the slot's entries from this byte entry and the members before it. If members 2, 3,
      // 4 and 5 have entries from 2, 2 and 4, one appended to 3 goes in third, as a full grouping
      // would place it.
      const auto before = std::ranges::count_if(trace.entries_of(*holder),
                                                [&](const TracedEntry& p) { return p.origin.byteEntry <= byteEntry; });
      const std::size_t at = holder->first + static_cast<std::size_t>(before);
      trace.entries.insert(trace.entries.begin() + static_cast<std::ptrdiff_t>(at),
                           TracedEntry{{byteEntry, index}, holder->range ? added.ByteNumber : place});
      ++holder->count;
      // Starts one past the holder: its own entries grew in place, and only the slots behind it
      // begin later.
      make_room(trace, static_cast<std::size_t>(holder - trace.slots.begin()) + 1, 1);
    }
  } else if (deviceVersion == kV1 && !traced.byteNumber.range && !added.DataType.empty()) {
    // FinishByte stays 0, the value add_v1_singles gives. A byte entry of an open "v2" group does
    // not come here, so for it only the bit number is added.
    TracedSlot slot;
    slot.InitByte = traced.byteNumber.first;
    slot.byteEntries[0] = byteEntry;
    slot.byteEntryCount = 1;
    const TracedEntry placed{{byteEntry, index}, added.ByteNumber};
    insert_slot(trace, slot_after(trace, byteEntry), std::move(slot), std::span(&placed, 1));
  }
  // Keys, types and positions are worked out anew for the whole trace, without log lines.
  return conversion_of(ctx, deviceAlias, deviceVersion, entries, std::move(trace), NumberLog::silent);
}

// Expects `entries` with the new byte entry already at index `byteEntry`, and the trace from
// before. The new one is grouped by itself and existing "v2" groups keep their members, so it must
// be one that joins no such group: a range, or a single byte of "v1".
Conversion ConvertInserted(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                           const models::dto::ByteEntries& entries, ConversionTrace trace, std::size_t byteEntry) {
  const std::vector<ComplexByteEntry> alone{(*entries)[byteEntry]};
  ConversionTrace own = Grouping(ctx, alone, deviceVersion, NumberLog::silent).run();
  if (own.stopped) {
    trace.stopped = true;
    // The trace does not match `entries` yet, but conversion_of returns a stopped one before
    // looking any entry up.
    return conversion_of(ctx, deviceAlias, deviceVersion, entries, std::move(trace), NumberLog::silent);
  }
  // Indexes from the insertion point on move up by one: inserting at 2 leaves 1 alone and turns 2
  // into 3.
  const auto shift = [byteEntry](std::size_t& index) { index += index >= byteEntry ? 1 : 0; };
  for (TracedSlot& slot : trace.slots) {
    // Only the members in use are shifted; the unused places must stay 0 for the slot to compare
    // equal to one from a full conversion.
    for (std::size_t k = 0; k < slot.byteEntryCount; ++k) shift(slot.byteEntries[k]);
  }
  for (TracedEntry& placed : trace.entries) shift(placed.origin.byteEntry);
  for (std::size_t& member : trace.openGroup) shift(member);
  const std::size_t firstBit =
      byteEntry < trace.byteEntries.size() ? trace.byteEntries[byteEntry].firstEntry : trace.bitNumbers.size();
  trace.bitNumbers.insert(trace.bitNumbers.begin() + static_cast<std::ptrdiff_t>(firstBit), own.bitNumbers.begin(),
                          own.bitNumbers.end());
  // Moves the old byte entries from this index on, before the new one joins the list with its own
  // offset.
  for (std::size_t k = byteEntry; k < trace.byteEntries.size(); ++k) {
    trace.byteEntries[k].firstEntry += own.bitNumbers.size();
  }
  TracedByteEntry read = own.byteEntries.front();
  read.firstEntry = firstBit;
  trace.byteEntries.insert(trace.byteEntries.begin() + static_cast<std::ptrdiff_t>(byteEntry), read);
  // Needs the shifted indexes: without the shift, slots of the byte entry formerly at this place
  // would count as coming before the new one.
  std::size_t at = slot_after(trace, byteEntry);
  // Advancing `at` keeps several "v1" slots in the order of their entries. Grouped alone, the byte
  // entry had index 0, so origin and member are set to its place in the body.
  for (TracedSlot slot : own.slots) {
    std::vector<TracedEntry> placed(own.entries_of(slot).begin(), own.entries_of(slot).end());
    for (TracedEntry& p : placed) p.origin.byteEntry = byteEntry;
    slot.byteEntries[0] = byteEntry;
    insert_slot(trace, at++, std::move(slot), placed);
  }
  return conversion_of(ctx, deviceAlias, deviceVersion, entries, std::move(trace), NumberLog::silent);
}

// `dropped` must be ascending and free of duplicates, because it is searched by halving and
// positions in it are used as counts. Keys, types and PD objects are carried over, not worked out
// again.
Conversion WithoutByteEntries(Conversion conversion, std::span<const std::size_t> dropped) {
  const ConversionTrace& trace = conversion.trace;
  const auto gone = [&](std::size_t b) { return std::ranges::binary_search(dropped, b); };
  const auto renumbered = [&](std::size_t b) {
    // Subtracts the number of dropped indexes below b: with 1 and 3 dropped, byte entry 4 becomes
    // 2.
    return b - static_cast<std::size_t>(std::ranges::lower_bound(dropped, b) - dropped.begin());
  };
  ConversionTrace kept;
  kept.stopped = trace.stopped;
  std::vector<models::Slot> slots;
  for (std::size_t s = 0; s < trace.slots.size(); ++s) {
    TracedSlot slot = trace.slots[s];
    // The first member decides for the whole slot, so the members of a complete "v2" group must be
    // dropped together.
    if (gone(slot.byteEntries[0])) continue;
    for (std::size_t k = 0; k < slot.byteEntryCount; ++k) slot.byteEntries[k] = renumbered(slot.byteEntries[k]);
    slot.first = kept.entries.size();
    // Reads through the old slot, since the copy's `first` already points into the new list.
    for (TracedEntry placed : trace.entries_of(trace.slots[s])) {
      placed.origin.byteEntry = renumbered(placed.origin.byteEntry);
      kept.entries.push_back(placed);
    }
    kept.slots.push_back(std::move(slot));
    // After a stopped conversion the profile can have fewer slots than the trace.
    if (s < conversion.profile.Slots.size()) slots.push_back(std::move(conversion.profile.Slots[s]));
  }
  for (const std::size_t member : trace.openGroup) {
    if (!gone(member)) kept.openGroup.push_back(renumbered(member));
  }
  for (std::size_t b = 0; b < trace.byteEntries.size(); ++b) {
    if (gone(b)) continue;
    TracedByteEntry read = trace.byteEntries[b];
    read.firstEntry = kept.bitNumbers.size();
    // Takes the stretch by the old offset; `read` already carries the new one.
    const auto bits = std::span(trace.bitNumbers).subspan(trace.byteEntries[b].firstEntry, bit_numbers_of(trace, b));
    kept.bitNumbers.insert(kept.bitNumbers.end(), bits.begin(), bits.end());
    kept.byteEntries.push_back(read);
  }
  // Assigned only at the end, because `trace` refers to this member and is read until here.
  conversion.trace = std::move(kept);
  conversion.profile.Slots = std::move(slots);
  return conversion;
}

models::CustomProfile ConvertionServiceImpl::GetCustomProfile(std::string_view deviceAlias,
                                                              std::string_view deviceVersion,
                                                              const models::dto::ByteEntries& entries) const {
  return Convert(utils::Context::background(), deviceAlias, deviceVersion, entries, NumberLog::logged).profile;
}

Conversion ConvertionServiceImpl::Convert(const utils::Context& ctx, std::string_view deviceAlias,
                                          std::string_view deviceVersion, const models::dto::ByteEntries& entries,
                                          NumberLog log) const {
  return conversion_of(ctx, deviceAlias, deviceVersion, entries, group(ctx, entries, deviceVersion, log), log);
}

std::shared_ptr<ConvertionServiceImpl> NewConvertionService() { return std::make_shared<ConvertionServiceImpl>(); }

// Shows the grouping alone, without keys or types. The entries are copies and the request stays
// unchanged.
std::vector<PreSlot> getPreSlot(const models::dto::ByteEntries& entries, std::string_view version) {
  const ConversionTrace trace = group(utils::Context::background(), entries, version, NumberLog::logged);
  std::vector<PreSlot> preSlots;
  preSlots.reserve(trace.slots.size());
  for (const TracedSlot& slot : trace.slots) {
    PreSlot& preSlot = preSlots.emplace_back(PreSlot{slot.InitByte, slot.FinishByte, {}});
    preSlot.Entries.reserve(slot.count);
    for (const TracedEntry& placed : trace.entries_of(slot)) {
      Entry& entry = preSlot.Entries.emplace_back(entry_of(entries, placed.origin));
      // Replaces the request's number with the grouping's byte, which for a "v2" group is the
      // place 0 to 3.
      entry.ByteNumber = placed.byte;
    }
  }
  return preSlots;
}

std::span<const SlotNumber> slotNumbers(std::string_view version) {
  if (version == kV1) return v1SlotNumbers;
  if (version == kV2) return v2SlotNumbers;
  // An unknown version has an empty table, so getSlotNumber answers "0" for it.
  return {};
}

// Both ends must match a row exactly; a range lying within a row's bytes does not count.
std::string getSlotNumber(std::int64_t initByte, std::int64_t finishByte, std::string_view version) {
  const std::span<const SlotNumber> table = slotNumbers(version);
  const auto row = std::ranges::find_if(
      table, [&](const SlotNumber& r) { return r.InitByte == initByte && r.FinishByte == finishByte; });
  return std::string(row == table.end() ? kNoSlot : row->Key);
}

// Follows the same rule as build_slots: the first entry of a known type decides, and the result is
// empty if there is none.
std::string getType(std::span<const Entry> entries) {
  for (const Entry& e : entries) {
    const auto row = find_data_type(slotTypes, e.DataType);
    if (row != slotTypes.end()) return std::string(row->Type);
  }
  return {};
}

std::string getDataType(std::string_view dataType) {
  std::string out = utils::ToUpper(dataType);
  // Removes the space character only; tabs and other white space stay.
  std::erase(out, ' ');
  return out;
}

std::int64_t getBitLength(std::string_view dataType) {
  const auto row = find_data_type(bitLengths, dataType);
  // An unknown type has length 0 rather than being an error.
  return row == bitLengths.end() ? 0 : row->Length;
}

// A "scaler" ignores the bit number: byte 2 gives 16 whatever the bit. A "flag" adds it: byte 2,
// bit 3 gives 19. Other slot types keep the bit number as it is.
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
  // The value 0 alone does not tell a written "0" from unreadable text; `exact` does.
  return value ? NumberRead{*value, true} : NumberRead{};
}

ByteNumberRead readByteNumber(std::string_view byteNumber) {
  // The hyphen alone makes a range, even where a part is empty or unreadable, so "-5" is one and
  // not a negative number.
  if (byteNumber.find('-') == std::string_view::npos) {
    const NumberRead byte = readNumber(byteNumber);
    return ByteNumberRead{byte.value, byte.value, false, byte.exact, byte.exact, byte.exact};
  }
  const auto [firstPart, secondPart] = range_parts(byteNumber);
  const NumberRead first = readNumber(firstPart);
  const NumberRead last = readNumber(secondPart);
  // Exactly two parts: the second one runs to the end of the text.
  const bool twoParts = secondPart.data() + secondPart.size() == byteNumber.data() + byteNumber.size();
  // With "4-7-9" both parts are numbers, but the second ends before the text does, so `exact` is
  // false while firstIsNumber and lastIsNumber are true. With "4-" the second part is empty and
  // reads as 0, which makes `exact` false too.
  return ByteNumberRead{first.value, last.value, true, first.exact && last.exact && twoParts, first.exact, last.exact};
}

}  // namespace trelvo::services
