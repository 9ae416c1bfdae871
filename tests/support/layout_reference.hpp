#pragma once

// What a layout's entries mean, worked out from their declared type, byte and bit alone (the
// rules of docs/layout.md), and the items the tolq service hands a script for a device's
// process data. The layout check's property test and the script-generator fuzz target hold
// the generated script against this.
//
// Header-only and free of any Lua or test framework, so that both can include it.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "services/convertion_service.hpp"
#include "utils/convert.hpp"

namespace trelvo::test::layout {

// A value as the script delivers it: a flag bit, an integer or a float.
using Value = std::variant<bool, std::int64_t, double>;

// A device's raw process data: 32 bytes for "v2"; for "v1" bytes 0 to 15 hold the four slots
// and bytes 16 to 19 the status bits.
using ProcessData = std::array<std::uint8_t, 32>;

// What one entry declares: nothing at all (the declaration does not follow the rules), no
// value (an entry without a data type, or an Int8 scale), or the value it describes.
struct Meaning {
  bool wellFormed = false;
  std::optional<Value> value;
};

inline std::optional<std::int64_t> decimal(std::string_view text) {
  const auto value = utils::parse_decimal(text);
  return value ? std::optional(*value) : std::nullopt;
}

inline std::uint32_t word_at(const ProcessData& data, std::int64_t first) {
  const auto at = [&](std::int64_t i) { return std::uint32_t{data[static_cast<std::size_t>(i)]}; };
  return (at(first) << 24) | (at(first + 1) << 16) | (at(first + 2) << 8) | at(first + 3);
}

// An unsigned byte times ten to the power of its slot's byte 3, read as a signed byte.
inline double scaled(const ProcessData& data, std::int64_t byte, std::int64_t slotFirst) {
  const auto exponent = static_cast<std::int8_t>(data[static_cast<std::size_t>(slotFirst + 3)]);
  return static_cast<double>(data[static_cast<std::size_t>(byte)]) * std::pow(10.0, static_cast<double>(exponent));
}

inline bool bit_of(const ProcessData& data, std::int64_t byte, std::int64_t bit) {
  return ((data[static_cast<std::size_t>(byte)] >> bit) & 1) != 0;
}

inline bool is_status_bit(std::int64_t byte, std::int64_t bit) {
  for (const auto& row : services::statusBitKeys) {
    if (row.Byte == byte && row.Bit == bit) return true;
  }
  return false;
}

inline Meaning well_formed(std::optional<Value> value) { return Meaning{true, std::move(value)}; }

inline Meaning single_byte(std::string_view version, std::int64_t byte, std::string_view type, std::int64_t bit,
                           const ProcessData& data) {
  if (version == "v1") {
    if (type != "boolean" || byte < 16 || byte > 19 || !is_status_bit(byte, bit)) return {};
    return well_formed(std::int64_t{bit_of(data, byte, bit)});  // a status item carries 0 or 1
  }
  if (byte < 0 || byte > 31) return {};
  const std::int64_t slotFirst = byte / 4 * 4;
  if (type == "boolean" && bit >= 0 && bit <= 7) return well_formed(bit_of(data, byte, bit));
  if (type == "UInt8" && bit == 0) return well_formed(scaled(data, byte, slotFirst));
  if (type == "Int8" && bit == 0) return well_formed(std::nullopt);
  return {};
}

inline Meaning byte_range(std::string_view version, std::int64_t first, std::int64_t last,
                          const models::dto::Entry& entry, std::int64_t bit, const ProcessData& data) {
  const std::int64_t lastSlot = version == "v2" ? 28 : 12;
  if (first < 0 || first > lastSlot || first % 4 != 0 || last < first || last > first + 3) return {};
  const std::string& type = entry.DataType;
  const std::int64_t relative = entry.ByteNumber;
  const bool inside = relative >= 0 && relative <= last - first;
  if (type == "Float 32") {
    if (last != first + 3) return {};
    return well_formed(static_cast<double>(std::bit_cast<float>(word_at(data, first))));
  }
  if (type == "UInt16") {
    if (last != first + 1 || bit < 0 || bit > 16 || 3 - (bit + 15) / 8 < 0 || 3 - bit / 8 > 1) return {};
    return well_formed(std::int64_t{(word_at(data, first) >> bit) & 0xFFFF});
  }
  if (type == "UInt8" && bit == 0 && inside) return well_formed(scaled(data, first + relative, first));
  if (type == "Int8" && bit == 0 && inside) return well_formed(std::nullopt);
  if (type == "boolean" && version == "v2" && bit >= 0 && bit <= 7 && inside) {
    return well_formed(bit_of(data, first + relative, bit));
  }
  return {};
}

// The meaning of entry `entry` of byte entry `byteEntry` for a device of `version`.
inline Meaning meaning(std::string_view version, const models::dto::ComplexByteEntry& byteEntry,
                       const models::dto::Entry& entry, const ProcessData& data) {
  if (version != "v1" && version != "v2") return {};
  if (entry.DataType.empty()) return well_formed(std::nullopt);
  const auto bit = entry.BitNumber.empty() ? std::optional<std::int64_t>(0) : decimal(entry.BitNumber);
  if (!bit) return {};
  const std::string& number = byteEntry.ByteNumber;
  const std::size_t hyphen = number.find('-');
  if (hyphen == std::string::npos) {
    const auto byte = decimal(number);
    return byte ? single_byte(version, *byte, entry.DataType, *bit, data) : Meaning{};
  }
  const std::string_view rest = std::string_view(number).substr(hyphen + 1);
  const auto first = decimal(std::string_view(number).substr(0, hyphen));
  const auto last = decimal(rest);
  if (!first || !last || rest.find('-') != std::string_view::npos) return {};
  return byte_range(version, *first, *last, entry, *bit, data);
}

// The items the tolq service hands to `transform` for the process data: every slot of the
// version as a 32-bit value whose first byte is the most significant, signed where the
// profile reads it as a float and unsigned otherwise; for "v1" also every status bit as 0 or 1.
inline std::vector<std::pair<std::string, std::int64_t>> items_for(std::string_view version, const ProcessData& data,
                                                                   const std::vector<models::Slot>& slots) {
  const auto read_as_float = [&](std::string_view key) {
    for (const auto& slot : slots) {
      if (slot.Key == key && slot.Type == "float") return true;
    }
    return false;
  };
  std::vector<std::pair<std::string, std::int64_t>> items;
  const auto& table = version == "v1" ? std::span<const services::SlotNumber>(services::v1SlotNumbers)
                                      : std::span<const services::SlotNumber>(services::v2SlotNumbers);
  for (const auto& row : table) {
    const std::uint32_t word = word_at(data, row.InitByte);
    const std::int64_t value = read_as_float(row.Key) ? std::int64_t{static_cast<std::int32_t>(word)} : std::int64_t{word};
    items.emplace_back(std::string(row.Key), value);
  }
  if (version == "v1") {
    for (const auto& row : services::statusBitKeys) {
      items.emplace_back(std::string(row.Key), std::int64_t{bit_of(data, row.Byte, row.Bit)});
    }
  }
  return items;
}

// The same value of the same kind; floats bit for bit, any NaN matching any NaN.
inline bool same_value(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    return (std::isnan(*x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(y);
  }
  return a == b;
}

}  // namespace trelvo::test::layout
