/*
 * Relates item keys to raw process-data bytes through services::itemPlace, which looks up where a
 * key of a given device version sits. place_values gives the slots of a report their places and
 * the bits behind their values; bytes_from_items writes item values into a byte buffer at those
 * places.
 */
#include "tolq-sim/workbench.hpp"

#include <utility>

namespace trelvo::tolqsim {
namespace {

constexpr std::int64_t kItemBytes = 4;

}  // namespace

std::vector<PlacedSlot> place_values(std::string_view version, const models::LayoutReport& report) {
  std::vector<PlacedSlot> placed;
  // The report's values are its slots' PD objects, in order.
  auto value = report.values.begin();
  for (const models::Slot& slot : report.slots) {
    PlacedSlot& out = placed.emplace_back(PlacedSlot{slot.Key, slot.Type, services::itemPlace(version, slot.Key), {}});
    // The value iterator runs on across slots: with slots of two and one PD objects, the first
    // takes values 0 and 1 and the second value 2. If the report holds fewer values, later slots
    // get fewer or none.
    for (std::size_t k = 0; k < slot.PDObjects.size() && value != report.values.end(); ++k, ++value) {
      PlacedValue& v = out.values.emplace_back(PlacedValue{value->path, value->name, value->unit, value->delivered, {}});
      for (const auto& [byte, bit] : value->bits) v.cells.push_back({byte, bit});
    }
  }
  return placed;
}

utils::Result<std::vector<std::uint8_t>> bytes_from_items(std::string_view version, const Items& items) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [key, value] : items) {
    const auto place = services::itemPlace(version, key);
    if (!place) return utils::fail(utils::errorf("a \"{}\" device has no item \"{}\"", version, key));
    // A status bit needs its one byte, a word four: a word at firstByte 4 gives end 8. The buffer
    // grows with zeros and does not shrink, so items need not come in byte order.
    const std::int64_t end = place->firstByte + (place->bit ? 1 : kItemBytes);
    if (static_cast<std::int64_t>(bytes.size()) < end) bytes.resize(end);
    if (place->bit) {
      if (value != 0 && value != 1) return utils::fail(utils::errorf("status item \"{}\" is {}, not 0 or 1", key, value));
      // OR keeps flags already set in the same byte; value 1 at bit 3 adds 0x08.
      bytes[place->firstByte] |= static_cast<std::uint8_t>(value << *place->bit);
      continue;
    }
    // Takes the signed and unsigned 32-bit ranges together, so -1 and 4294967295 both give FF FF
    // FF FF.
    if (value < INT32_MIN || value > UINT32_MAX) {
      return utils::fail(utils::errorf("item \"{}\" is {}, which does not fit 32 bits", key, value));
    }
    const auto word = static_cast<std::uint32_t>(value);
    // Highest byte first: 258 becomes 00 00 01 02.
    for (std::int64_t b = 0; b < kItemBytes; ++b) {
      bytes[place->firstByte + b] = static_cast<std::uint8_t>(word >> (8 * (kItemBytes - 1 - b)));
    }
  }
  return bytes;
}

}  // namespace trelvo::tolqsim
