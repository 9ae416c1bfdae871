#include "services/layout_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "services/convertion_service.hpp"
#include "services/layout_places.hpp"
#include "services/lua_script_generator_service.hpp"
#include "services/process_data.hpp"
#include "utils/convert.hpp"

namespace trelvo::services {
namespace {

// A client's text as a message quotes it. Beyond kQuoteLimit bytes only its start is quoted,
// followed by its length: an entry's message may quote its byte entry's text, and a long one
// quoted by every entry would make the answer grow with entries times text.
struct Quoted {
  std::string_view text;
};

constexpr std::size_t kQuoteLimit = 64;

}  // namespace
}  // namespace trelvo::services

template <>
struct fmt::formatter<trelvo::services::Quoted> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const trelvo::services::Quoted& q, format_context& ctx) const {
    using trelvo::services::kQuoteLimit;
    if (q.text.size() <= kQuoteLimit) return fmt::format_to(ctx.out(), "\"{}\"", q.text);
    // Clipped where a character starts, so that a multi-byte one is not cut in two.
    std::size_t cut = kQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(q.text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format_to(ctx.out(), "\"{}…\" ({} bytes)", q.text.substr(0, cut), q.text.size());
  }
};

namespace trelvo::services {
namespace {

using models::Finding;
using models::dto::ComplexByteEntry;
using models::dto::Entry;

constexpr std::string_view kV1 = "v1";
constexpr std::string_view kV2 = "v2";
constexpr std::string_view kError = "error";
constexpr std::string_view kWarning = "warning";
constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kUInt8 = "UInt8";
constexpr std::string_view kInt8 = "Int8";
constexpr std::string_view kUInt16 = "UInt16";
constexpr std::string_view kFloat32 = "Float 32";
constexpr std::string_view kAccepted = R"("boolean", "UInt8", "Int8", "UInt16" or "Float 32")";

// The type a misspelt dataType plainly means: the same letters and digits in another letter
// case or spacing ("uint8", "Float32", "FLOAT-32"), or a common short form. None when it is
// not plain ("Float 64", "Int16").
std::optional<std::string_view> meantType(std::string_view text) {
  std::string folded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) folded += static_cast<char>(std::tolower(byte));
  }
  if (folded == "bool") return kBoolean;
  if (folded == "float") return kFloat32;
  for (const std::string_view type : {kBoolean, kUInt8, kInt8, kUInt16, kFloat32}) {
    std::string own;
    for (const char c : type) {
      if (c != ' ') own += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (own == folded) return type;
  }
  return std::nullopt;
}

std::int64_t bytes_of(std::string_view dataType) { return std::max<std::int64_t>(getBitLength(dataType) / 8, 1); }

// The first and last byte of a byte entry, as the conversion reads them, when its byteNumber
// is written as the conversion expects it: "8" is 8 to 8.
struct Declared {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool range = false;
};

constexpr std::optional<Declared> kNoRange;

// Formats compiled, not parsed per call: a big layout writes a path for every entry.
std::string entry_pointer(EntryOrigin o) {
  return fmt::format(FMT_COMPILE("/{}/entries/{}"), o.byteEntry, o.entry);
}

// The slots of the version's table, as ranges: all of a short table, the ends of a long one.
std::string slot_list(std::string_view version) {
  const std::span<const SlotNumber> table = slotNumbers(version);
  if (table.empty()) return "none";
  const auto range = [](const SlotNumber& row) { return fmt::format("{}-{}", row.InitByte, row.FinishByte); };
  std::vector<std::string> before;
  if (table.size() > 4) {
    before = {range(table[0]), range(table[1]), "…"};
  } else {
    for (const SlotNumber& row : table.first(table.size() - 1)) before.push_back(range(row));
  }
  if (before.empty()) return range(table.back());
  return fmt::format("{} or {}", fmt::join(before, ", "), range(table.back()));
}

// The bytes a status bit may lie in: those of the status-bit rows.
std::pair<std::int64_t, std::int64_t> status_bytes() {
  const auto [low, high] = std::ranges::minmax(statusBitKeys, {}, &StatusBitKey::Byte);
  return {low.Byte, high.Byte};
}

// The bytes a value may lie in: those of the version's slots.
std::pair<std::int64_t, std::int64_t> slot_bytes(std::string_view version) {
  const std::span<const SlotNumber> table = slotNumbers(version);
  if (table.empty()) return {0, processDataSize(version) - 1};
  return {table.front().InitByte, table.back().FinishByte};
}

std::string status_bits_of(std::int64_t byte) {
  std::string bits;
  for (const StatusBitKey& row : statusBitKeys) {
    if (row.Byte != byte) continue;
    if (!bits.empty()) bits += ", ";
    bits += std::to_string(row.Bit);
  }
  return bits;
}

class Check {
 public:
  Check(const utils::Context& ctx, std::string_view version, const std::vector<ComplexByteEntry>& body,
        const Conversion& conversion)
      : poll_(ctx),
        version_(version),
        v1_(version == kV1),
        v2_(version == kV2),
        body_(body),
        trace_(conversion.trace),
        slots_(conversion.profile.Slots) {
    states_.assign(trace_.bitNumbers.size(), EntryState{});
    declared_.assign(body.size(), std::nullopt);
    byteErrors_.assign(body.size(), false);
    byteEntryFindings_.assign(body.size(), kNoFinding);
  }

