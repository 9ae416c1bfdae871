/*
 * Checks the conversion of a device layout, given as byte entries, into a custom profile of slots
 * holding PD objects. The expected path runs in two stages: byte entries are first grouped into
 * pre-slots according to the version string, then a pre-slot becomes a slot with a key, a type and
 * bit positions. Tables of cases drive the grouping, the finished slots and the log lines for
 * unreadable numbers, and smaller tests pin the helper functions. The last test compares the
 * incremental conversions, which start from an earlier trace, with a full conversion of random
 * changed layouts.
 */
#include "services/convertion_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/layout_maker.hpp"

namespace trelvo::services {
namespace {

using models::PDObject;
using models::PreSlot;
using models::Slot;
using models::dto::ByteEntries;
using models::dto::ComplexByteEntry;
using models::dto::Entry;

// The key expected for byte 16, bit 0. As a string_view it doesn't convert implicitly to
// std::string, so the case tables wrap it in std::string(...).
constexpr std::string_view kMagnitude = "Status Bits Main-Alarm a-RMS Magnitude Status";

// The title is built from the byte number and the type, so entry("UInt8", "0", 40) gets
// "t40UInt8". It reads e.DataType because type has already been moved from.
Entry entry(std::string type, std::string bit = "", std::int64_t byte = 0) {
  Entry e;
  e.DataType = std::move(type);
  e.BitNumber = std::move(bit);
  e.ByteNumber = byte;
  e.TitleKey = "t" + std::to_string(byte) + e.DataType;
  return e;
}

// Changes the copy's byte number and leaves the title alone: at(u8, 2) is still titled "t40UInt8".
// Expected values built this way say that grouping renumbers an entry without touching its other
// fields.
Entry at(Entry e, std::int64_t byte) {
  e.ByteNumber = byte;
  return e;
}

ComplexByteEntry bytes(std::string byteNumber, std::vector<Entry> entries) {
  return ComplexByteEntry{std::move(byteNumber), std::move(entries)};
}

// An absent entry list, as opposed to bytes(n, {}), whose list is present but empty. The tables
// use both, since the conversion has to skip both.
ComplexByteEntry no_entries(std::string byteNumber) { return ComplexByteEntry{std::move(byteNumber), std::nullopt}; }

// The texts of the "Error converting string to number" lines in `out`, in order.
std::vector<std::string> bad_numbers(const std::string& out) {
  // Must match the logged text exactly, up to and including the space after the colon; otherwise
  // no line is found and the lists come back empty.
  constexpr std::string_view kPrefix = "Error converting string to number: ";
  std::vector<std::string> texts;
  for (std::size_t at = out.find(kPrefix); at != std::string::npos; at = out.find(kPrefix, at + 1)) {
    const std::size_t start = at + kPrefix.size();
    // The number ends at the escape character that starts a terminal colour code, at a space or at
    // a newline, so a bad number used in these tests can't contain a space. If none of them
    // follows, end is npos and substr takes the rest of the output.
    const std::size_t end = out.find_first_of("\x1b \n", start);
    texts.push_back(out.substr(start, end - start));
  }
  return texts;
}

// ---------------------------------------------------------------------------------------
// Pre-slot grouping.

struct PreSlotCase {
  // Becomes part of the test's name, so it has to be unique within its instantiation and made of
  // letters and digits.
  std::string name;
  std::string version;
  ByteEntries input;
  std::vector<PreSlot> want;
};

class PreSlots : public testing::TestWithParam<PreSlotCase> {};

// Grouping converts byte numbers and may log to stdout, so the output is captured and dropped
// here; BadNumbers checks it. The capture has to be ended by GetCapturedStdout before another test
// can start one.
TEST_P(PreSlots, Groups) {
  testing::internal::CaptureStdout();
  const auto got = getPreSlot(GetParam().input, GetParam().version);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, GetParam().want);
}

// These byte numbers start at 40, well away from the places 0 to 3 in a group, so a renumbered
// entry can't be mistaken for one that kept its own number.
const Entry u8 = entry("UInt8", "0", 40);
const Entry i8 = entry("Int8", "0", 41);
const Entry flag1 = entry("boolean", "1", 42);
const Entry flag2 = entry("boolean", "2", 43);
const Entry untyped = entry("", "3", 44);
const Entry f32 = entry("Float 32", "0", 45);
const Entry u16 = entry("UInt16", "0", 46);

// For "v2", four single bytes that have entries make one pre-slot. Its limits are the first and
// fourth byte numbers as written, so 9, 3, 100, 5 gives 9 to 5, and its entries are renumbered
// with their place 0 to 3. An untyped entry is left out but its byte still takes a place, which is
// why the third byte there gets 2. A leftover group of fewer than four is dropped. A range is
// complete by itself, keeps its entries as they are and comes out before the group still being
// filled.
INSTANTIATE_TEST_SUITE_P(
    V2, PreSlots,
    testing::Values(
        PreSlotCase{"GroupOfFourRenumbersEntries", "v2",
                    std::vector{bytes("0", {u8}), bytes("1", {u8}), bytes("2", {u8}), bytes("3", {i8})},
                    {PreSlot{0, 3, {at(u8, 0), at(u8, 1), at(u8, 2), at(i8, 3)}}}},
        PreSlotCase{"IncompleteGroupDiscarded", "v2",
                    std::vector{bytes("4", {u8}), bytes("5", {u8}), bytes("6", {u8}), bytes("7", {u8}),
                                bytes("8", {u8}), bytes("9", {u8})},
                    {PreSlot{4, 7, {at(u8, 0), at(u8, 1), at(u8, 2), at(u8, 3)}}}},
        PreSlotCase{"RangeInsideOpenGroupComesFirst", "v2",
                    std::vector{bytes("0", {u8}), bytes("1", {u8}), bytes("0-3", {f32, untyped}), bytes("2", {u8}),
                                bytes("3", {u8})},
                    {PreSlot{0, 3, {f32, untyped}}, PreSlot{0, 3, {at(u8, 0), at(u8, 1), at(u8, 2), at(u8, 3)}}}},
        PreSlotCase{"UntypedByteStillCounts", "v2",
                    std::vector{bytes("0", {flag1}), bytes("1", {untyped}), bytes("2", {flag2, untyped}),
                                bytes("3", {flag1})},
                    {PreSlot{0, 3, {at(flag1, 0), at(flag2, 2), at(flag1, 3)}}}},
        PreSlotCase{"ByteWithoutEntriesNotCounted", "v2",
                    std::vector{bytes("0", {u8}), bytes("1", {u8}), no_entries("x"), bytes("y", {}), bytes("2", {u8}),
                                bytes("3", {u8})},
                    {PreSlot{0, 3, {at(u8, 0), at(u8, 1), at(u8, 2), at(u8, 3)}}}},
        PreSlotCase{"ByteNumbersNotCompared", "v2",
                    std::vector{bytes("9", {u8}), bytes("3", {u8}), bytes("100", {u8}), bytes("5", {u8}),
                                bytes("28", {u8}), bytes("29", {u8}), bytes("30", {u8}), bytes("31", {u8})},
                    {PreSlot{9, 5, {at(u8, 0), at(u8, 1), at(u8, 2), at(u8, 3)}},
                     PreSlot{28, 31, {at(u8, 0), at(u8, 1), at(u8, 2), at(u8, 3)}}}},
        PreSlotCase{"TwoEntriesInOneByteShareItsPlace", "v2",
                    std::vector{bytes("0", {flag1, flag2}), bytes("1", {u8}), bytes("2", {u8}), bytes("3", {u8})},
                    {PreSlot{0, 3, {at(flag1, 0), at(flag2, 0), at(u8, 1), at(u8, 2), at(u8, 3)}}}}),
    [](const auto& info) { return info.param.name; });

// For "v1", a single byte gives one pre-slot per typed entry, with 0 as its finish byte, while a
// range gives one pre-slot with its entries unfiltered. A range whose first entry is UInt16 has
// its finish raised by 2, so 4-5 becomes 4-7, the limits the slot table knows; a UInt16 in second
// place changes nothing. A missing part of a range reads as 0, and parts after the second are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    V1, PreSlots,
    testing::Values(
        PreSlotCase{"OnePreSlotPerTypedEntry", "v1", std::vector{bytes("16", {flag1, flag2, untyped})},
                    {PreSlot{16, 0, {flag1}}, PreSlot{16, 0, {flag2}}}},
        PreSlotCase{"RangeKeepsEntriesUnfiltered", "v1", std::vector{bytes("0-3", {f32, untyped})},
                    {PreSlot{0, 3, {f32, untyped}}}},
        PreSlotCase{"UInt16RangeWidened", "v1", std::vector{bytes("4-5", {u16})}, {PreSlot{4, 7, {u16}}}},
        PreSlotCase{"OnlyFirstEntryWidens", "v1", std::vector{bytes("4-5", {u8, u16})}, {PreSlot{4, 5, {u8, u16}}}},
        PreSlotCase{"LeadingHyphen", "v1", std::vector{bytes("-5", {u8})}, {PreSlot{0, 5, {u8}}}},
        PreSlotCase{"TrailingHyphen", "v1", std::vector{bytes("5-", {u8})}, {PreSlot{5, 0, {u8}}}},
        PreSlotCase{"ExtraPartsIgnored", "v1", std::vector{bytes("1-2-3", {u8})}, {PreSlot{1, 2, {u8}}}},
        PreSlotCase{"OrderKept", "v1", std::vector{bytes("5", {u8}), bytes("8-11", {f32}), bytes("17", {flag1})},
                    {PreSlot{5, 0, {u8}}, PreSlot{8, 11, {f32}}, PreSlot{17, 0, {flag1}}}}),
    [](const auto& info) { return info.param.name; });

