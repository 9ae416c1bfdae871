#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "services/profile_converter.hpp"
#include "utils/context.hpp"

namespace trelvo::services {

// Turns a device's byte entries into the profile that the script generator renders.
// Holds nothing, so one instance serves all requests at once.
class ConvertionServiceImpl : public ProfileConverter {
 public:
  models::CustomProfile GetCustomProfile(std::string_view deviceAlias, std::string_view deviceVersion,
                                         const models::dto::ByteEntries& entries) const override;
  Conversion Convert(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                     const models::dto::ByteEntries& entries, NumberLog log) const override;
};

std::shared_ptr<ConvertionServiceImpl> NewConvertionService();

// The fixed tables of the conversion. They are compile-time constants, so they exist before
// the first request and are shared read-only by all. Lookups compare texts exactly.

struct SlotType {
  std::string_view DataType;
  std::string_view Type;
};

struct BitLength {
  std::string_view DataType;
  std::int64_t Length;
};

struct SlotNumber {
  std::int64_t InitByte;
  std::int64_t FinishByte;
  std::string_view Key;
};

// A "v1" status bit: the item key (also the data-selector flag's id) of bit `Bit` of byte `Byte`.
struct StatusBitKey {
  std::string_view Key;
  std::int64_t Byte;
  std::int64_t Bit;
};

// "Int8" has no slot type of its own.
inline constexpr std::array<SlotType, 4> slotTypes{{
    {"Float 32", "float"},
    {"UInt16", "rpm"},
    {"UInt8", "scaler"},
    {"boolean", "flag"},
}};

inline constexpr std::array<BitLength, 5> bitLengths{{
    {"Float 32", 32},
    {"UInt16", 16},
    {"UInt8", 8},
    {"Int8", 8},
    {"boolean", 1},
}};

inline constexpr std::array<SlotNumber, 4> v1SlotNumbers{{
    {0, 3, "Slot1"},
    {4, 7, "Slot2"},
    {8, 11, "Slot3"},
    {12, 15, "Slot4"},
}};

// "v2" devices number their slots from the end of the process data.
inline constexpr std::array<SlotNumber, 8> v2SlotNumbers{{
    {0, 3, "Slot 8"},
    {4, 7, "Slot 7"},
    {8, 11, "Slot 6"},
    {12, 15, "Slot 5"},
    {16, 19, "Slot 4"},
    {20, 23, "Slot 3"},
    {24, 27, "Slot 2"},
    {28, 31, "Slot 1"},
}};

// In lookup order: the first row that matches wins.
inline constexpr std::array<StatusBitKey, 26> statusBitKeys{{
    {"Status Bits Main-Alarm a-RMS Magnitude Status", 16, 0},
    {"Status Bits Pre-Alarm a-RMS Magnitude Status", 16, 1},
    {"Status Bits Main-Alarm a-RMS Z Status", 16, 2},
    {"Status Bits Pre-Alarm a-RMS Z Status", 16, 3},
    {"Status Bits Main-Alarm a-RMS Y Status", 16, 4},
    {"Status Bits Pre-Alarm a-RMS Y Status", 16, 5},
    {"Status Bits Main-Alarm a-RMS X Status", 16, 6},
    {"Status Bits Pre-Alarm a-RMS X Status", 16, 7},
    {"Status Bits Main-Alarm v-RMS Magnitude Status", 17, 0},
    {"Status Bits Pre-Alarm v-RMS Magnitude Status", 17, 1},
    {"Status Bits Main-Alarm v-RMS Z Status", 17, 2},
    {"Status Bits Pre-Alarm v-RMS Z Status", 17, 3},
    {"Status Bits Main-Alarm v-RMS Y Status", 17, 4},
    {"Status Bits Pre-Alarm v-RMS Y Status", 17, 5},
    {"Status Bits Main-Alarm v-RMS X Status", 17, 6},
    {"Status Bits Pre-Alarm v-RMS X Status", 17, 7},
    {"Status Bits Vibration Severity Zone D", 18, 3},
    {"Status Bits Vibration Severity Zone C", 18, 4},
    {"Status Bits Vibration Severity Zone B", 18, 5},
    {"Status Bits Vibration Severity Zone A", 18, 6},
    {"Status Bits Humidity Upper Alarm Status", 19, 0},
    {"Status Bits Humidity Lower Alarm Status", 19, 1},
    {"Status Bits Ambient Pressure Upper Alarm Status", 19, 2},
    {"Status Bits Ambient Pressure Lower Alarm Status", 19, 3},
    {"Status Bits Contact Temperature Upper Alarm Status", 19, 6},
    {"Status Bits Contact Temperature Lower Alarm Status", 19, 7},
}};

// The steps of the conversion. The layout check, the item model and the generator's tests
// call them too, so that one implementation decides what a layout means.

// Regroups the byte entries into one pre-slot per future slot.
std::vector<models::PreSlot> getPreSlot(const models::dto::ByteEntries& entries, std::string_view version);
// The key of the slot table of `version` for the byte range, or "0".
std::string getSlotNumber(std::int64_t initByte, std::int64_t finishByte, std::string_view version);
std::string getType(std::span<const models::dto::Entry> entries);
// Without plain spaces, upper-cased: "Float 32" → "FLOAT32".
std::string getDataType(std::string_view dataType);
std::int64_t getBitLength(std::string_view dataType);
// Flag and scaler positions count from the start of the slot's raw value.
models::Slot setBitPositions(models::Slot slot);
// A PD object's position in a slot of type `slotType`, from its byte and its bit number's value.
std::int64_t finalPosition(std::string_view slotType, std::int64_t byte, std::int64_t position);
// The slot table of `version`: empty for a version other than "v1" and "v2".
std::span<const SlotNumber> slotNumbers(std::string_view version);

// A layout that an edit changed, converted from the trace of the layout as it was sent and
// what the edit did: only the changed byte entry is read, and the layout is not grouped anew.
// Without logging, as the check converts. `entries` is the changed layout; `sent` the trace
// of the layout before the change.
//
// One entry appended to byte entry `byteEntry`, which held entries already.
Conversion ConvertAppended(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                           const models::dto::ByteEntries& entries, ConversionTrace sent, std::size_t byteEntry);
// One byte entry inserted at `byteEntry`: a range or a "v1" single byte entry, which make
// slots of their own and leave the others' grouping as it was.
Conversion ConvertInserted(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                           const models::dto::ByteEntries& entries, ConversionTrace sent, std::size_t byteEntry);
// The conversion without the byte entries `dropped` (ascending), whose removal leaves the
// others' grouping as it was: ranges, "v1" single byte entries, members of the open "v2"
// group, or every member of a "v2" group. Their slots go with them.
Conversion WithoutByteEntries(Conversion conversion, std::span<const std::size_t> dropped);

// Reads a bit number, or one part of a byte number.
NumberRead readNumber(std::string_view text);
ByteNumberRead readByteNumber(std::string_view byteNumber);

// A range whose first entry is a UInt16 ends this many bytes after its second part.
inline constexpr std::int64_t kUInt16Widening = 2;

}  // namespace trelvo::services