  // Whether the context ended the check early: its findings are then incomplete.
  bool stopped() { return poll_.done(0); }

  void check_syntax() {
    for (std::size_t i = 0; i < body_.size(); ++i) {
      const ComplexByteEntry& byteEntry = body_[i];
      if (!byteEntry.Entries || byteEntry.Entries->empty()) continue;
      const auto declared = check_byte_number(i);
      for (std::size_t j = 0; j < byteEntry.Entries->size(); ++j) {
        if (poll_.done()) return;
        check_entry(i, j, declared);
      }
    }
  }

  void check_placement() {
    const ConversionTrace& trace = trace_;
    index_slot_keys(trace);
    for (std::size_t s = 0; s < trace.slots.size(); ++s) {
      if (poll_.done(trace.slots[s].count + 1)) return;
      check_slot(trace, s);
    }
    check_titles(trace);
    for (const std::size_t i : trace.openGroup) {
      const auto& entries = *body_[i].Entries;
      if (std::ranges::none_of(entries, [](const Entry& e) { return !e.DataType.empty(); })) continue;
      add(i, kError, "incomplete-group", i,
          fmt::format("byte entry {} is one of the last {} single byte entries, fewer than the four in a row "
                      "that make a \"v2\" slot, so its entries are dropped; {}",
                      Quoted{body_[i].ByteNumber}, trace.openGroup.size(), completeGroup(i)));
    }
    // Their keys view the trace's texts, which end with this call.
    firstSlotOf_.clear();
    lastSlotOf_.clear();
  }

  // How to mend a group that falls short of four single byte entries: its slot as one range.
  std::string completeGroup(std::size_t i) const {
    const std::optional<Declared>& declared = declared_[i];
    const std::span<const SlotNumber> table = slotNumbers(version_);
    const auto slot = std::ranges::find_if(table, [&](const SlotNumber& row) {
      return declared && !declared->range && row.InitByte <= declared->first && declared->first <= row.FinishByte;
    });
    if (slot == table.end()) return "give the slot all four of its bytes as single byte entries";
    return fmt::format("write the slot as the range \"{}-{}\" (entry byteNumbers 0 to {} from its first byte) or give "
                       "it all four bytes as single byte entries",
                       slot->InitByte, slot->FinishByte, slot->FinishByte - slot->InitByte);
  }