// The version is compared exactly, so "V1", "v1 " and "v02" count as unknown. Under an unknown
// version ranges still give pre-slots, but single bytes give none. An absent list and an empty one
// both give an empty result.
INSTANTIATE_TEST_SUITE_P(
    Other, PreSlots,
    testing::Values(
        PreSlotCase{"AbsentList", "v1", std::nullopt, {}},
        PreSlotCase{"EmptyList", "v2", std::vector<ComplexByteEntry>{}, {}},
        PreSlotCase{"AllWithoutEntries", "v1", std::vector{no_entries("0-3"), bytes("16", {})}, {}},
        PreSlotCase{"OtherVersionOnlyRanges", "v3", std::vector{bytes("8-11", {u8}), bytes("8", {u8})},
                    {PreSlot{8, 11, {u8}}}},
        PreSlotCase{"UpperCaseV1", "V1", std::vector{bytes("16", {flag1})}, {}},
        PreSlotCase{"V1WithSpace", "v1 ", std::vector{bytes("16", {flag1})}, {}},
        PreSlotCase{"V02", "v02",
                    std::vector{bytes("0", {u8}), bytes("1", {u8}), bytes("2", {u8}), bytes("3", {u8})}, {}},
        PreSlotCase{"EmptyVersion", "", std::vector{bytes("0-3", {f32}), bytes("4", {u8})}, {PreSlot{0, 3, {f32}}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The worked results: one slot from the byte entries of a layout.

struct WorkedCase {
  std::string name;
  std::string version;
  // Held as a plain vector, so these cases always pass a present list; the absent one has its own
  // test.
  std::vector<ComplexByteEntry> input;
  // "0" means that no slot matched the limits, while an empty key means that a "v1" flag matched
  // no status bit.
  std::string key;
  std::string type;
  // DataType, Byte, Position, BitLength of each PD object.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> objects;
};

class WorkedResults : public testing::TestWithParam<WorkedCase> {};

// The size is asserted first because the code below indexes slot 0. Four fields of a PD object are
// compared here; title, unit and description are left to PDObjectCarriesEntryFields.
TEST_P(WorkedResults, BuildsTheSlot) {
  const WorkedCase& c = GetParam();
  const auto profile = ConvertionServiceImpl{}.GetCustomProfile("dev", c.version, c.input);
  ASSERT_EQ(profile.Slots.size(), 1u);
  const Slot& slot = profile.Slots[0];
  EXPECT_EQ(slot.Key, c.key);
  EXPECT_EQ(slot.Type, c.type);
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> got;
  for (const PDObject& pd : slot.PDObjects) got.emplace_back(pd.DataType, pd.Byte, pd.Position, pd.BitLength);
  EXPECT_EQ(got, c.objects);
}

// The slot's type decides the positions. A scaler uses Byte × 8, so byte 5 gives 40. A flag adds
// the bit, so byte 16, bit 2 gives 16 × 8 + 2 = 130, and in a "v2" group place 2, bit 6 gives 22.
// Other types keep the bit number as it stands, such as 16 for the rpm case. Status bit keys apply
// to "v1" alone; the same bytes 16 to 19 under "v2" give "Slot 4". The length is looked up by the
// type as spelled in the input, so "uint8" is shown as UINT8 but has length 0.
INSTANTIATE_TEST_SUITE_P(
    Slots, WorkedResults,
    testing::Values(
        WorkedCase{"V2Scaler", "v2",
                   {bytes("0", {entry("UInt8", "0", 9)}), bytes("1", {entry("UInt8", "0", 9)}),
                    bytes("2", {entry("UInt8", "0", 9)}), bytes("3", {entry("Int8", "", 9)})},
                   "Slot 8", "scaler",
                   {{"UINT8", 0, 0, 8}, {"UINT8", 1, 8, 8}, {"UINT8", 2, 16, 8}, {"INT8", 3, 24, 8}}},
        WorkedCase{"V2Flags", "v2",
                   {bytes("28", {entry("boolean", "1", 28)}), bytes("29", {entry("", "", 29)}),
                    bytes("30", {entry("boolean", "6", 30)}), bytes("31", {entry("", "", 31)})},
                   "Slot 1", "flag", {{"BOOLEAN", 0, 1, 1}, {"BOOLEAN", 2, 22, 1}}},
        WorkedCase{"V1Float", "v1", {bytes("0-3", {entry("Float 32", "0", 2)})}, "Slot1", "float",
                   {{"FLOAT32", 2, 0, 32}}},
        WorkedCase{"V1Rpm", "v1", {bytes("4-5", {entry("UInt16", "16", 4)})}, "Slot2", "rpm", {{"UINT16", 4, 16, 16}}},
        WorkedCase{"V1StatusBit", "v1", {bytes("16", {entry("boolean", "2", 16)})},
                   "Status Bits Main-Alarm a-RMS Z Status", "flag", {{"BOOLEAN", 16, 130, 1}}},
        WorkedCase{"V1UnknownStatusBit", "v1", {bytes("18", {entry("boolean", "0", 18)})}, "", "flag",
                   {{"BOOLEAN", 18, 144, 1}}},
        WorkedCase{"V1SingleScaler", "v1", {bytes("5", {entry("UInt8", "", 5)})}, "0", "scaler", {{"UINT8", 5, 40, 8}}},
        // Further edge cases of the slot building.
        WorkedCase{"V2UntypedGroup", "v2",
                   {bytes("4", {entry("")}), bytes("5", {entry("")}), bytes("6", {entry("")}), bytes("7", {entry("")})},
                   "Slot 7", "", {}},
        WorkedCase{"V2FlagsNeverStatusBits", "v2",
                   {bytes("16", {entry("boolean", "0")}), bytes("17", {entry("boolean", "1")}),
                    bytes("18", {entry("boolean", "2")}), bytes("19", {entry("boolean", "3")})},
                   "Slot 4", "flag", {{"BOOLEAN", 0, 0, 1}, {"BOOLEAN", 1, 9, 1}, {"BOOLEAN", 2, 18, 1}, {"BOOLEAN", 3, 27, 1}}},
        WorkedCase{"V1EmptyBitIsZero", "v1", {bytes("16", {entry("boolean", "", 16)})}, std::string(kMagnitude), "flag",
                   {{"BOOLEAN", 16, 128, 1}}},
        WorkedCase{"V1BitWithoutRow", "v1", {bytes("18", {entry("boolean", "7", 18)})}, "", "flag",
                   {{"BOOLEAN", 18, 151, 1}}},
        WorkedCase{"V1Byte19LacksBit4", "v1", {bytes("19", {entry("boolean", "4", 19)})}, "", "flag",
                   {{"BOOLEAN", 19, 156, 1}}},
        WorkedCase{"V1LastStatusBit", "v1", {bytes("19", {entry("boolean", "7", 19)})},
                   "Status Bits Contact Temperature Lower Alarm Status", "flag", {{"BOOLEAN", 19, 159, 1}}},
        // The boolean makes the key a status bit, taken with the first entry's bit; the type
        // comes from the first entry, so positions are Byte × 8.
        WorkedCase{"V1RangeWithFlag", "v1", {bytes("16-19", {entry("UInt8", "0", 16), entry("boolean", "5", 16)})},
                   std::string(kMagnitude), "scaler", {{"UINT8", 16, 128, 8}, {"BOOLEAN", 16, 128, 1}}},
        WorkedCase{"V1RangeFlagUsesFirstEntryBit", "v1",
                   {bytes("17-17", {entry("UInt8", "6", 17), entry("boolean", "0", 17)})},
                   "Status Bits Main-Alarm v-RMS X Status", "scaler", {{"UINT8", 17, 136, 8}, {"BOOLEAN", 17, 136, 1}}},
        WorkedCase{"UnknownTypesNormaliseButHaveNoLength", "v1",
                   {bytes("0-3", {entry("uint8", "3", 1), entry("Float32", "4", 2)})}, "Slot1", "",
                   {{"UINT8", 1, 3, 0}, {"FLOAT32", 2, 4, 0}}},
        WorkedCase{"FirstQualifyingTypeWins", "v1",
                   {bytes("8-11", {entry("Int8", "1", 8), entry("", "2", 9), entry("Float 32", "3", 10),
                                   entry("UInt8", "4", 11)})},
                   "Slot3", "float", {{"INT8", 8, 1, 8}, {"", 9, 2, 0}, {"FLOAT32", 10, 3, 32}, {"UINT8", 11, 4, 8}}},
        WorkedCase{"OtherVersionRangeKeyZero", "v3", {bytes("0-3", {entry("boolean", "2", 0)}), bytes("4", {u8})},
                   "0", "flag", {{"BOOLEAN", 0, 2, 1}}}),
    [](const auto& info) { return info.param.name; });

// Both forms of empty input give a profile whose slot list is empty. The alias and the version are
// handed back unchanged, even with a non-ASCII letter or an unknown version.
TEST(GetCustomProfile, NoEntriesGivesPresentEmptySlots) {
  const ConvertionServiceImpl service;
  for (const ByteEntries& input : {ByteEntries{}, ByteEntries{std::vector<ComplexByteEntry>{}}}) {
    const auto profile = service.GetCustomProfile("alias/ä", "v9", input);
    EXPECT_EQ(profile, (models::CustomProfile{"alias/ä", "v9", {}}));
  }
}

// Byte 5 has two typed entries and so gives two slots, both with limits 5 and 0, which match no
// table row and yield "0". Equal keys are neither merged nor made unique, and the range 0-3 stays
// behind them although its bytes are lower.
TEST(GetCustomProfile, SlotsInPreSlotOrderWithDuplicateKeys) {
  const auto profile = ConvertionServiceImpl{}.GetCustomProfile(
      "d", "v1", std::vector{bytes("5", {entry("UInt8", "", 5), entry("UInt8", "", 6)}), bytes("0-3", {f32})});
  std::vector<std::string> keys;
  for (const Slot& slot : profile.Slots) keys.push_back(slot.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "0", "Slot1"}));
}

// A range completes its slot while a "v2" group is open: each slot gets its own entries,
// the group's renumbered and the range's with their own byte numbers.
TEST(GetCustomProfile, RangeInsideOpenV2GroupKeepsEachSlotsEntries) {
  const auto profile = ConvertionServiceImpl{}.GetCustomProfile(
      "d", "v2",
      std::vector{bytes("0", {u8}), bytes("1", {u8}), bytes("4-7", {f32, entry("UInt8", "2", 5)}), bytes("2", {u8}),
                  bytes("3", {entry("Int8", "", 9)})});
  using Object = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
  std::vector<std::tuple<std::string, std::string, std::vector<Object>>> got;
  for (const Slot& slot : profile.Slots) {
    std::vector<Object> objects;
    for (const PDObject& pd : slot.PDObjects) objects.emplace_back(pd.DataType, pd.Byte, pd.Position, pd.BitLength);
    got.emplace_back(slot.Key, slot.Type, std::move(objects));
  }
  // The range's slot is a float, so its positions are the plain bit numbers 0 and 2. The group's
  // slot is a scaler, so its positions are the new byte numbers times 8, and the 9 given for the
  // last entry is replaced by 3.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::vector<Object>>>{
                     {"Slot 7", "float", {{"FLOAT32", 45, 0, 32}, {"UINT8", 5, 2, 8}}},
                     {"Slot 8", "scaler", {{"UINT8", 0, 0, 8}, {"UINT8", 1, 8, 8}, {"UINT8", 2, 16, 8}, {"INT8", 3, 24, 8}}},
                 }));
}

