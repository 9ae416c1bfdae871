#include "tolq-sim/workbench.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "services/convertion_service.hpp"

namespace trelvo::tolqsim {
namespace {

constexpr std::int64_t kItemBytes = 4;
constexpr std::int64_t kItemBits = 32;

// The statement group of the generated script that reads a slot (see the generator).
enum class Reading { FlagBits, Float, Rpm, Scaler, Plain };

Reading reading_of(std::string_view version, const models::Slot& slot) {
  if (slot.Type == "flag" && slot.PDObjects.size() > 1) return Reading::FlagBits;
  if (slot.Type == "float" && version == "v2") return Reading::Float;
  if (slot.Type == "rpm") return Reading::Rpm;
  if (slot.Type == "scaler") return Reading::Scaler;
  return Reading::Plain;
}

bool delivered(Reading reading, std::size_t index, const models::PDObject& pd) {
  switch (reading) {
    case Reading::FlagBits: return true;
    case Reading::Scaler: return pd.DataType == "UINT8";
    default: return index == 0;
  }
}

// Bits `high` down to `low` of a slot item's value, clipped to its 32 bits. `reversed`
// counts them in the value with its byte order reversed, as the flag and scaler readings do.
std::vector<Cell> item_bits(std::int64_t first_byte, std::int64_t high, std::int64_t low, bool reversed) {
  std::vector<Cell> cells;
  for (std::int64_t p = std::min(high, kItemBits - 1); p >= std::max<std::int64_t>(low, 0); --p) {
    const std::int64_t byte_in_item = reversed ? p / 8 : kItemBytes - 1 - p / 8;
    cells.push_back({first_byte + byte_in_item, p % 8});
  }
  return cells;
}

// Positions come from the request unchecked: anything outside a 32-bit item reads nothing.
bool inside_item(std::int64_t position) { return position >= 0 && position < kItemBits; }

std::vector<Cell> cells_of(Reading reading, const ItemPlace& place, const models::PDObject& pd, bool is_delivered) {
  if (place.bit) return is_delivered ? std::vector<Cell>{{place.first_byte, *place.bit}} : std::vector<Cell>{};
  const std::int64_t s = place.first_byte;
  const std::int64_t p = pd.Position;
  switch (reading) {
    case Reading::FlagBits: return inside_item(p) ? item_bits(s, p, p, true) : std::vector<Cell>{};
    case Reading::Rpm:
      return is_delivered && inside_item(p) ? item_bits(s, p + 15, p, false) : std::vector<Cell>{};
    case Reading::Scaler:
      // The exponent is always bits 24 to 31 of the reversed value; an entry placed there is
      // the scale that the script reads without delivering it.
      if (!is_delivered) return p == 24 ? item_bits(s, 31, 24, true) : std::vector<Cell>{};
      return inside_item(p) ? item_bits(s, p + 7, p, true) : std::vector<Cell>{};
    case Reading::Float:
    case Reading::Plain: return is_delivered ? item_bits(s, kItemBits - 1, 0, false) : std::vector<Cell>{};
  }
  return {};
}

std::string entry_path(std::size_t byte_entry, std::size_t entry) {
  return fmt::format("/{}/entries/{}", byte_entry, entry);
}

// The layout with each entry's function type replaced by its path. The conversion copies
// the function type into the PD object's description and nothing else reads it, so the
// slots come out as they would for the layout itself, each PD object naming its entry.
models::dto::ByteEntries tagged_with_paths(const models::dto::ByteEntries& entries) {
  models::dto::ByteEntries tagged = entries;
  if (!tagged) return tagged;
  for (std::size_t i = 0; i < tagged->size(); ++i) {
    auto& list = (*tagged)[i].Entries;
    if (!list) continue;
    for (std::size_t j = 0; j < list->size(); ++j) (*list)[j].FunctionTypeKey = entry_path(i, j);
  }
  return tagged;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }

}  // namespace

std::optional<ItemPlace> item_place(std::string_view version, std::string_view key) {
  const auto slot_in = [&](const auto& table) -> std::optional<ItemPlace> {
    const auto row = std::ranges::find(table, key, &services::SlotNumber::Key);
    if (row == table.end()) return std::nullopt;
    return ItemPlace{row->InitByte, std::nullopt};
  };
  if (version == "v2") return slot_in(services::v2SlotNumbers);
  if (version != "v1") return std::nullopt;
  if (auto slot = slot_in(services::v1SlotNumbers)) return slot;
  const auto row = std::ranges::find(services::statusBitKeys, key, &services::StatusBitKey::Key);
  if (row == services::statusBitKeys.end()) return std::nullopt;
  return ItemPlace{row->Byte, row->Bit};
}

std::int64_t process_data_size(std::string_view version) {
  if (version == "v1") return 20;
  if (version == "v2") return 32;
  return 0;
}

std::vector<PlacedSlot> place_values(std::string_view version, const models::dto::ByteEntries& entries) {
  const models::CustomProfile profile =
      services::ConvertionServiceImpl().GetCustomProfile("", version, tagged_with_paths(entries));
  std::vector<PlacedSlot> placed;
  for (const models::Slot& slot : profile.Slots) {
    PlacedSlot out{slot.Key, slot.Type, item_place(version, slot.Key), {}};
    const Reading reading = reading_of(version, slot);
    for (std::size_t i = 0; i < slot.PDObjects.size(); ++i) {
      const models::PDObject& pd = slot.PDObjects[i];
      // Without an item to read, the script delivers nothing from this slot.
      const bool is_delivered = out.place && delivered(reading, i, pd);
      out.values.push_back({pd.Description, pd.Name, pd.Unit, is_delivered,
                            out.place ? cells_of(reading, *out.place, pd, is_delivered) : std::vector<Cell>{}});
    }
    placed.push_back(std::move(out));
  }
  return placed;
}

utils::Result<std::vector<std::uint8_t>> read_hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    std::size_t digits = 0;
    for (; i < text.size() && !is_separator(text[i]); ++i, ++digits) {
      if (hex_digit(text[i]) < 0) {
        return utils::fail(utils::errorf("'{}' at offset {} is not a hex digit", text[i], i));
      }
      if (digits % 2 == 1) bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[i - 1]) * 16 + hex_digit(text[i])));
    }
    if (digits == 0 || digits % 2 == 1) {
      return utils::fail(utils::errorf("\"{}\" is not a whole number of bytes (two hex digits each)",
                                       text.substr(start, i - start)));
    }
  }
  return bytes;
}