  // The findings in order of their place. Indices are sorted, and by their byte entry first
  // (counted, not compared), so that each finding moves once and a big layout costs no more
  // per finding than a small one; only findings of one byte entry are compared.
  std::vector<Finding> take() {
    const auto bucket = [](const Sorted& f) { return static_cast<std::size_t>(std::get<0>(f.order) + 1); };
    std::vector<std::size_t> begin(body_.size() + 2, 0);
    for (const Sorted& f : findings_) ++begin[bucket(f) + 1];
    for (std::size_t b = 1; b < begin.size(); ++b) begin[b] += begin[b - 1];
    std::vector<std::size_t> sorted(findings_.size());
    std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t i = 0; i < findings_.size(); ++i) sorted[next[bucket(findings_[i])]++] = i;
    for (std::size_t b = 0; b + 1 < begin.size(); ++b) {
      if (begin[b + 1] - begin[b] < 2) continue;
      std::stable_sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin[b]),
                       sorted.begin() + static_cast<std::ptrdiff_t>(begin[b + 1]),
                       [this](std::size_t x, std::size_t y) { return findings_[x].order < findings_[y].order; });
    }
    std::vector<Finding> out;
    out.reserve(findings_.size());
    for (const std::size_t i : sorted) out.push_back(std::move(findings_[i].finding));
    return out;
  }

  void unknown_version() {
    add_at({-1, -1, 0}, {-1, -1, ""}, kError, "unknown-version", "",
           fmt::format("device version {} is neither \"v1\" nor \"v2\" (letter case counts), so the script "
                       "delivers none of the layout's values{}",
                       Quoted{version_},
                       version_ == "V1"   ? "; write \"v1\""
                       : version_ == "V2" ? "; write \"v2\""
                                          : ""));
  }

 private:
  using Order = std::tuple<std::int64_t, std::int64_t, int>;
  struct Sorted {
    Order order;
    std::string_view field;  // of its place
    std::size_t next;        // the previous finding of its place, or kNoFinding
    Finding finding;
  };

  static std::string byte_path(std::size_t i) { return fmt::format(FMT_COMPILE("/{}/byteNumber"), i); }
  static std::string entry_path(EntryOrigin o, std::string_view field) {
    if (field.empty()) return entry_pointer(o);
    return fmt::format(FMT_COMPILE("/{}/entries/{}/{}"), o.byteEntry, o.entry, field);
  }
  static bool before(EntryOrigin a, EntryOrigin b) {
    return std::pair(a.byteEntry, a.entry) < std::pair(b.byteEntry, b.entry);
  }
  static int field_rank(std::string_view path) {
    if (path.ends_with("/byteNumber")) return 1;
    if (path.ends_with("/bitNumber")) return 2;
    if (path.ends_with("/dataType")) return 3;
    if (path.ends_with("/titleKey")) return 4;
    return 0;
  }

  // What a path names, without its text: byte entry and entry (-1 where the path has none)
  // and field. Two findings have the same path exactly when they have the same place.
  struct Place {
    std::int64_t byteEntry;
    std::int64_t entry;
    std::string_view field;
  };

  // The findings of one place are chained through `Sorted::next`, from a head per entry, per
  // byte entry and one for the layout as a whole: a place has a finding or two, so a new one
  // is compared with those alone, near in memory, instead of hashed into a set of them all.
  static constexpr std::size_t kNoFinding = SIZE_MAX;
  std::size_t& first_finding_at(Place place) {
    if (place.byteEntry < 0) return layoutFindings_;
    if (place.entry < 0) return byteEntryFindings_[static_cast<std::size_t>(place.byteEntry)];
    return state({static_cast<std::size_t>(place.byteEntry), static_cast<std::size_t>(place.entry)}).findings;
  }

  // A code is reported once per path: the first finding stays. Returns whether this one was kept.
  bool add_at(Order order, Place place, std::string_view severity, std::string_view code, std::string path,
              std::string message) {
    std::size_t& first = first_finding_at(place);
    for (std::size_t at = first; at != kNoFinding; at = findings_[at].next) {
      if (findings_[at].field == place.field && findings_[at].finding.code == code) return false;
    }
    findings_.push_back({order, place.field, first,
                         Finding{std::move(path), std::string(code), std::string(severity), std::move(message)}});
    first = findings_.size() - 1;
    return true;
  }
  // A finding on the byteNumber of byte entry `pathEntry`, sorted with byte entry `byteEntry`.
  void add(std::size_t byteEntry, std::string_view severity, std::string_view code, std::size_t pathEntry,
           std::string message) {
    const Place place{static_cast<std::int64_t>(pathEntry), -1, "byteNumber"};
    const bool kept = add_at({static_cast<std::int64_t>(byteEntry), -1, 0}, place, severity, code,
                             byte_path(pathEntry), std::move(message));
    if (kept && severity == kError) byteErrors_[pathEntry] = true;
  }
  void add(EntryOrigin o, std::string_view severity, std::string_view code, std::string_view field,
           std::string message) {
    std::string path = entry_path(o, field);
    const Order order{static_cast<std::int64_t>(o.byteEntry), static_cast<std::int64_t>(o.entry), field_rank(path)};
    const Place place{static_cast<std::int64_t>(o.byteEntry), static_cast<std::int64_t>(o.entry), field};
    add_at(order, place, severity, code, std::move(path), std::move(message));
    if (severity == kError) state(o).flagged = true;
  }
  bool flagged(EntryOrigin o) const { return state(o).flagged; }
  bool known(EntryOrigin o) const { return state(o).known; }
  std::int64_t bit(EntryOrigin o) const { return state(o).bit; }
  bool bit_reads(EntryOrigin o) const { return state(o).bitReads; }
  const Entry& entry(EntryOrigin o) const { return (*body_[o.byteEntry].Entries)[o.entry]; }
  bool known_version() const { return v1_ || v2_; }

  std::optional<Declared> check_byte_number(std::size_t i) {
    const std::string& text = body_[i].ByteNumber;
    const ByteNumberRead read = trace_.byteEntries[i].byteNumber;
    if (!read.exact) {
      add(i, kError, "invalid-byte-number", i, invalid_byte_number(i, read));
      return std::nullopt;
    }
    const auto declared = declared_[i] = Declared{read.first, read.last, read.range};
    if (!known_version()) return declared;
    const bool status = !declared->range && v1_ &&
                        std::ranges::any_of(*body_[i].Entries, [](const Entry& e) { return e.DataType == kBoolean; });
    const auto [low, high] = status ? status_bytes() : slot_bytes(version_);
    if (declared->first < low || declared->first > high || declared->last < low || declared->last > high) {
      add(i, kError, "byte-out-of-range", i,
          fmt::format("byteNumber {} lies outside bytes {} to {}, the {} of a {} device", Quoted{text}, low, high,
                      status ? "status bytes" : "process data", Quoted{version_}));
    }
    return declared;
  }

  // What the conversion reads for a byteNumber that is not written as it expects.
  std::string invalid_byte_number(std::size_t i, const ByteNumberRead& read) const {
    const std::string& text = body_[i].ByteNumber;
    if (read.range) {
      return fmt::format("byteNumber {} is not a range of two decimal byte numbers such as \"0-3\", so it is read "
                         "as bytes {} to {}",
                         Quoted{text}, read.first, read.last);
    }
    const std::int64_t byte = trace_.byteEntries[i].groupByte.value_or(read.first);
    return fmt::format("byteNumber {} is not a decimal byte number such as \"8\", so it is read as byte {}",
                       Quoted{text}, byte);
  }

  void check_entry(std::size_t i, std::size_t j, const std::optional<Declared>& declared) {
    const EntryOrigin o{i, j};
    const Entry& e = entry(o);
    // The conversion reads an empty bit number as 0 too, but it is no mistake.
    const NumberRead read = trace_.bit_number(o);
    const bool bitReads = read.exact || e.BitNumber.empty();
    state(o).bit = read.value;
    state(o).bitReads = bitReads;
    if (!bitReads) {
      add(o, kError, "invalid-bit-number", "bitNumber",
          fmt::format("bitNumber {} is not a decimal number, so it is read as bit 0", Quoted{e.BitNumber}));
    }
    if (e.DataType.empty()) {
      add(o, kWarning, "no-data-type", "dataType",
          fmt::format("the entry has no dataType, so it describes no value; give it one of {}", kAccepted));
      return;
    }
    state(o).known = getBitLength(e.DataType) > 0;
    if (!state(o).known) {
      add(o, kError, "unknown-data-type", "dataType",
          fmt::format("dataType {} is none of {}, spelled exactly so{}", Quoted{e.DataType}, kAccepted,
                      meantType(e.DataType) ? fmt::format("; write \"{}\"", *meantType(e.DataType)) : ""));
      return;
    }
    if (e.TitleKey.empty() && e.DataType != kInt8) {
      add(o, kWarning, "missing-title", "titleKey",
          "the entry has no titleKey, so its value is delivered under an empty name; give it a name");
    }
    if (bitReads) check_bit(o, read.value);
    if (declared && !declared->range && e.ByteNumber != declared->first) {
      add(o, kWarning, "entry-byte-mismatch", "byteNumber",
          fmt::format("byteNumber {} differs from its byte entry's {}, which is the one read; write {}",
                      e.ByteNumber, Quoted{body_[i].ByteNumber}, declared->first));
    }
    if (declared) {
      const std::int64_t width = declared->range ? declared->last - declared->first + 1 : 1;
      if (bytes_of(e.DataType) > width) {
        add(o, kError, "type-wider-than-range", "dataType",
            fmt::format("a {} takes {} bytes, but byteNumber {} gives it {}; write its bytes as a range such "
                        "as \"{}-{}\"",
                        Quoted{e.DataType}, bytes_of(e.DataType), Quoted{body_[i].ByteNumber},
                        std::max<std::int64_t>(width, 0), declared->first, declared->first + bytes_of(e.DataType) - 1));
      }
    }
  }

  void check_bit(EntryOrigin o, std::int64_t bit) {
    const Entry& e = entry(o);
    if (e.DataType == kBoolean && (bit < 0 || bit > 7)) {
      add(o, kError, "bit-out-of-range", "bitNumber",
          fmt::format("bit {} lies outside its byte: a boolean's bit is 0 to 7, 0 the least significant", bit));
    } else if ((e.DataType == kUInt8 || e.DataType == kInt8) && bit != 0) {
      add(o, kError, "bit-out-of-range", "bitNumber",
          fmt::format("a {} takes its whole byte and is read from bit 0, not bit {}", Quoted{e.DataType}, bit));
    } else if (e.DataType == kUInt16 && (bit < kFirstWordStart || bit > kLastWordStart)) {
      add(o, kError, "bit-out-of-range", "bitNumber",
          fmt::format("a UInt16 from bit {} does not fit its slot's 32 bits: its bitNumber is {} to {}", bit,
                      kFirstWordStart, kLastWordStart));
    } else if (e.DataType == kFloat32 && bit != 0) {
      add(o, kWarning, "bit-not-read", "bitNumber",
          fmt::format("a Float 32 takes its whole slot, so bit {} is not read; write \"0\"", bit));
    }
  }

  // The byte entry whose byteNumber stands for the slot: its first (every slot has one).
  static std::size_t slot_place(const TracedSlot& slot) { return slot.byteEntries[0]; }

  void check_slot(const ConversionTrace& trace, std::size_t s) {
    const TracedSlot& slot = trace.slots[s];
    const auto placed = trace.entries_of(slot);
    const std::size_t first = slot_place(slot);
    const SlotReading reading = getSlotReading(slot.Type, placed.size(), version_);
    if (placed.empty()) {
      add(first, kError, "empty-slot", first,
          fmt::format("the byte entries of bytes {} to {} hold no entry with a dataType, so the script cannot be "
                      "rendered; give at least one entry a type",
                      slot.InitByte, slot.FinishByte));
      return;
    }
    if (slot.Key.empty() || slot.Key == "0") return undelivered(trace, slot);
    if (!slot.range && v2_) check_group_order(trace, slot);
    if (const auto earlier = first_with_key(trace, s)) {
      std::string message = fmt::format(
          "this is read from the item \"{}\" as {} is; the script reads an item in each of its blocks, and the "
          "second block sees the value and name the first one left; put the values of both into one byte entry of "
          "the item, or move this one to a free slot",
          slot.Key, *earlier);
      if (v1_ && !slot.range) {
        add(placed.front().origin, kError, "duplicate-slot-key", "bitNumber", std::move(message));
      } else {
        add(first, kError, "duplicate-slot-key", slot_place(slot), std::move(message));
      }
    }
    if (v1_ && slot.range) {
      for (const TracedEntry& p : placed) {
        if (entry(p.origin).DataType != kBoolean) continue;
        add(p.origin, kError, "flag-in-v1-range", "dataType",
            fmt::format("a boolean in the \"v1\" range {} makes the whole range read as the status bit \"{}\"; "
                        "in \"v1\", status bits are single byte entries of bytes 16 to 19",
                        Quoted{body_[first].ByteNumber}, slot.Key));
        return;
      }
    }
    const std::optional<Declared>& range = slot.range ? declared_[first] : kNoRange;
    switch (reading) {
      case SlotReading::FlagBits: check_flags(slot, slots_[s], placed, range); break;
      case SlotReading::Scaler: check_scaler(slot, placed, range); break;
      case SlotReading::Float:
      case SlotReading::Rpm:
      case SlotReading::Plain: check_single_value(slot, slots_[s], placed, reading, range); break;
    }
  }

  // Where the first slot with the key of slot `s` stands, when that is an earlier slot.
  std::optional<std::string> first_with_key(const ConversionTrace& trace, std::size_t s) const {
    const std::size_t earlier = firstSlotOf_.at(trace.slots[s].Key);
    if (earlier >= s) return std::nullopt;
    const TracedSlot& other = trace.slots[earlier];
    if (v1_ && !other.range && other.count > 0) {
      return entry_path(trace.entries_of(other).front().origin, "bitNumber");
    }
    return byte_path(slot_place(other));
  }

  // The first and the last slot of each key, so that a slot finds its namesakes without a scan.
  void index_slot_keys(const ConversionTrace& trace) {
    firstSlotOf_.reserve(trace.slots.size());
    lastSlotOf_.reserve(trace.slots.size());
    for (std::size_t s = 0; s < trace.slots.size(); ++s) {
      firstSlotOf_.try_emplace(trace.slots[s].Key, s);
      lastSlotOf_.insert_or_assign(trace.slots[s].Key, s);
    }
  }

  void undelivered(const ConversionTrace& trace, const TracedSlot& slot) {
    const auto byteEntries = trace.byte_entries_of(slot);
    const std::size_t first = byteEntries.front();
    const auto placed = trace.entries_of(slot);
    if (!known_version()) return;
    if (slot.range) {
      if (flagged_byte(first)) return;
      const bool widened = slot.widened;
      add(first, kError, "range-not-a-slot", first,
          fmt::format("byte range {} is read as bytes {} to {}{}, which is no slot of a {} device, so no "
                      "item is delivered for it; a range must be one slot: {}",
                      Quoted{body_[first].ByteNumber}, slot.InitByte, slot.FinishByte,
                      widened ? " (a UInt16 first entry adds two bytes)" : "", Quoted{version_}, slot_list(version_)));
    } else if (v2_) {
      if (std::ranges::any_of(byteEntries, [&](std::size_t i) { return flagged_byte(i); })) return;
      add(first, kError, "group-not-a-slot", first,
          fmt::format("the four single byte entries from {} to {} are read as one item, but bytes {} to {} are "
                      "no slot, so no item is delivered for them; a slot is four bytes in a row: {}",
                      Quoted{body_[first].ByteNumber}, Quoted{body_[byteEntries.back()].ByteNumber}, slot.InitByte, slot.FinishByte,
                      slot_list(version_)));
    } else {
      const TracedEntry& p = placed.front();
      const Entry& e = entry(p.origin);
      if (flagged(p.origin) || flagged_byte(first)) return;
      if (e.DataType == kBoolean) {
        const std::string bits = status_bits_of(slot.InitByte);
        add(p.origin, kError, "unknown-status-bit", "bitNumber",
            fmt::format("byte {}, bit {} is no status bit, so no item is delivered for it; {}", slot.InitByte,
                        bit(p.origin),
                        bits.empty() ? std::string("status bits lie in bytes 16 to 19")
                                     : fmt::format("the status bits of byte {} are bits {}", slot.InitByte, bits)));
      } else {
        add(p.origin, kError, "entry-never-delivered", "",
            fmt::format("a {} in the single byte entry {} of a \"v1\" device gets no item: in \"v1\" only "
                        "booleans of bytes 16 to 19 stand alone, values take a range of their slot, {}",
                        Quoted{e.DataType}, Quoted{body_[first].ByteNumber}, slot_list(version_)));
      }
    }
  }

  // Whether byte entry `i`'s byteNumber has an error finding.
  bool flagged_byte(std::size_t i) const { return byteErrors_[i]; }

  // The byte entries of a "v2" group are its slot's bytes only when they come in order.
  void check_group_order(const ConversionTrace& trace, const TracedSlot& slot) {
    for (const std::size_t i : trace.byte_entries_of(slot)) {
      const auto& declared = declared_[i];
      const std::int64_t read = trace.byteEntries[i].groupByte.value_or(slot.InitByte);
      if (!declared || declared->range || declared->first == read || flagged_byte(i)) continue;
      add(i, kError, "byte-out-of-place", i,
          fmt::format("byte entry {} is read as byte {} of the item \"{}\": the four single byte entries of a "
                      "\"v2\" slot are its bytes {} to {}, in order, each with at least one entry",
                      Quoted{body_[i].ByteNumber}, read, slot.Key, slot.InitByte, slot.FinishByte));
    }
  }

  // The byte the conversion gives an entry must be one its byte entry declares.
  bool byte_inside(const TracedSlot& slot, const TracedEntry& p, const std::optional<Declared>& range) {
    if (!slot.range || !range) return true;
    const std::int64_t last = range->last - range->first;
    if (p.byte >= 0 && p.byte <= last) return true;
    const Entry& e = entry(p.origin);
    add(p.origin, kError, "entry-outside-range", "byteNumber",
        fmt::format("byteNumber {} lies outside the range {}: inside a range an entry's byteNumber counts from "
                    "the range's first byte, 0 to {}",
                    e.ByteNumber, Quoted{body_[p.origin.byteEntry].ByteNumber}, last));
    return false;
  }

  void mixed(const TracedEntry& p, const TracedSlot& slot, std::string_view how) {
    if (flagged(p.origin)) return;
    add(p.origin, kError, "mixed-slot-types", "dataType",
        fmt::format("a {} in the item \"{}\" {}, since the slot's type \"{}\" comes from its first typed entry",
                    Quoted{entry(p.origin).DataType}, slot.Key, how, slot.Type));
  }

  void check_flags(const TracedSlot& slot, const models::Slot& made, std::span<const TracedEntry> placed,
                   const std::optional<Declared>& range) {
    Taken taken;
    for (std::size_t k = 0; k < placed.size(); ++k) {
      const TracedEntry& p = placed[k];
      const Entry& e = entry(p.origin);
      if (!known(p.origin)) continue;
      if (e.DataType != kBoolean) {
        mixed(p, slot, "is read as one bit");
        continue;
      }
      if (!byte_inside(slot, p, range) || flagged(p.origin)) continue;
      taken.push_back({made.PDObjects[k].Position, p.origin});
    }
    report_overlaps(taken);
  }

  // The positions the values of the slot at hand read, with their entries in slot order.
  // Sorted, not hashed: positions are the client's numbers, and a hash of them can be made
  // to collide.
  struct Reading {
    std::int64_t position;
    EntryOrigin origin;
  };
  using Taken = std::vector<Reading>;

  // Every entry that reads the position of an earlier one, against the first that reads it.
  void report_overlaps(Taken& taken) {
    std::ranges::stable_sort(taken, {}, &Reading::position);
    for (std::size_t k = 1, first = 0; k < taken.size(); ++k) {
      if (taken[k].position != taken[first].position) {
        first = k;
        continue;
      }
      add(taken[k].origin, kWarning, "overlapping-entries", "bitNumber",
          fmt::format("this entry reads the same bits as {}; move one of them to bits no other entry reads",
                      entry_path(taken[first].origin, "")));
    }
  }

  void check_scaler(const TracedSlot& slot, std::span<const TracedEntry> placed, const std::optional<Declared>& range) {
    Taken taken;
    bool scale = false;
    std::optional<EntryOrigin> firstValue;
    for (const TracedEntry& p : placed) {
      const Entry& e = entry(p.origin);
      if (!known(p.origin)) continue;
      if (e.DataType == kUInt8) {
        if (!byte_inside(slot, p, range) || flagged(p.origin)) continue;
        if (!firstValue) firstValue = p.origin;
        taken.push_back({p.byte, p.origin});
      } else if (e.DataType == kInt8) {
        if (p.byte == kScaleByte && bit_reads(p.origin) && bit(p.origin) == 0) {
          scale = true;
        } else if (!flagged(p.origin)) {
          add(p.origin, kError, "misplaced-scale", "dataType",
              fmt::format("an Int8 is read only as the scale of the slot's UInt8 values, from its byte {}; this one "
                          "is byte {} of the item \"{}\" and is not delivered",
                          kScaleByte, p.byte, slot.Key));
        }
      } else {
        mixed(p, slot, "is left out, only UInt8 values are read");
      }
    }
    report_overlaps(taken);
    if (!scale && firstValue) {
      add(*firstValue, kError, "scale-missing", "dataType",
          fmt::format("the UInt8 values of the item \"{}\" are multiplied by ten to the power of the slot's byte {}, "
                      "which the layout does not declare; declare byte {} as an Int8 (the scale)",
                      slot.Key, kScaleByte, kScaleByte));
    }
  }

  void check_single_value(const TracedSlot& slot, const models::Slot& made, std::span<const TracedEntry> placed,
                          SlotReading reading, const std::optional<Declared>& range) {
    const TracedEntry& head = placed.front();
    const Entry& e = entry(head.origin);
    for (const TracedEntry& p : placed.subspan(1)) {
      const Entry& other = entry(p.origin);
      if (other.DataType.empty() || flagged(p.origin)) continue;
      add(p.origin, kError, "entry-never-delivered", "",
          fmt::format("the item \"{}\" delivers one value, under the name of its first entry {}, so {} is never "
                      "delivered; give each value a byte entry of its own",
                      slot.Key, entry_path(head.origin, ""), Quoted{other.TitleKey}));
    }
    if (e.DataType.empty()) {
      add(head.origin, kError, "entry-never-delivered", "",
          fmt::format("this entry without a dataType is the item \"{}\"'s first, so the item's value is delivered "
                      "under its name {}; remove it or move it after the typed entry",
                      slot.Key, Quoted{e.TitleKey}));
      return;
    }
    if (!known(head.origin) || flagged(head.origin)) return;
    switch (reading) {
      case SlotReading::Float:
        if (e.DataType != kFloat32) mixed(head, slot, "is delivered as the slot's 32 bits read as a float");
        return;
      case SlotReading::Rpm:
        if (e.DataType != kUInt16) {
          mixed(head, slot, "is delivered as 16 bits of the slot");
        } else if (range) {
          rpm_inside(slot, made, head, *range);
        }
        return;
      case SlotReading::Plain: plain(slot, head); return;
      default: return;
    }
  }

  // The bytes of the process data that the script reads a UInt16 from must lie in the
  // bytes its range declares.
  void rpm_inside(const TracedSlot& slot, const models::Slot& made, const TracedEntry& p, const Declared& range) {
    const auto place = itemPlace(version_, slot.Key);
    if (!place) return;
    const std::vector<ProcessDataBit> bits = processDataBits(*place, readPDObjects(made, version_).front().itemBits);
    if (bits.empty()) return;
    const auto [low, high] = std::ranges::minmax(bits, {}, &ProcessDataBit::byte);
    if (low.byte >= range.first && high.byte <= range.last) return;
    add(p.origin, kError, "entry-outside-range", "bitNumber",
        fmt::format("a UInt16 from bit {} is read from bytes {} to {} of the item \"{}\", outside the range {}; "
                    "bit 16 reads the range's two bytes",
                    bit(p.origin), low.byte, high.byte, slot.Key, Quoted{body_[p.origin.byteEntry].ByteNumber}));
  }

  void plain(const TracedSlot& slot, const TracedEntry& head) {
    const Entry& e = entry(head.origin);
    if (v1_ && !slot.range && e.DataType == kBoolean) return;  // a status bit is its own item
    if (e.DataType == kFloat32) {
      add(head.origin, kError, "float-not-converted", "dataType",
          fmt::format("a {} script passes the item \"{}\" through as its raw 32-bit integer, not as a float; "
                      "only \"v2\" scripts convert floats",
                      Quoted{version_}, slot.Key));
    } else if (e.DataType == kBoolean) {
      add(head.origin, kError, "lone-flag", "dataType",
          fmt::format("a boolean alone in the item \"{}\" is delivered as the item's whole raw value, not as bit {}; "
                      "slots with flags need at least two booleans",
                      slot.Key, bit(head.origin)));
    } else if (e.DataType == kInt8) {
      add(head.origin, kError, "misplaced-scale", "dataType",
          fmt::format("an Int8 is read only as the scale of a slot with UInt8 values; here it is delivered as the "
                      "item \"{}\"'s whole raw value",
                      slot.Key));
    } else {
      mixed(head, slot, "is delivered as the item's whole raw value");
    }
  }

  // A title as the sort sees it. Its first 16 bytes, as two big-endian words, order titles as
  // their bytes do and decide most comparisons without reading the text, which in a big
  // layout lies all over memory; the sort's time per entry then stays that of a small one.
  struct Titled {
    std::array<std::uint64_t, 2> head;
    std::string_view title;
    const TracedEntry* entry;

    static Titled of(std::string_view title, const TracedEntry& entry) {
      std::array<unsigned char, 16> bytes{};
      std::memcpy(bytes.data(), title.data(), std::min(title.size(), bytes.size()));
      std::array<std::uint64_t, 2> head{};
      for (std::size_t i = 0; i < bytes.size(); ++i) head[i / 8] = head[i / 8] << 8 | bytes[i];
      return Titled{head, title, &entry};
    }
    int compare(const Titled& other) const {
      for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] != other.head[i]) return head[i] < other.head[i] ? -1 : 1;
      }
      // Equal heads of titles no longer than the head are equal up to their length.
      if (title.size() > 16 || other.title.size() > 16) return title.compare(other.title);
      return title.size() == other.title.size() ? 0 : title.size() < other.title.size() ? -1 : 1;
    }
  };

  void check_titles(const ConversionTrace& trace) {
    // Sorted by title, then by place in the body, so that equal titles stand together with
    // the earliest first. Sorting, not hashing: titles are the client's text, and a hash of
    // it can be made to collide.
    std::vector<Titled> titled;
    titled.reserve(trace.entries.size());
    for (const TracedEntry& p : trace.entries) {
      if (const std::string& title = entry(p.origin).TitleKey; !title.empty()) titled.push_back(Titled::of(title, p));
    }
    std::ranges::sort(titled, [](const Titled& a, const Titled& b) {
      const int order = a.compare(b);
      return order != 0 ? order < 0 : before(a.entry->origin, b.entry->origin);
    });
    for (std::size_t k = 1, first = 0; k < titled.size(); ++k) {
      if (titled[k].compare(titled[first]) != 0) {
        first = k;
        continue;
      }
      add(titled[k].entry->origin, kError, "duplicate-title", "titleKey",
          fmt::format("titleKey {} is also the name of {}, and the script delivers one value per name",
                      Quoted{titled[k].title}, entry_path(titled[first].entry->origin, "")));
    }
    for (std::size_t s = 0; s < trace.slots.size(); ++s) {
      const TracedSlot& slot = trace.slots[s];
      if (slot.count == 0 || !readsFirstPDObject(getSlotReading(slot.Type, slot.count, version_))) continue;
      const TracedEntry& head = trace.entries_of(slot).front();
      const std::string& title = entry(head.origin).TitleKey;
      const auto last = lastSlotOf_.find(title);
      if (last == lastSlotOf_.end() || last->second <= s) continue;
      add(head.origin, kError, "title-is-item-key", "titleKey",
          fmt::format("titleKey {} is also the name of an item that a later slot reads; the script names the "
                      "value by overwriting the item's name, so that slot would read this value instead",
                      Quoted{title}));
    }
  }

  EntryPoll poll_;
  std::string_view version_;
  bool v1_;
  bool v2_;
  const std::vector<ComplexByteEntry>& body_;
  const ConversionTrace& trace_;
  const std::vector<models::Slot>& slots_;  // the profile's, one per traced slot
  // What the syntax pass learnt of each entry, and whether it has an error finding of its own.
  struct EntryState {
    std::int64_t bit = 0;  // as the conversion reads it: 0 where it does not read
    bool bitReads = false;
    bool known = false;  // one of the accepted data types
    bool flagged = false;
    std::size_t findings = kNoFinding;  // its latest finding, see first_finding_at
  };
  // Indexed as the trace's bit numbers are.
  EntryState& state(EntryOrigin o) { return states_[trace_.byteEntries[o.byteEntry].firstEntry + o.entry]; }
  const EntryState& state(EntryOrigin o) const {
    return states_[trace_.byteEntries[o.byteEntry].firstEntry + o.entry];
  }
  std::vector<EntryState> states_;
  std::vector<std::optional<Declared>> declared_;      // byte entries' bytes, where they read
  std::vector<bool> byteErrors_;  // per byte entry: whether its byteNumber has an error finding
  // Slot keys to the first and the last slot with that key, during check_placement only.
  std::unordered_map<std::string_view, std::size_t> firstSlotOf_;
  std::unordered_map<std::string_view, std::size_t> lastSlotOf_;
  std::vector<Sorted> findings_;
  std::vector<std::size_t> byteEntryFindings_;  // per byte entry: the latest finding on its byteNumber
  std::size_t layoutFindings_ = kNoFinding;
};