TEST(GetCustomProfile, PDObjectCarriesEntryFields) {
  Entry e = entry("Float 32", "0", 3);
  e.TitleKey = "temperature";
  e.FunctionTypeKey = "temperature description";
  // Set to a value that must not turn up in the result: the description comes from
  // FunctionTypeKey.
  e.FunctionName = "not used";
  e.Unit = "°C";
  const auto profile = ConvertionServiceImpl{}.GetCustomProfile("d", "v1", std::vector{bytes("0-3", {e})});
  ASSERT_EQ(profile.Slots.size(), 1u);
  EXPECT_EQ(profile.Slots[0].PDObjects,
            (std::vector<PDObject>{{"temperature", "FLOAT32", 3, 0, 32, "°C", "temperature description"}}));
}

// Signed overflow is undefined behaviour in C++, so the conversion has to compute these values
// with wrapping arithmetic. With max = 2^63 - 1, max × 8 is 2^66 - 8, which wraps to -8 in 64
// bits. The flag then adds its bit number max, giving max - 8, which fits again.
TEST(GetCustomProfile, HugeNumbersWrapInsteadOfOverflowing) {
  const std::int64_t max = INT64_MAX;
  const auto profile = ConvertionServiceImpl{}.GetCustomProfile(
      "d", "v1",
      std::vector{bytes("5", {entry("UInt8", "", max)}), bytes("16", {entry("boolean", "9223372036854775807", max)}),
                  bytes("0-9223372036854775807", {u16})});
  ASSERT_EQ(profile.Slots.size(), 3u);
  EXPECT_EQ(profile.Slots[0].PDObjects[0].Position, -8);            // max × 8, wrapped
  EXPECT_EQ(profile.Slots[1].PDObjects[0].Position, max + (-8) * 1);  // max + max × 8, wrapped
  EXPECT_EQ(profile.Slots[2].Key, "0");                               // finish byte max + 2 wrapped
}

