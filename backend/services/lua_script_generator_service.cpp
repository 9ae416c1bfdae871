#include "services/lua_script_generator_service.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "utils/log.hpp"

namespace trelvo::services {
namespace {

using models::CustomProfile;
using models::PDObject;
using models::Slot;

// ---- Support functions ---------------------------------------------------------------

enum class Support : std::uint8_t { ToLittleEndian, GetFlag, IntToFloat32, PositionToINT8, PositionToUINT8, PositionToUINT16 };

constexpr std::array<std::string_view, 6> kSupportText = {
    "function toLittleEndian(value)\n"
    "    bigEndianBytes = string.pack(\">I4\", value)\n"
    "    littleEndian = string.unpack(\"<I4\", bigEndianBytes)\n"
    "    return littleEndian\n"
    "end\n",

    "function getFlag(value, position)\n"
    "    flag = (value & (1 << position)) ~= 0\n"
    "    return flag\n"
    "end\n",

    "function intToFloat32(num)\n"
    "    s = string.pack(\"i4\", num)\n"
    "    f = string.unpack(\"f\", s)\n"
    "    return f\n"
    "end\n",

    "function positionToINT8(value, start)\n"
    "    mask = ((1 << 8) - 1) << start\n"
    "    result = (value & mask) >> start\n"
    "    signBit = 1 << (8 - 1)\n"
    "    if result & signBit ~= 0 then\n"
    "        result = result - (1 << 8)\n"
    "    end\n"
    "    return result\n"
    "end\n",

    "function positionToUINT8(value, start)\n"
    "    mask = 0xFF << start\n"
    "    result = (value & mask) >> start\n"
    "    return result\n"
    "end\n",

    "function positionToUINT16(value, start)\n"
    "  mask = 0xFFFF << start\n"
    "  result = (value & mask) >> start\n"
    "  return result\n"
    "end\n",
};

// ---- Statement groups, one per way a slot is read -------------------------------------

// Where a scaler block reads its scale: the scale byte's bits, counted as after the byte swap.
constexpr std::int64_t kScalePosition = kScaleByte * 8;

constexpr std::string_view kV2 = "v2";

SlotReading slotReadingOf(const Slot& slot, bool v2) {
  return getSlotReading(slot.Type, slot.PDObjects.size(), v2 ? kV2 : "");
}

constexpr std::array kFlagSupport = {Support::ToLittleEndian, Support::GetFlag};
constexpr std::array kFloatSupport = {Support::IntToFloat32};
constexpr std::array kRpmSupport = {Support::PositionToUINT16};
constexpr std::array kScalerSupport = {Support::ToLittleEndian, Support::PositionToINT8, Support::PositionToUINT8};

// The support functions a slot needs, in the order they are first written. A block defines
// everything its statements call; "v2" flag slots also carry the flag functions when their
// single PD object makes them a plain block.
std::span<const Support> supportOf(const Slot& slot, bool v2) {
  if (slot.Type == "flag" && v2) return kFlagSupport;
  switch (slotReadingOf(slot, v2)) {
    case SlotReading::FlagBits: return kFlagSupport;
    case SlotReading::Float: return kFloatSupport;
    case SlotReading::Rpm: return kRpmSupport;
    case SlotReading::Scaler: return kScalerSupport;
    case SlotReading::Plain: break;
  }
  return {};
}

// ---- Text output ---------------------------------------------------------------------

// Rendering runs twice over one profile: first into a Counter for the exact length, then
// into the reserved string, so the script costs a single allocation.
struct Counter {
  std::size_t size = 0;
  void append(std::string_view text) { size += text.size(); }
};

// Writes `text` as the body of a double-quoted Lua string. Decimal escapes always take three
// digits, so a digit that follows one cannot extend it.
template <class Out>
void appendEscaped(Out& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::array<char, 4> buffer{};
    std::string_view escape;
    if (c == '\\') {
      escape = "\\\\";
    } else if (c == '"') {
      escape = "\\\"";
    } else if (c == '\n') {
      escape = "\\n";
    } else if (c == '\r') {
      escape = "\\r";
    } else if (c < 32 || c == 127) {
      buffer = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                static_cast<char>('0' + c % 10)};
      escape = std::string_view(buffer.data(), buffer.size());
    } else {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(escape);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

template <class Out>
void appendQuoted(Out& out, std::string_view text) {
  out.append("\"");
  appendEscaped(out, text);
  out.append("\"");
}

template <class Out>
void appendNumber(Out& out, std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  out.append(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
}

template <class Out>
void appendSupportBlock(Out& out, const CustomProfile& profile) {
  const bool v2 = profile.DeviceVersion == kV2;
  std::uint8_t written = 0;  // one bit per Support value
  for (const Slot& slot : profile.Slots) {
    for (const Support function : supportOf(slot, v2)) {
      const auto bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(function));
      if ((written & bit) != 0) continue;
      written |= bit;
      out.append(kSupportText[static_cast<std::size_t>(function)]);
    }
  }
}

// The `pdObjects` constructor: name to bit position.
template <class Out, class PDObjects>
void appendPositions(Out& out, PDObjects&& pdObjects) {
  out.append("            pdObjects = {\n");
  for (const PDObject& pd : pdObjects) {
    out.append("                [");
    appendQuoted(out, pd.Name);
    out.append("] = ");
    appendNumber(out, pd.Position);
    out.append(",\n");
  }
  out.append("            }\n");
}

template <class Out>
void appendSlotBlock(Out& out, const Slot& slot, SlotReading reading) {
  out.append("        if k == ");
  appendQuoted(out, slot.Key);
  out.append(" then\n");
  switch (reading) {
    case SlotReading::FlagBits:
      out.append("            v = toLittleEndian(v)\n");
      appendPositions(out, slot.PDObjects);
      out.append(
          "            for j, i in pairs(pdObjects) do\n"
          "               value = getFlag(v, i)\n"
          "               results[j] = value\n"
          "            end\n");
      break;
    case SlotReading::Float:
      out.append("            k = ");
      appendQuoted(out, slot.PDObjects.front().Name);
      out.append(
          "\n"
          "            v = intToFloat32(v)\n"
          "            results[k] = v\n");
      break;
    case SlotReading::Rpm:
      out.append("            k = ");
      appendQuoted(out, slot.PDObjects.front().Name);
      out.append("\n            v = positionToUINT16(v, ");
      appendNumber(out, slot.PDObjects.front().Position);
      out.append(
          ")\n"
          "            results[k] = v\n");
      break;
    case SlotReading::Scaler:
      out.append(
          "            v = toLittleEndian(v)\n"
          "            scaler = positionToINT8(v, ");
      appendNumber(out, kScalePosition);
      out.append(")\n");
      appendPositions(out, filterScaler(slot.PDObjects));
      out.append(
          "            for j, i in pairs(pdObjects) do\n"
          "                value = positionToUINT8(v, i)\n"
          "                convertedValue = value * 10 ^ scaler\n"
          "                results[j] = convertedValue\n"
          "            end\n");
      break;
    case SlotReading::Plain:
      out.append("            k = ");
      appendQuoted(out, slot.PDObjects.front().Name);
      out.append(
          "\n"
          "            results[k] = v\n");
      break;
  }
  out.append("        end\n");
}

// ---- What the statements above read ---------------------------------------------------
// Each function mirrors one statement of appendSlotBlock and the support function it calls.

// Lua's `x << n` on 64-bit integers: a negative n shifts right, and |n| >= 64 gives 0.
std::uint64_t luaShiftLeft(std::uint64_t x, std::int64_t n) {
  if (n <= -64 || n >= 64) return 0;
  return n >= 0 ? x << n : x >> -n;
}

// The item bits of `mask`, a mask over the 32 bits of the item's value; the script's values
// have no bits above 32.
std::uint32_t itemMask(std::uint64_t mask) { return static_cast<std::uint32_t>(mask); }

// toLittleEndian reverses the item's bytes: bit p of its result is this bit of the item.
std::uint32_t beforeByteSwap(std::uint32_t mask) {
  std::uint32_t item = 0;
  for (int p = 0; p < 32; ++p) {
    if ((mask >> p & 1U) != 0) item |= 1U << ((3 - p / 8) * 8 + p % 8);
  }
  return item;
}

// getFlag(v, i): (v & (1 << i)) ~= 0, after v = toLittleEndian(v).
std::uint32_t flagBits(std::int64_t position) { return beforeByteSwap(itemMask(luaShiftLeft(1, position))); }

// positionToUINT16(v, start): (v & (0xFFFF << start)) >> start, the item as it comes.
std::uint32_t rpmBits(std::int64_t start) { return itemMask(luaShiftLeft(0xFFFF, start)); }

// scaler = positionToINT8(v, kScalePosition): the scale byte's bits after the byte swap.
std::uint32_t scaleBits() { return beforeByteSwap(itemMask(luaShiftLeft(0xFF, kScalePosition))); }

// positionToUINT8(v, i) * 10 ^ scaler: the value's own bits after the byte swap, and the
// scale's unless the value is always 0 (0 times any power of ten is 0).
std::uint32_t scaledBits(std::int64_t position) {
  const std::uint32_t own = beforeByteSwap(itemMask(luaShiftLeft(0xFF, position)));
  return own == 0 ? 0 : own | scaleBits();
}

// `replaced`: whether a later entry of the block's pdObjects table has the PD object's name.
PDObjectReading readingOf(const Slot& slot, std::size_t index, SlotReading reading, bool replaced) {
  const PDObject& pd = slot.PDObjects[index];
  switch (reading) {
    case SlotReading::FlagBits: return {!replaced, flagBits(pd.Position)};
    case SlotReading::Scaler:
      if (pd.DataType != "UINT8") return {false, pd.Position == kScalePosition ? scaleBits() : 0};
      return {!replaced, scaledBits(pd.Position)};
    case SlotReading::Float:
    case SlotReading::Plain: return {index == 0, index == 0 ? ~std::uint32_t{0} : 0};
    case SlotReading::Rpm: return {index == 0, index == 0 ? rpmBits(pd.Position) : 0};
  }
  return {};
}

bool hasUnit(const PDObject& pd) { return !pd.Unit.empty() && pd.Unit != "-"; }

// The whole script. The profile must have passed checkPDObjects.
template <class Out>
void appendScript(Out& out, const CustomProfile& profile) {
  const bool v2 = profile.DeviceVersion == kV2;
  out.append("initCall = true\n");
  appendSupportBlock(out, profile);
  out.append(
      "function transform(sourceInfo, items)\n"
      "    results = {}\n"
      "    for k, v in pairs(items) do\n");
  for (const Slot& slot : profile.Slots) appendSlotBlock(out, slot, slotReadingOf(slot, v2));
  out.append(
      "    end\n"
      "    if initCall then\n"
      "        initCall = false\n"
      "        pdUnits = {\n");
  for (const Slot& slot : profile.Slots) {
    for (const PDObject& pd : slot.PDObjects) {
      if (!hasUnit(pd)) continue;
      out.append("            [");
      appendQuoted(out, pd.Name);
      out.append("] = ");
      appendQuoted(out, pd.Unit);
      out.append(",\n");
    }
  }
  out.append(
      "        }\n"
      "        units = {}\n"
      "        for k, v in pairs(pdUnits) do\n"
      "            units[k] = v\n"
      "        end\n"
      "        return results, units\n"
      "    end\n"
      "    return results\n"
      "end");
}

// A block that reads the first PD object of a slot that has none cannot be written.
std::optional<utils::Error> checkPDObjects(const CustomProfile& profile) {
  const bool v2 = profile.DeviceVersion == kV2;
  for (std::size_t i = 0; i < profile.Slots.size(); ++i) {
    const Slot& slot = profile.Slots[i];
    if (!slot.PDObjects.empty() || !readsFirstPDObject(slotReadingOf(slot, v2))) continue;
    std::string key;
    appendQuoted(key, slot.Key);
    return utils::errorf("template: transform: slot {} ({}): index out of range: 0", i + 1, key);
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t wordBits(std::int64_t start) { return rpmBits(start); }

SlotReading getSlotReading(std::string_view type, std::size_t pdObjectCount, std::string_view deviceVersion) {
  if (type == "flag" && pdObjectCount > 1) return SlotReading::FlagBits;
  if (type == "float" && deviceVersion == kV2) return SlotReading::Float;
  if (type == "rpm") return SlotReading::Rpm;
  if (type == "scaler") return SlotReading::Scaler;
  return SlotReading::Plain;
}

bool readsFirstPDObject(SlotReading reading) {
  return reading == SlotReading::Float || reading == SlotReading::Rpm || reading == SlotReading::Plain;
}

std::vector<PDObjectReading> readPDObjects(const Slot& slot, std::string_view deviceVersion) {
  const SlotReading reading = slotReadingOf(slot, deviceVersion == kV2);
  const std::vector<PDObject>& pdObjects = slot.PDObjects;
  // A flag's or a UInt8's value is kept only when no later entry of its pdObjects table has
  // its name: indices sorted by name, the last of each name stays.
  std::vector<bool> replaced(pdObjects.size(), false);
  if (reading == SlotReading::FlagBits || reading == SlotReading::Scaler) {
    std::vector<std::size_t> table;
    table.reserve(pdObjects.size());
    for (std::size_t k = 0; k < pdObjects.size(); ++k) {
      if (reading == SlotReading::FlagBits || pdObjects[k].DataType == "UINT8") table.push_back(k);
    }
    std::ranges::stable_sort(table, {}, [&](std::size_t k) -> std::string_view { return pdObjects[k].Name; });
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
      replaced[table[i]] = pdObjects[table[i]].Name == pdObjects[table[i + 1]].Name;
    }
  }
  std::vector<PDObjectReading> readings;
  readings.reserve(pdObjects.size());
  for (std::size_t k = 0; k < pdObjects.size(); ++k) readings.push_back(readingOf(slot, k, reading, replaced[k]));
  return readings;
}

std::string getTransformFunctions(const CustomProfile& profile) {
  std::string block;
  appendSupportBlock(block, profile);
  return block;
}

utils::Result<std::string> LuaScriptGeneratorImpl::CreateTransformScript(const CustomProfile& profile) const {
  if (auto failure = checkPDObjects(profile)) {
    utils::Error err = utils::wrap("error executing the template: {}", std::move(*failure));
    utils::log::error("could not render the transformation script", err);
    return utils::fail(std::move(err));
  }
  Counter counter;
  appendScript(counter, profile);
  std::string script;
  script.reserve(counter.size);
  appendScript(script, profile);
  return script;
}

}  // namespace trelvo::services