// Each PD object of the slots with the entry the trace says it came from, and the bits the
// script's block reads for it placed on the process data by the item model.
std::vector<models::ReadValue> read_values(std::string_view deviceVersion, const std::vector<models::Slot>& slots,
                                          const ConversionTrace& trace) {
  std::vector<models::ReadValue> values;
  values.reserve(trace.entries.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const models::Slot& slot = slots[s];
    const auto origins = trace.entries_of(trace.slots[s]);
    const auto place = itemPlace(deviceVersion, slot.Key);
    const std::vector<PDObjectReading> readings = readPDObjects(slot, deviceVersion);
    for (std::size_t k = 0; k < slot.PDObjects.size(); ++k) {
      const models::PDObject& pd = slot.PDObjects[k];
      models::ReadValue& value = values.emplace_back();
      value.path = entry_pointer(origins[k].origin);
      value.name = pd.Name;
      value.unit = pd.Unit;
      value.slot = slot.Key;
      // Without an item to read, the script delivers nothing from this slot.
      value.delivered = place && readings[k].delivered;
      if (!place) continue;
      for (const ProcessDataBit& bit : processDataBits(*place, readings[k].itemBits)) value.bits.push_back({bit.byte, bit.bit});
    }
  }
  return values;
}

bool has_error(const std::vector<Finding>& findings) {
  return std::ranges::any_of(findings, [](const Finding& f) { return f.severity == kError; });
}

}  // namespace