std::string write_hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

utils::Result<Items> items_from_bytes(std::span<const PlacedSlot> slots, std::span<const std::uint8_t> bytes) {
  Items items;
  std::set<std::string_view> seen;
  const auto size = static_cast<std::int64_t>(bytes.size());
  for (const PlacedSlot& slot : slots) {
    if (!slot.place || !seen.insert(slot.key).second) continue;
    const ItemPlace& place = *slot.place;
    const std::int64_t last = place.bit ? place.first_byte : place.first_byte + kItemBytes - 1;
    if (last >= size) {
      return utils::fail(utils::errorf("the process data holds {} bytes; item \"{}\" needs bytes {} to {}", size,
                                       slot.key, place.first_byte, last));
    }
    if (place.bit) {
      items.emplace_back(slot.key, (bytes[place.first_byte] >> *place.bit) & 1);
      continue;
    }
    std::uint32_t value = 0;
    for (std::int64_t b = place.first_byte; b <= last; ++b) value = (value << 8) | bytes[b];
    const std::int64_t raw = slot.type == "float" ? std::int64_t{static_cast<std::int32_t>(value)} : std::int64_t{value};
    items.emplace_back(slot.key, raw);
  }
  return items;
}

utils::Result<std::vector<std::uint8_t>> bytes_from_items(std::string_view version, const Items& items) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [key, value] : items) {
    const auto place = item_place(version, key);
    if (!place) return utils::fail(utils::errorf("a \"{}\" device has no item \"{}\"", version, key));
    const std::int64_t end = place->first_byte + (place->bit ? 1 : kItemBytes);
    if (static_cast<std::int64_t>(bytes.size()) < end) bytes.resize(end);
    if (place->bit) {
      if (value != 0 && value != 1) return utils::fail(utils::errorf("status item \"{}\" is {}, not 0 or 1", key, value));
      bytes[place->first_byte] |= static_cast<std::uint8_t>(value << *place->bit);
      continue;
    }
    if (value < INT32_MIN || value > UINT32_MAX) {
      return utils::fail(utils::errorf("item \"{}\" is {}, which does not fit 32 bits", key, value));
    }
    const auto word = static_cast<std::uint32_t>(value);
    for (std::int64_t b = 0; b < kItemBytes; ++b) {
      bytes[place->first_byte + b] = static_cast<std::uint8_t>(word >> (8 * (kItemBytes - 1 - b)));
    }
  }
  return bytes;
}

}  // namespace trelvo::tolqsim
