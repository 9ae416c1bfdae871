#pragma once

#include <ranges>
#include <span>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/profile.hpp"
#include "services/script_generator.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Renders a device's profile as the Lua transformation script that the tolq script engine
// runs. Holds nothing, so one instance serves all requests at once.
class LuaScriptGeneratorImpl : public ScriptGenerator {
 public:
  utils::Result<std::string> CreateTransformScript(const models::CustomProfile& profile) const override;
};

// How a slot's block reads its item: the flag bits of the byte-swapped value, the value as a
// float ("v2" only), 16 bits at a position, scaled bytes, or the value passed through.
enum class SlotReading : std::uint8_t { FlagBits, Float, Rpm, Scaler, Plain };
SlotReading getSlotReading(std::string_view type, std::size_t pdObjectCount, std::string_view deviceVersion);
// Whether the block delivers one value under the slot's first PD object's name (and so
// cannot be written for a slot without PD objects).
bool readsFirstPDObject(SlotReading reading);

// What the block of a slot does for one of its PD objects: whether the value stays in
// `results` under the PD object's name (the pdObjects table of a flag or scaler block keeps
// the last of equal names), and the bits of the slot's item, as the script receives it (bit
// 0 the least significant of its 32), on which that value depends. A PD object the block
// delivers nothing for has the bits the block reads for it: a scale byte's, a flag or
// UInt8 that a namesake replaces; none otherwise.
struct PDObjectReading {
  bool delivered = false;
  std::uint32_t itemBits = 0;
};
// The readings of all the slot's PD objects, in their order.
std::vector<PDObjectReading> readPDObjects(const models::Slot& slot, std::string_view deviceVersion);

// The bits of its item, bit 0 the least significant of its 32, that the block of a word slot
// reads a UInt16 from when its position is `start`: 16 from there on, those beyond the
// item's bit 31 missing.
std::uint32_t wordBits(std::int64_t start);
// The positions from which a UInt16's 16 bits all lie in its item.
inline constexpr std::int64_t kFirstWordStart = 0;
inline constexpr std::int64_t kLastWordStart = 16;

// The byte of a scaler slot whose Int8 scales its UInt8 values; its block reads the scale
// from the bits this byte takes in the byte-swapped item.
inline constexpr std::int64_t kScaleByte = 3;

// The definitions of the support functions that the profile's slot blocks call, each written
// once, at the slot that first needs it; every definition ends with a line feed.
std::string getTransformFunctions(const models::CustomProfile& profile);

// The PD objects that a scaler slot converts: those of data type "UINT8", in their order.
// A view over the list, so that rendering copies nothing.
inline auto filterScaler(std::span<const models::PDObject> pdObjects) {
  return pdObjects | std::views::filter([](const models::PDObject& pd) { return pd.DataType == "UINT8"; });
}

}  // namespace trelvo::services