std::vector<models::Finding> CheckConversion(const utils::Context& ctx, std::string_view deviceVersion,
                                             const models::dto::ByteEntries& entries, const Conversion& conversion) {
  static const std::vector<ComplexByteEntry> kNone;
  if (conversion.trace.stopped) return {};
  Check check(ctx, deviceVersion, entries ? *entries : kNone, conversion);
  if (deviceVersion != kV1 && deviceVersion != kV2) check.unknown_version();
  check.check_syntax();
  if (check.stopped()) return {};
  if (deviceVersion == kV1 || deviceVersion == kV2) check.check_placement();
  if (check.stopped()) return {};
  return check.take();
}

models::LayoutReport ReportWithoutScript(std::vector<models::Finding> findings, models::CustomProfile profile,
                                         const ConversionTrace& trace) {
  std::vector<models::ReadValue> values = read_values(profile.DeviceVersion, profile.Slots, trace);
  models::LayoutReport report{std::move(findings), std::move(profile.Slots), std::nullopt, std::move(values), {}, {}, {}};
  addPlaces(report, profile.DeviceVersion, trace);
  return report;
}

models::LayoutReport ReportOf(std::vector<models::Finding> findings, Conversion conversion,
                              utils::Result<std::string> script) {
  models::LayoutReport report =
      ReportWithoutScript(std::move(findings), std::move(conversion.profile), conversion.trace);
  if (script) {
    report.script = std::move(*script);
  } else if (!has_error(report.findings)) {
    report.findings.push_back(Finding{"", "render-failed", std::string(kError),
                                      fmt::format("the script cannot be rendered: {}", script.error().message())});
  }
  return report;
}