// ---------------------------------------------------------------------------------------
// Bad numbers: each conversion logs, in the order the conversion runs.

struct LogCase {
  std::string name;
  std::string version;
  std::vector<ComplexByteEntry> input;
  // One item per failed conversion, so a text is repeated when the same number is converted more
  // than once.
  std::vector<std::string> logged;
  // A number that can't be read counts as 0, and this key shows the effect of that on the first
  // slot.
  std::string firstKey;
};

class BadNumbers : public testing::TestWithParam<LogCase> {};

// The capture is ended before the assertion, because a failing ASSERT returns at once and would
// otherwise leave stdout captured for the tests that follow.
TEST_P(BadNumbers, LogInOrder) {
  const LogCase& c = GetParam();
  testing::internal::CaptureStdout();
  const auto profile = ConvertionServiceImpl{}.GetCustomProfile("d", c.version, c.input);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bad_numbers(out), c.logged);
  ASSERT_FALSE(profile.Slots.empty());
  EXPECT_EQ(profile.Slots[0].Key, c.firstKey);
}

// The lists fix how often and in what order numbers are converted. Byte 16 with bit "x" logs
// twice: "x" reads as 0 and matches the first row tried, then the PD object converts it again.
// Byte 18 has no row for bit 0, so its four rows are all tried and the object makes the fifth
// line. A range converts its second part before its first, and an empty part logs nothing. In a
// "v2" group the middle two byte numbers aren't converted. Grouping is finished for the whole
// layout before any bit number is read.
INSTANTIATE_TEST_SUITE_P(
    Conversion, BadNumbers,
    testing::Values(
        LogCase{"V1ByteNumberOncePerTypedEntry", "v1", {bytes("a3", {u8, untyped, u8})}, {"a3", "a3"}, "0"},
        LogCase{"StatusBitRowsTriedUpToMatch", "v1", {bytes("16", {entry("boolean", "x", 16)})}, {"x", "x"},
                std::string(kMagnitude)},
        LogCase{"StatusBitEveryRowOfByteWhenNoMatch", "v1", {bytes("18", {entry("boolean", "x", 18)})},
                {"x", "x", "x", "x", "x"}, ""},
        LogCase{"NoStatusRowsForByteZero", "v1", {bytes("a3", {entry("boolean", "2", 0)})}, {"a3"}, ""},
        LogCase{"RangeSecondPartFirst", "v3", {bytes("b-a", {u8})}, {"a", "b"}, "0"},
        LogCase{"EmptyFirstPartSilent", "v3", {bytes("-z", {u8})}, {"z"}, "0"},
        LogCase{"V2OnlyFirstAndFourthConverted", "v2",
                {bytes("w", {u8}), bytes("x", {u8}), bytes("y", {u8}), bytes("z", {u8})}, {"w", "z"}, "0"},
        LogCase{"ByteWithoutEntriesNeverConverted", "v2",
                {no_entries("q"), bytes("r", {}), bytes("0", {u8}), bytes("1", {u8}), bytes("2", {u8}),
                 bytes("3", {u8})},
                {}, "Slot 8"},
        LogCase{"GroupingBeforeSlotBuilding", "v1",
                {bytes("p", {entry("boolean", "b1")}), bytes("r", {entry("UInt8", "b2")})}, {"p", "r", "b1", "b2"}, ""},
        LogCase{"RangeFlagKeyThenObjects", "v1",
                {bytes("16-19", {entry("UInt8", "x", 16), entry("boolean", "y", 16)})}, {"x", "x", "y"},
                std::string(kMagnitude)}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The small steps.

TEST(GetDataType, RemovesPlainSpacesAndUpperCases) {
  // Just the plain space is removed; a tab and a no-break space stay. Upper-casing maps one
  // character to one character, so ß is kept instead of becoming SS, and both forms of sigma give
  // Σ. A byte that isn't valid UTF-8 is passed through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Float 32", "FLOAT32"}, {"boolean", "BOOLEAN"}, {"UInt8", "UINT8"},     {" u int 16 ", "UINT16"},
      {"a\tb\u00a0c", "A\tB\u00a0C"},                   {"", ""},             {"größe", "GRÖßE"},
      {"σ ς", "ΣΣ"},           {"\xff x", "\xffX"},     {"ı", "I"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getDataType(in), want) << in;
}

// The lookup wants the spelling used in the layout. Passing it the result of getDataType would
// turn "Float 32" into "FLOAT32" and give 0, so the length has to be taken from the original type.
TEST(GetBitLength, ExactTableLookup) {
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"Float 32", 32}, {"UInt16", 16}, {"UInt8", 8},    {"Int8", 8},    {"boolean", 1},
      {"FLOAT32", 0},   {"Float32", 0}, {"uint8", 0},    {"Boolean", 0}, {"", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getBitLength(in), want) << in;
}

// Entries whose type has no slot type are passed over, so Int8 followed by UInt8 gives "scaler",
// and Int8 alone would not decide anything. Spelling counts here too: "float 32" isn't recognised.
// With no match the type is empty.
TEST(GetType, FirstEntryInSlotTypes) {
  EXPECT_EQ(getType({}), "");
  EXPECT_EQ(getType(std::vector{entry("Int8"), entry("UInt8"), entry("UInt8")}), "scaler");
  EXPECT_EQ(getType(std::vector{entry("boolean"), entry("Float 32")}), "flag");
  EXPECT_EQ(getType(std::vector{entry("UInt16")}), "rpm");
  EXPECT_EQ(getType(std::vector{entry("Int8"), entry("float 32"), entry("")}), "");
}

// Both limits have to match a row, so 0 to 4 gives "0" although 0 to 3 has a slot. The "v2" keys
// have a space and fall as the bytes rise, and bytes 16 to 19 are a slot there but not in "v1". An
// unknown version gives "0" as well.
TEST(GetSlotNumber, TablesByVersion) {
  struct Case {
    std::int64_t init, finish;
    std::string version, want;
  };
  const std::vector<Case> cases{
      {0, 3, "v1", "Slot1"},   {12, 15, "v1", "Slot4"}, {16, 19, "v1", "0"},   {4, 0, "v1", "0"},
      {0, 3, "v2", "Slot 8"},  {28, 31, "v2", "Slot 1"}, {16, 19, "v2", "Slot 4"}, {0, 4, "v2", "0"},
      {0, 3, "V2", "0"},       {0, 3, "", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(getSlotNumber(c.init, c.finish, c.version), c.want) << c.init << c.version;
}

TEST(SetBitPositions, OnlyFlagsAndScalersMove) {
  const auto slot = [](std::string type) {
    // One object has byte 2 and bit 3, the other byte 0 and bit 5. The second shows whether the
    // old position is added or dropped when the byte adds nothing.
    return Slot{"k", std::move(type), {PDObject{"a", "X", 2, 3, 8, "u", "d"}, PDObject{"b", "Y", 0, 5, 1, "", ""}}};
  };
  const auto positions = [](const Slot& s) {
    std::vector<std::int64_t> p;
    for (const auto& pd : s.PDObjects) p.push_back(pd.Position);
    return p;
  };
  // A scaler's old position is replaced: 2 × 8 = 16 and 0 × 8 = 0.
  EXPECT_EQ(positions(setBitPositions(slot("scaler"))), (std::vector<std::int64_t>{16, 0}));
  // A flag's old position is added: 2 × 8 + 3 = 19 and 0 × 8 + 5 = 5.
  EXPECT_EQ(positions(setBitPositions(slot("flag"))), (std::vector<std::int64_t>{19, 5}));
  for (const std::string type : {"float", "rpm", "", "Flag"}) EXPECT_EQ(setBitPositions(slot(type)), slot(type));

  // Giving both slots the same positions takes the one expected difference away, so the comparison
  // below covers the remaining fields as a whole.
  Slot moved = setBitPositions(slot("flag"));
  for (auto& pd : moved.PDObjects) pd.Position = 3;
  Slot original = slot("flag");
  for (auto& pd : original.PDObjects) pd.Position = 3;
  EXPECT_EQ(moved, original);  // nothing but the positions changed
}

// ---------------------------------------------------------------------------------------
// Changed layouts: what the edit makes of the sent layout's trace and its change is the
// conversion of the changed layout, trace and profile alike.

TEST(ChangedLayouts, ConvertAsTheWholeChangedLayoutDoes) {
  const utils::Context ctx = utils::Context::background();
  // The full conversion is the reference that the three incremental functions are measured
  // against.
  const auto convert = [&](std::string_view version, const ByteEntries& layout) {
    return ConvertionServiceImpl().Convert(ctx, "pump7", version, layout, NumberLog::silent);
  };
  // The fixed seed makes a failing layout come back on the next run. The distribution's algorithm
  // is left to the standard library, so another library may draw different layouts.
  std::mt19937 rng(20261218);
  // Returns an index from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest
  // size; the callers below therefore rule out empty lists or add 1.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  constexpr std::array<std::string_view, 6> kTypes = {"boolean", "UInt8", "Int8", "UInt16", "Float 32", ""};
  // About one entry in five gets the bit number "x", which can't be converted, and the others run
  // from 0 to 17, past the 8 bits of a byte. The empty type is drawn too, so untyped entries are
  // covered.
  const auto anEntry = [&] {
    Entry e;
    e.DataType = std::string(kTypes[pick(kTypes.size())]);
    e.ByteNumber = static_cast<std::int64_t>(pick(5));
    e.BitNumber = pick(5) == 0 ? "x" : std::to_string(pick(18));
    e.TitleKey = fmt::format("t{}", pick(1000));
    return e;
  };
  int appended = 0;
  int inserted = 0;
  int dropped = 0;
  for (const std::string_view start : {"v1", "v2"}) {
    test::layout::LayoutMaker maker(start == "v2" ? 41 : 43);
    // Stops at the first failing layout, so that one broken rule doesn't flood the output with
    // hundreds of failures.
    for (int n = 0; n < 400 && !testing::Test::HasFailure(); ++n) {
      std::string version(start);
      std::vector<ComplexByteEntry> body = maker.sound(version);
      // Even-numbered layouts are altered by the maker before use, and odd-numbered ones are taken
      // as sound() returns them.
      if (n % 2 == 0) {
        maker.mutate(body, version);
        maker.respell(body);
      }
      SCOPED_TRACE(fmt::format("layout {} of \"{}\"", n, version));
      // The starting point for the three changes below. Each of them edits its own copy of body,
      // so they don't build on one another and this trace stays valid for all three.
      const Conversion sent = convert(version, body);

      // Collects the byte entries that already have an entry. One without entries isn't counted in
      // a "v2" group, so giving it a first entry would move the bytes after it to other places.
      std::vector<std::size_t> read;
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i].Entries && !body[i].Entries->empty()) read.push_back(i);
      }
      if (!read.empty()) {
        const std::size_t i = read[pick(read.size())];
        ByteEntries changed = body;
        (*changed)[i].Entries->push_back(anEntry());
        // The function gets the layout as already changed, together with the trace from before the
        // change and the index of the byte entry that grew.
        EXPECT_EQ(ConvertAppended(ctx, "pump7", version, changed, sent.trace, i), convert(version, changed))
            << "an entry appended to byte entry " << i;
        ++appended;
      }

      // A range anywhere, or for "v1" a single byte too.
      const std::size_t at = pick(body.size() + 1);
      const auto first = static_cast<std::int64_t>(pick(32));
      // A single byte is added for "v1" alone. Under "v2" it would take a place in a group and
      // shift the single bytes after it, whereas a range leaves the open group as it is. With
      // first = 30 the range ends between 30 and 33.
      ComplexByteEntry added{version == "v1" && pick(2) == 0 ? std::to_string(first)
                                                              : fmt::format("{}-{}", first, first + pick(4)),
                             std::vector<Entry>{}};
      // Draws one to three entries, so the added byte entry is never empty.
      for (std::size_t k = 0, count = 1 + pick(3); k < count; ++k) added.Entries->push_back(anEntry());
      ByteEntries grown = body;
      // The index may equal the size of the body, in which case the new byte entry goes to the
      // end.
      grown->insert(grown->begin() + static_cast<std::ptrdiff_t>(at), added);
      EXPECT_EQ(ConvertInserted(ctx, "pump7", version, grown, sent.trace, at), convert(version, grown))
          << "byte entry " << added.ByteNumber << " inserted at " << at;
      ++inserted;

      // A byte entry dropped, with the rest of its "v2" group.
      if (body.empty()) continue;
      std::vector<std::size_t> gone{pick(body.size())};
      // If the chosen byte belongs to a completed group, the whole group goes: removing one of its
      // four bytes would pull the next single byte into its place and regroup what follows. Ranges
      // and slots made from one byte entry are passed over, so there the chosen byte is dropped
      // alone, as is one that belongs to no slot.
      for (const TracedSlot& slot : sent.trace.slots) {
        const auto members = sent.trace.byte_entries_of(slot);
        if (slot.range || members.size() < 2 || std::ranges::count(members, gone.front()) == 0) continue;
        gone.assign(members.begin(), members.end());
        break;
      }
      // Ascending order is what the backward erase below relies on, and it makes front() the
      // lowest index for the failure message.
      std::ranges::sort(gone);
      ByteEntries shrunk = body;
      // Erases from the highest index down, because removing a lower one first would shift the
      // rest: to drop 2 and 5, 5 has to go before 2.
      for (auto k = gone.rbegin(); k != gone.rend(); ++k) shrunk->erase(shrunk->begin() + static_cast<std::ptrdiff_t>(*k));
      // Unlike the other two functions, this one isn't given the changed layout; it works from the
      // earlier conversion and the dropped indices.
      EXPECT_EQ(WithoutByteEntries(sent, gone), convert(version, shrunk)) << "byte entry " << gone.front() << " dropped";
      ++dropped;
    }
  }
  // Every change must be tried often, or the property would hold vacuously.
  EXPECT_GT(appended, 600);
  // A counter rises at most once per layout, so 2 × 400 = 800 is the ceiling. A failure that ends
  // the loop early can leave these counts short too, so look at the first failure reported.
  EXPECT_GT(inserted, 600);
  EXPECT_GT(dropped, 600);
}

}  // namespace
}  // namespace trelvo::services
