#include "services/layout_edit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "services/convertion_service.hpp"
#include "services/layout_check.hpp"
#include "services/lua_script_generator_service.hpp"
#include "services/process_data.hpp"

namespace trelvo::services {
namespace {

using models::Finding;
using models::dto::ComplexByteEntry;
using models::dto::Entry;
using Bit = std::array<std::int64_t, 2>;

constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kUInt8 = "UInt8";
constexpr std::string_view kInt8 = "Int8";
constexpr std::string_view kUInt16 = "UInt16";
constexpr std::string_view kFloat32 = "Float 32";
constexpr std::array kTypes = {kBoolean, kUInt8, kInt8, kUInt16, kFloat32};
constexpr std::string_view kAddPath = "/add";

// Findings the check gives a value that is placed right but waits for its neighbours: a
// first flag alone in its slot, scaled values before their scale.
bool waitsForNeighbours(std::string_view code) { return code == "lone-flag" || code == "scale-missing"; }

models::EditAnswer refused(std::vector<Finding> findings) {
  models::EditAnswer answer;
  answer.refused = true;
  answer.findings = std::move(findings);
  return answer;
}

Finding error(std::string path, std::string_view code, std::string message) {
  return Finding{std::move(path), std::string(code), "error", std::move(message)};
}

// ---- Items of the device, from the conversion's tables and the item model ---------------

// An item of the device: its key, where the tolq service takes it from, and its bytes.
struct Item {
  std::string_view key;
  ItemPlace place;
  std::vector<std::int64_t> bytes;  // first (most significant) to last
};

std::vector<std::int64_t> itemBytes(const ItemPlace& place) {
  std::vector<std::int64_t> bytes;
  for (const ProcessDataBit& bit : processDataBits(place, place.bit ? 1U : ~std::uint32_t{0})) {
    if (bytes.empty() || bytes.back() != bit.byte) bytes.push_back(bit.byte);
  }
  return bytes;
}

Item itemOf(std::string_view version, std::string_view key) {
  const ItemPlace place = *itemPlace(version, key);
  return Item{key, place, itemBytes(place)};
}

// The slot item holding `byte`, or for a "v1" boolean the status item of that bit.
std::optional<Item> itemAt(std::string_view version, std::string_view dataType, std::int64_t byte, std::int64_t bit) {
  if (version == "v1" && dataType == kBoolean) {
    const auto row = std::ranges::find_if(statusBitKeys, [&](const StatusBitKey& r) { return r.Byte == byte && r.Bit == bit; });
    if (row == statusBitKeys.end()) return std::nullopt;
    return itemOf(version, row->Key);
  }
  for (const SlotNumber& row : slotNumbers(version)) {
    if (row.InitByte <= byte && byte <= row.FinishByte) return itemOf(version, row.Key);
  }
  return std::nullopt;
}

// The byte of a slot that scales its UInt8 values, as the generator reads it: the byte a
// scaled value depends on beside its own.
std::int64_t scaleByte(const ItemPlace& place, std::string_view version) {
  models::PDObject value;
  value.DataType = getDataType(kUInt8);
  value.Position = finalPosition("scaler", 0, 0);
  const models::Slot probe{"", "scaler", {value}};
  return processDataBits(place, readPDObjects(probe, version).front().itemBits).back().byte;
}

// The bit number a UInt16 needs to be read from `byte` on: the item model says which of its
// positions starts there.
std::optional<std::int64_t> wordBitNumber(const ItemPlace& place, std::int64_t byte) {
  for (std::int64_t position = kFirstWordStart; position <= kLastWordStart; ++position) {
    const auto bits = processDataBits(place, wordBits(position));
    if (bits.front().byte == byte && bits.front().bit == 7) return position;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += (i + 1 == parts.size() ? " or " : ", ") + parts[i];
  return out;
}

// ---- The layout as the check saw it ----------------------------------------------------

class Placement {
 public:
  // The layout as sent is converted and checked, not rendered: its findings and values are
  // what the result is judged against.
  Placement(const utils::Context& ctx, const ProfileConverter& converter, const ScriptGenerator& generator,
            std::string_view alias, std::string_view version, const models::dto::ByteEntries& layout,
            const models::ValueToAdd& add)
      : ctx_(ctx), generator_(generator), alias_(alias), version_(version), add_(add),
        body_(layout.value_or(std::vector<ComplexByteEntry>{})) {
    Conversion sent = converter.Convert(ctx_, alias, version, layout, NumberLog::silent);
    if (sent.trace.stopped) return;
    std::vector<Finding> findings = CheckConversion(ctx_, version, layout, sent);
    before_ = ReportWithoutScript(std::move(findings), std::move(sent.profile), sent.trace);
    sent_ = std::move(sent.trace);
  }

  models::EditAnswer place() {
    if (ctx_.done()) return {};  // the layout as sent was not read whole
    const auto item = itemAt(version_, add_.dataType, add_.byte, add_.bit);
    if (!item) return refused({noItem()});
    item_ = *item;
    const auto slot = slotOn(item_);
    const auto [at, fresh] = slot ? extend(*slot) : item_.place.bit ? statusByteEntry() : addByteEntry();
    if (!at) return refused({elsewhere(fmt::format("the {} cannot be written as one of its values", slotName(*slot)))});
    inserted_ = fresh ? std::optional(at->byteEntry) : std::nullopt;
    path_ = fmt::format("/{}/entries/{}", at->byteEntry, at->entry);
    Conversion edited = fresh ? ConvertInserted(ctx_, alias_, version_, body_, std::move(sent_), at->byteEntry)
                              : ConvertAppended(ctx_, alias_, version_, body_, std::move(sent_), at->byteEntry);
    models::LayoutReport after = ReportLayout(ctx_, body_, std::move(edited), generator_);
    if (ctx_.done()) return {};
    return judge(std::move(after));
  }

 private:
  struct EntryAt {
    std::size_t byteEntry;
    std::size_t entry;
  };

  Entry newEntry(std::int64_t byteNumber, std::string bitNumber) const {
    return Entry{byteNumber, std::move(bitNumber), add_.dataType, add_.titleKey, add_.functionTypeKey,
                 add_.functionName, add_.unit};
  }
  std::string bitNumber() const { return add_.dataType == kBoolean ? std::to_string(add_.bit) : "0"; }

  // The first slot the conversion made of this item.
  std::optional<std::size_t> slotOn(const Item& item) const {
    for (std::size_t s = 0; s < before_.slotPlaces.size(); ++s) {
      if (before_.slotPlaces[s].key == item.key) return s;
    }
    return std::nullopt;
  }
  std::vector<std::size_t> byteEntriesOf(std::size_t slot) const {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < before_.byteEntries.size(); ++i) {
      if (before_.byteEntries[i].slot == static_cast<std::int64_t>(slot)) members.push_back(i);
    }
    return members;
  }
  std::string slotName(std::size_t slot) const { return fmt::format("item \"{}\"", before_.slotPlaces[slot].key); }

  // Into the byte entry of the slot that reads the byte: a range counts its entries' bytes
  // from its first byte, a single byte entry repeats its own.
  std::pair<std::optional<EntryAt>, bool> extend(std::size_t slot) {
    const std::vector<std::size_t> members = byteEntriesOf(slot);
    for (const std::size_t i : members) {
      const models::ByteEntryPlace& read = before_.byteEntries[i];
      if (add_.byte < read.first || add_.byte > read.last) continue;
      const bool range = read.first != read.last;
      std::vector<Entry>& entries = (*body_)[i].Entries.value();
      entries.push_back(newEntry(range ? add_.byte - read.first : add_.byte, wordOrBitNumber()));
      return {EntryAt{i, entries.size() - 1}, false};
    }
    return {std::nullopt, false};
  }

  // A "v1" status bit goes into the byte entry of its byte that holds other status bits.
  std::pair<std::optional<EntryAt>, bool> statusByteEntry() {
    for (std::size_t i = 0; i < before_.byteEntries.size(); ++i) {
      const models::ByteEntryPlace& read = before_.byteEntries[i];
      if (!read.slot || read.first != add_.byte || read.last != add_.byte) continue;
      if (before_.slotPlaces[static_cast<std::size_t>(*read.slot)].bytes.size() != 1) continue;
      std::vector<Entry>& entries = (*body_)[i].Entries.value();
      entries.push_back(newEntry(add_.byte, bitNumber()));
      return {EntryAt{i, entries.size() - 1}, false};
    }
    return addByteEntry();
  }

  std::string wordOrBitNumber() const {
    if (add_.dataType != kUInt16) return bitNumber();
    const auto position = wordBitNumber(item_.place, add_.byte);
    return std::to_string(position.value_or(0));
  }

  // A byte entry of its own: a "v1" status bit its byte; a UInt16 the range of its slot's
  // first two bytes, which the conversion widens to the slot; every other value the range of
  // its slot's bytes.
  std::pair<std::optional<EntryAt>, bool> addByteEntry() {
    ComplexByteEntry byteEntry;
    std::int64_t first = add_.byte;
    if (item_.place.bit) {
      byteEntry.ByteNumber = std::to_string(add_.byte);
      byteEntry.Entries = std::vector{newEntry(add_.byte, bitNumber())};
    } else {
      first = item_.bytes.front();
      const std::int64_t last = add_.dataType == kUInt16 ? item_.bytes[1] : item_.bytes.back();
      byteEntry.ByteNumber = fmt::format("{}-{}", first, last);
      const std::int64_t relative = add_.dataType == kUInt16 || add_.dataType == kFloat32 ? 0 : add_.byte - first;
      byteEntry.Entries = std::vector{newEntry(relative, wordOrBitNumber())};
    }
    // Byte entries in the order of their first byte; a range between the single byte
    // entries of a "v2" group leaves the group as it is.
    std::size_t at = 0;
    while (at < before_.byteEntries.size() && before_.byteEntries[at].first <= first) ++at;
    body_->insert(body_->begin() + static_cast<std::ptrdiff_t>(at), std::move(byteEntry));
    return {EntryAt{at, 0}, true};
  }

  // The path in the sent layout of a path in the new one.
  std::optional<std::string> sentPath(const std::string& path) const {
    if (!inserted_ || path.size() < 2 || path[0] != '/') return path;
    const std::size_t end = std::min(path.find('/', 1), path.size());
    std::size_t index = 0;
    std::from_chars(path.data() + 1, path.data() + end, index);
    if (index == *inserted_) return std::nullopt;
    if (index < *inserted_) return path;
    return fmt::format("/{}{}", index - 1, path.substr(end));
  }
  bool onNewEntry(const std::string& path) const {
    return path == path_ || (path.starts_with(path_) && path.size() > path_.size() && path[path_.size()] == '/');
  }

  // A finding's path and code: the check's own texts, of indices and fixed names, so that
  // their hash is none the client can steer.
  struct Known {
    std::string_view path;
    std::string_view code;
    bool operator==(const Known&) const = default;
  };
  struct KnownHash {
    std::size_t operator()(const Known& k) const {
      return std::hash<std::string_view>{}(k.path) * 31 + std::hash<std::string_view>{}(k.code);
    }
  };

  models::EditAnswer judge(models::LayoutReport after) {
    // Hashed, not sorted: a big layout's paths share long beginnings, which a sorted set
    // compares again at every step of every lookup.
    std::unordered_set<Known, KnownHash> known;
    known.reserve(before_.findings.size());
    for (const Finding& f : before_.findings) known.insert({f.path, f.code});
    std::vector<Finding> causes;
    for (const Finding& f : after.findings) {
      const auto sent = sentPath(f.path);
      if (sent && known.contains({*sent, f.code})) continue;
      if (onNewEntry(f.path) && (waitsForNeighbours(f.code) || f.code == "missing-title")) continue;
      Finding cause = f;
      cause.path = onNewEntry(f.path) ? std::string(kAddPath) + f.path.substr(path_.size())
                                      : sent.value_or(std::string(kAddPath));
      causes.push_back(std::move(cause));
    }
    const models::ReadValue* value = valueAt(after, path_);
    if (causes.empty() && add_.dataType == kUInt8 && !item_.place.bit && add_.byte == scaleByte(item_.place, version_)) {
      causes.push_back(error(std::string(kAddPath), "not-read-there",
                             fmt::format("byte {} is the scale of the item \"{}\": a UInt8 there would scale itself",
                                         add_.byte, item_.key)));
    }
    if (causes.empty() && !readThere(value, after)) causes.push_back(notReadThere(value));
    if (causes.empty()) {
      if (const auto moved = movedValue(after)) causes.push_back(*moved);
    }
    if (!causes.empty()) {
      causes.push_back(elsewhere("here"));
      return refused(std::move(causes));
    }
    models::EditAnswer answer;
    answer.layout = std::move(body_);
    answer.path = path_;
    answer.bits = value->bits;
    answer.findings = std::move(after.findings);
    return answer;
  }

  static const models::ReadValue* valueAt(const models::LayoutReport& report, std::string_view path) {
    const auto it = std::ranges::find(report.values, path, &models::ReadValue::path);
    return it == report.values.end() ? nullptr : &*it;
  }

  bool hasFinding(const models::LayoutReport& report, std::string_view code) const {
    return std::ranges::any_of(report.findings, [&](const Finding& f) { return f.code == code && onNewEntry(f.path); });
  }

  // Whether the check reads the value from the bits asked for: a boolean from its bit (a
  // first flag alone is the item's whole value until its second), any other value from its
  // byte's most significant bit on.
  bool readThere(const models::ReadValue* value, const models::LayoutReport& after) const {
    if (value == nullptr || value->bits.empty()) return false;
    const Bit asked{add_.byte, add_.dataType == kBoolean ? add_.bit : 7};
    if (add_.dataType != kBoolean) return value->bits.front() == asked && (value->delivered || add_.dataType == kInt8);
    if (hasFinding(after, "lone-flag")) return std::ranges::find(value->bits, asked) != value->bits.end();
    return value->delivered && value->bits.size() == 1 && value->bits.front() == asked;
  }

  Finding notReadThere(const models::ReadValue* value) const {
    std::string what = "is not read at all";
    if (value != nullptr && !value->bits.empty()) {
      what = fmt::format("would be read from byte {}, bit {} on", value->bits.front()[0], value->bits.front()[1]);
    }
    return error(std::string(kAddPath), "not-read-there",
                 fmt::format("a {} written for byte {}{} {}", add_.dataType, add_.byte,
                             add_.dataType == kBoolean ? fmt::format(", bit {}", add_.bit) : "", what));
  }

  // A value the sent layout delivered, without an error of its own, that the new one would
  // read otherwise or not at all.
  std::optional<Finding> movedValue(const models::LayoutReport& after) const {
    std::set<std::string_view> faulty;
    for (const Finding& f : before_.findings) {
      if (f.severity == "error") faulty.insert(f.path);
    }
    // Paths under an entry's pointer sort right after it ('/' before every digit).
    const auto hasError = [&](const std::string& path) {
      const auto it = faulty.lower_bound(path);
      return it != faulty.end() && it->starts_with(path) && (it->size() == path.size() || (*it)[path.size()] == '/');
    };
    // By path, so that a big layout costs no more per value than a small one.
    std::unordered_map<std::string_view, const models::ReadValue*> nowAt;
    nowAt.reserve(after.values.size());
    for (const models::ReadValue& value : after.values) nowAt.try_emplace(value.path, &value);
    for (const models::ReadValue& value : before_.values) {
      if (!value.delivered || hasError(value.path)) continue;
      const auto found = nowAt.find(newPath(value.path));
      const models::ReadValue* now = found == nowAt.end() ? nullptr : found->second;
      if (now != nullptr && now->delivered && now->bits == value.bits) continue;
      return error(value.path, "value-moved",
                   fmt::format("adding the {} changes how {} (\"{}\") is read", add_.dataType, value.path, value.name));
    }
    return std::nullopt;
  }
  std::string newPath(const std::string& path) const {
    if (!inserted_) return path;
    const std::size_t end = std::min(path.find('/', 1), path.size());
    std::size_t index = 0;
    std::from_chars(path.data() + 1, path.data() + end, index);
    if (index < *inserted_) return path;
    return fmt::format("/{}{}", index + 1, path.substr(end));
  }

  // ---- Where such a value can go instead ----

  // Slot items that no slot of the layout reads.
  std::vector<Item> freeItems() const {
    std::vector<Item> items;
    for (const SlotNumber& row : slotNumbers(version_)) {
      if (std::ranges::none_of(before_.slotPlaces, [&](const models::SlotPlace& p) { return p.key == row.Key; })) {
        items.push_back(itemOf(version_, row.Key));
      }
    }
    return items;
  }

  // Bits of the process data that a value of the layout reads as its own: a scaled value's
  // own byte, not its scale's.
  std::set<Bit> ownBits() const {
    std::set<std::string_view> scaled;
    for (const models::SlotPlace& place : before_.slotPlaces) {
      if (place.kind == "scaled") scaled.insert(place.key);
    }
    std::set<Bit> taken;
    for (const models::ReadValue& value : before_.values) {
      if (value.bits.empty()) continue;
      const std::int64_t own = value.bits.front()[0];
      for (const Bit& bit : value.bits) {
        if (bit[0] == own || !scaled.contains(value.slot)) taken.insert(bit);
      }
    }
    return taken;
  }

  std::string suggestion() const {
    const std::string_view type = add_.dataType;
    std::vector<std::string> places;
    const std::vector<Item> free = freeItems();
    if (type == kFloat32 && version_ != "v2") {
      return "nowhere in a \"v1\" device: its script passes the slot through as a raw integer; a \"v2\" device "
             "reads a Float 32";
    }
    if (type == kFloat32 || type == kUInt16) {
      for (const Item& item : free) places.push_back(std::to_string(item.bytes.front()));
      if (places.empty()) return "at the first byte of a free slot, and no slot is free: remove a value first";
      return fmt::format("at the first byte of a free slot: byte {}", joined(places));
    }
    if (version_ == "v1" && type == kBoolean) {
      for (const StatusBitKey& row : statusBitKeys) {
        if (std::ranges::none_of(before_.slotPlaces, [&](const models::SlotPlace& p) { return p.key == row.Key; })) {
          places.push_back(fmt::format("byte {} bit {}", row.Byte, row.Bit));
        }
      }
      return places.empty() ? "on a free status bit, and every status bit is taken"
                            : fmt::format("on a free status bit: {}", joined(places));
    }
    const std::set<Bit> taken = ownBits();
    std::vector<Item> candidates;
    if (item_.key.empty()) {
      candidates = free;
    } else {
      const auto slot = slotOn(item_);
      const std::string_view kind = slot ? std::string_view(before_.slotPlaces[*slot].kind) : "";
      const bool fits = !slot || (type == kBoolean ? kind == "flags" || kind == "raw" : kind == "scaled");
      if (fits) candidates.push_back(item_);
      for (const Item& item : free) {
        if (item.key != item_.key) candidates.push_back(item);
      }
    }
    for (const Item& item : candidates) {
      const std::int64_t scale = scaleByte(item.place, version_);
      for (const std::int64_t byte : item.bytes) {
        if (type == kBoolean) {
          std::vector<std::string> bits;
          for (std::int64_t bit = 7; bit >= 0; --bit) {
            if (!taken.contains({byte, bit})) bits.push_back(std::to_string(bit));
          }
          if (!bits.empty()) places.push_back(fmt::format("byte {} bit {}", byte, fmt::join(bits, "/")));
        } else if ((type == kInt8) == (byte == scale) && !taken.contains({byte, 7})) {
          places.push_back(fmt::format("byte {}", byte));
        }
      }
    }
    if (places.empty()) return "in a free slot, and no slot is free: remove a value first";
    if (places.size() > 8) {
      places.resize(8);
      places.emplace_back("…");
    }
    return fmt::format("{}: {}",
                       type == kInt8    ? "as the scale, the fourth byte of a slot of scaled values"
                       : type == kUInt8 ? "on a byte of a slot of scaled values that no value reads yet, before its scale"
                                        : "on a bit that no value reads, in a slot of flags or a free one",
                       joined(places));
  }

  Finding elsewhere(std::string_view why) const {
    return error(std::string(kAddPath), "place-elsewhere",
                 fmt::format("a {} cannot be placed {}; it can go {}", add_.dataType, why, suggestion()));
  }

  Finding noItem() const {
    if (version_ == "v1" && add_.dataType == kBoolean) {
      return elsewhere(fmt::format("on byte {}, bit {}: in \"v1\", booleans are the status bits of bytes 16 to 19",
                                   add_.byte, add_.bit));
    }
    return elsewhere(fmt::format("on byte {}, which no slot of a \"{}\" device holds", add_.byte, version_));
  }

  const utils::Context& ctx_;
  const ScriptGenerator& generator_;
  std::string_view alias_;
  std::string_view version_;
  const models::ValueToAdd& add_;
  models::dto::ByteEntries body_;  // the layout as the edit changes it, never null
  models::LayoutReport before_;
  ConversionTrace sent_;
  Item item_;
  std::string path_;
  std::optional<std::size_t> inserted_;
};

// What is wrong with the value itself, whatever the layout: nothing when it may be placed.
std::optional<Finding> badValue(std::string_view version, const models::ValueToAdd& add) {
  if (version != "v1" && version != "v2") {
    return error("", "unknown-version",
                 fmt::format("device version \"{}\" is neither \"v1\" nor \"v2\", so no value can be placed", version));
  }
  if (std::ranges::find(kTypes, add.dataType) == kTypes.end()) {
    return error("/add/dataType", "unknown-data-type",
                 fmt::format("dataType \"{}\" is none of \"boolean\", \"UInt8\", \"Int8\", \"UInt16\" or \"Float 32\"",
                             add.dataType));
  }
  if (add.byte < 0 || add.byte >= processDataSize(version)) {
    return error("/add/byte", "byte-out-of-range",
                 fmt::format("byte {} lies outside the {} bytes of a \"{}\" device's process data, 0 to {}", add.byte,
                             processDataSize(version), version, processDataSize(version) - 1));
  }
  if (add.dataType == kBoolean ? add.bit < 0 || add.bit > 7 : add.bit != 0) {
    return error("/add/bit", "bit-out-of-range",
                 add.dataType == kBoolean ? fmt::format("bit {} lies outside its byte: 0 to 7", add.bit)
                                          : fmt::format("a {} takes whole bytes: its bit is 0 or absent", add.dataType));
  }
  if (add.titleKey.empty() && add.dataType != kInt8) {
    return error("/add/titleKey", "missing-title", "give the value a title: the script delivers it under that name");
  }
  return std::nullopt;
}

// ---- Removing ----------------------------------------------------------------------------

std::optional<std::pair<std::size_t, std::size_t>> entryOf(std::string_view pointer,
                                                            const std::vector<ComplexByteEntry>& body) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto number = [](std::string_view text, std::size_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
  };
  constexpr std::string_view kMiddle = "/entries/";
  if (!pointer.starts_with('/')) return std::nullopt;
  const std::size_t middle = pointer.find(kMiddle);
  if (middle == std::string_view::npos || !number(pointer.substr(1, middle - 1), i) ||
      !number(pointer.substr(middle + kMiddle.size()), j)) {
    return std::nullopt;
  }
  if (i >= body.size() || !body[i].Entries || j >= body[i].Entries->size()) return std::nullopt;
  return std::pair{i, j};
}

models::EditAnswer removeEntry(const utils::Context& ctx, const ProfileConverter& converter,
                               const ScriptGenerator& generator, std::string_view alias, std::string_view version,
                               const models::EditRequest& request) {
  models::dto::ByteEntries layout = request.layout.value_or(std::vector<ComplexByteEntry>{});
  std::vector<ComplexByteEntry>& body = *layout;
  const auto at = entryOf(request.remove, body);
  if (!at) {
    return refused({error("/remove", "no-such-entry",
                          fmt::format("\"{}\" names no entry of the layout; write \"/<byte entry>/entries/<entry>\"",
                                      request.remove))});
  }
  const auto [i, j] = *at;
  std::vector<Entry>& entries = *body[i].Entries;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(j));
  // A byte entry left empty keeps, for now, an entry that selects nothing: grouped as it was
  // sent, the conversion tells whether it belongs to a "v2" group of single bytes.
  const bool emptied = entries.empty();
  if (emptied) entries.emplace_back();
  Conversion conversion = converter.Convert(ctx, alias, version, layout, NumberLog::silent);
  if (conversion.trace.stopped) return {};
  if (emptied) {
    // A member of a group keeps its place with that entry, so that the bytes after it are
    // still read as before; a group left with no value goes as a whole, as does a byte entry
    // of no group.
    const ConversionTrace& trace = conversion.trace;
    const auto group = std::ranges::find_if(trace.slots, [&](const TracedSlot& slot) {
      return !slot.range && slot.byteEntryCount > 1 && std::ranges::count(trace.byte_entries_of(slot), i) > 0;
    });
    const auto typed = [&](std::size_t k) {
      return std::ranges::any_of(*body[k].Entries, [](const Entry& e) { return !e.DataType.empty(); });
    };
    std::vector<std::size_t> dropped{i};
    if (group != trace.slots.end()) {
      dropped.assign(trace.byte_entries_of(*group).begin(), trace.byte_entries_of(*group).end());
    }
    if (group != trace.slots.end() && std::ranges::any_of(dropped, typed)) {
      // An entry without a data type is in no slot, so its byte number, the byte entry's
      // first as the conversion read it, changes nothing of the conversion.
      entries.front().ByteNumber = trace.byteEntries[i].byteNumber.first;
    } else {
      std::ranges::sort(dropped);
      for (auto k = dropped.rbegin(); k != dropped.rend(); ++k) body.erase(body.begin() + static_cast<std::ptrdiff_t>(*k));
      conversion = WithoutByteEntries(std::move(conversion), dropped);
    }
  }
  models::EditAnswer answer;
  answer.findings = ReportLayout(ctx, layout, std::move(conversion), generator).findings;
  if (ctx.done()) return {};
  answer.layout = std::move(layout);
  return answer;
}

}  // namespace

models::EditAnswer EditLayout(const utils::Context& ctx, const ProfileConverter& converter,
                              const ScriptGenerator& generator, std::string_view deviceAlias,
                              std::string_view deviceVersion, const models::EditRequest& request) {
  if (!request.add) return removeEntry(ctx, converter, generator, deviceAlias, deviceVersion, request);
  if (auto bad = badValue(deviceVersion, *request.add)) return refused({std::move(*bad)});
  return Placement(ctx, converter, generator, deviceAlias, deviceVersion, request.layout, *request.add).place();
}

models::EditAnswer EditLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                              const models::EditRequest& request) {
  return EditLayout(utils::Context::background(), ConvertionServiceImpl(), LuaScriptGeneratorImpl(), deviceAlias,
                    deviceVersion, request);
}

}  // namespace trelvo::services