models::LayoutReport ReportLayout(const utils::Context& ctx, const models::dto::ByteEntries& entries,
                                  Conversion conversion, const ScriptGenerator& generator) {
  if (conversion.trace.stopped) return {};
  auto script = generator.CreateTransformScript(conversion.profile);
  std::vector<models::Finding> findings = CheckConversion(ctx, conversion.profile.DeviceVersion, entries, conversion);
  if (ctx.done()) return {};
  return ReportOf(std::move(findings), std::move(conversion), std::move(script));
}

std::vector<models::Finding> CheckLayout(std::string_view deviceVersion, const models::dto::ByteEntries& entries) {
  const utils::Context ctx = utils::Context::background();
  return CheckConversion(ctx, deviceVersion, entries,
                         ConvertionServiceImpl().Convert(ctx, "", deviceVersion, entries, NumberLog::silent));
}

models::LayoutReport RenderAndCheck(std::string_view deviceAlias, std::string_view deviceVersion,
                                    const models::dto::ByteEntries& entries, const utils::Context& ctx) {
  return ReportLayout(ctx, entries,
                      ConvertionServiceImpl().Convert(ctx, deviceAlias, deviceVersion, entries, NumberLog::silent),
                      LuaScriptGeneratorImpl());
}

}  // namespace trelvo::services
