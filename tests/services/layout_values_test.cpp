// Where the check says each entry's value is read from: the bits of the process data that
// the script's block for it reads, from the conversion's trace and the generator's readings.
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

using Bits = std::vector<std::array<std::int64_t, 2>>;

// The stream iterators copy the file with its whitespace; a file that cannot be opened gives an
// empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

models::LayoutReport report_of(std::string_view version, std::string_view text) {
  const auto entries = models::dto::read_byte_entries(text);
  EXPECT_TRUE(entries.has_value()) << text;
  // Text that cannot be read has already failed the test above; the check then runs on an empty
  // optional instead of a missing result.
  return RenderAndCheck("pump7", version, entries.value_or(std::nullopt));
}

// Bits `high` down to `low` of one byte.
Bits bits(std::int64_t byte, std::int64_t high, std::int64_t low) {
  // Counts down, so bits(12, 1, 1) is the single bit 1 of byte 12, and a high below low gives an
  // empty list.
  Bits out;
  for (std::int64_t bit = high; bit >= low; --bit) out.push_back({byte, bit});
  return out;
}

// Whole bytes `first` to `last`, most significant bit first.
Bits bytes(std::int64_t first, std::int64_t last) {
  Bits out;
  for (std::int64_t b = first; b <= last; ++b) {
    // Four bytes, as in bytes(0, 3), give 32 cells, from bit 7 of byte 0 to bit 0 of byte 3.
    for (const auto& cell : bits(b, 7, 0)) out.push_back(cell);
  }
  return out;
}

// Appends without sorting or dropping repeats, so the operands must stand in the order the report
// lists them: the value's own byte first, then the scale.
Bits operator+(Bits a, const Bits& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pointer leads into the report, so the report must outlive it. Null means that no value has
// this path, and callers check for that first.
const models::ReadValue* find_value(const models::LayoutReport& report, std::string_view path) {
  for (const models::ReadValue& value : report.values) {
    if (value.path == path) return &value;
  }
  return nullptr;
}

struct Placement {
  // A JSON pointer into the layout: /2/entries/0 is the first entry of the third byte entry.
  std::string path;
  std::string name;
  // Independent of the bits: a scale is read but not delivered, and a flag past the end of its
  // item is delivered with no bits.
  bool delivered;
  Bits bits;
};

// Spot checks on two example layouts, one per version. Values of the files that are not listed
// here are not compared.
TEST(ReadValues, TheExamplesSitWhereTheirReadmeSays) {
  const struct {
    std::string_view file;
    std::string_view version;
    std::vector<Placement> placements;
  } cases[] = {
      {"v2-vibration.json",
       "v2",
       {
           {"/0/entries/0", "v-RMS Magnitude", true, bytes(0, 3)},
           // A scaled value depends on its byte and on the scale, byte 3 of its slot.
           {"/2/entries/0", "a-Peak X", true, bytes(8, 8) + bytes(11, 11)},
           {"/4/entries/0", "a-Peak Z", true, bytes(10, 11)},
           // The scale is read as the exponent and not delivered.
           {"/5/entries/0", "a-Peak Scale", false, bytes(11, 11)},
           {"/6/entries/1", "v-RMS Pre-Alarm", true, bits(12, 1, 1)},
           {"/9/entries/0", "Sensor Fault", true, bits(15, 7, 7)},
           {"/10/entries/0", "Contact Temperature", true, bytes(16, 19)},
       }},
      {"v1-status.json",
       "v1",
       {
           // UInt16 at bit 16 of Slot2 (bytes 4 to 7): the item's high half.
           {"/0/entries/0", "Rotational Speed", true, bytes(4, 5)},
           {"/1/entries/1", "Contact Temperature", true, bytes(9, 9) + bytes(11, 11)},
           {"/1/entries/3", "Scale", false, bytes(11, 11)},
           {"/2/entries/1", "a-RMS Magnitude Pre-Alarm", true, bits(16, 1, 1)},
           {"/3/entries/0", "v-RMS Magnitude Main-Alarm", true, bits(17, 0, 0)},
       }},
  };
  for (const auto& c : cases) {
    const models::LayoutReport report = report_of(c.version, read_file(fmt::format("{}/{}", TRELVO_EXAMPLES_DIR, c.file)));
    for (const Placement& want : c.placements) {
      SCOPED_TRACE(fmt::format("{} {}", c.file, want.path));
      const models::ReadValue* got = find_value(report, want.path);
      // The members are read through this pointer below, so a missing value must end the test
      // here.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, want.name);
      EXPECT_EQ(got->delivered, want.delivered);
      EXPECT_EQ(got->bits, want.bits);
    }
  }
}

// Layouts whose entries say one thing while the script reads another. Where an Int8 sits on byte 2
// of a scaler slot, for instance, A still depends on byte 3, although a UInt8 is declared there.
TEST(ReadValues, BitsFollowWhatTheScriptReadsNotWhatTheEntrySays) {
  const struct {
    std::string_view what;
    std::string_view version;
    std::string_view layout;
    // In the "v2" rows the slot number falls as the bytes rise: bytes 0-3 are Slot 8, 4-7 Slot 7
    // and 28-31 Slot 1. In "v1" it rises, bytes 12-15 being Slot4. The key "0" stands where no
    // slot is found.
    std::string_view slot;
    // The expected bits follow from the item's byte order, with its first byte on top. For the
    // item of bytes 12 to 15, byte 15 holds bits 0-7, byte 14 bits 8-15 and byte 13 bits 16-23, so
    // a UInt16 at bit 8 covers bytes 13 and 14.
    std::vector<Placement> placements;
  } cases[] = {
      {"a lone flag in a v2 group passes the whole item through under its name",
       "v2",
       R"([{"byteNumber":"28","entries":[{"byteNumber":28,"bitNumber":"3","dataType":"boolean","titleKey":"Door"}]},
           {"byteNumber":"29","entries":[{"dataType":""}]},{"byteNumber":"30","entries":[{"dataType":""}]},
           {"byteNumber":"31","entries":[{"dataType":""}]}])",
       "Slot 1",
       {{"/0/entries/0", "Door", true, bytes(28, 31)}}},
      {"a v1 byte outside any slot table has key 0: no item, nothing read",
       "v1",
       R"([{"byteNumber":"5","entries":[{"byteNumber":5,"dataType":"UInt8","titleKey":"Level"}]}])",
       "0",
       {{"/0/entries/0", "Level", false, {}}}},
      {"an Int8 that is not the last byte of a scaler slot is read by nothing",
       "v2",
       R"([{"byteNumber":"0","entries":[{"dataType":"UInt8","titleKey":"A"}]},
           {"byteNumber":"1","entries":[{"dataType":"UInt8","titleKey":"B"}]},
           {"byteNumber":"2","entries":[{"dataType":"Int8","titleKey":"S"}]},
           {"byteNumber":"3","entries":[{"dataType":"UInt8","titleKey":"C"}]}])",
       "Slot 8",
       {{"/0/entries/0", "A", true, bytes(0, 0) + bytes(3, 3)},
        {"/2/entries/0", "S", false, {}},
        {"/3/entries/0", "C", true, bytes(3, 3)}}},
      {"only the first value of a float slot is delivered",
       "v2",
       R"([{"byteNumber":"4-7","entries":[{"dataType":"Float 32","titleKey":"F"},{"dataType":"Float 32","titleKey":"G"}]}])",
       "Slot 7",
       {{"/0/entries/0", "F", true, bytes(4, 7)}, {"/0/entries/1", "G", false, {}}}},
      {"an rpm value at bit 8 takes the middle bytes of its item",
       "v1",
       R"([{"byteNumber":"12-13","entries":[{"bitNumber":"8","dataType":"UInt16","titleKey":"Speed"}]}])",
       "Slot4",
       {{"/0/entries/0", "Speed", true, bytes(13, 14)}}},
      {"a flag bit beyond the item's 32 bits reads nothing",
       "v2",
       R"([{"byteNumber":"0","entries":[{"bitNumber":"40","dataType":"boolean","titleKey":"X"},
                                        {"bitNumber":"2","dataType":"boolean","titleKey":"Y"}]},
           {"byteNumber":"1","entries":[{"dataType":""}]},{"byteNumber":"2","entries":[{"dataType":""}]},
           {"byteNumber":"3","entries":[{"dataType":""}]}])",
       "Slot 8",
       {{"/0/entries/0", "X", true, {}}, {"/0/entries/1", "Y", true, bits(0, 2, 2)}}},
      {"of two flags of one name in a slot the table keeps the later",
       "v2",
       R"([{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"1","dataType":"boolean","titleKey":"X"},
                                          {"byteNumber":1,"bitNumber":"2","dataType":"boolean","titleKey":"X"}]}])",
       "Slot 8",
       {{"/0/entries/0", "X", false, bits(0, 1, 1)}, {"/0/entries/1", "X", true, bits(1, 2, 2)}}},
      {"a v1 status bit is an item of its own",
       "v1",
       R"([{"byteNumber":"19","entries":[{"byteNumber":19,"bitNumber":"6","dataType":"boolean","titleKey":"Hot"}]}])",
       "Status Bits Contact Temperature Upper Alarm Status",
       {{"/0/entries/0", "Hot", true, bits(19, 6, 6)}}},
      {"any other version has no items",
       "v3",
       R"([{"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]}])",
       "0",
       {{"/0/entries/0", "F", false, {}}}},
      // The conversion reads the first two parts of a range: the bits are those of bytes 4 to 7.
      {"a range of three parts",
       "v2",
       R"([{"byteNumber":"4-7-9","entries":[{"dataType":"Float 32","titleKey":"F"}]}])",
       "Slot 7",
       {{"/0/entries/0", "F", true, bytes(4, 7)}}},
  };
  // Raises the log threshold while these odd layouts are converted. The level stays until it is
  // set again, hence the second call after the loop.
  utils::log::set_min_level(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const models::LayoutReport report = report_of(c.version, c.layout);
    // Every layout in the table lies within one slot, and the two with no matching item must still
    // report one, under the key "0".
    ASSERT_EQ(report.slots.size(), 1u);
    for (const Placement& want : c.placements) {
      SCOPED_TRACE(want.path);
      const models::ReadValue* got = find_value(report, want.path);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, want.name);
      // The slot is checked even for a value that reads nothing, so an entry with no bits is still
      // tied to the right key.
      EXPECT_EQ(got->slot, c.slot);
      EXPECT_EQ(got->delivered, want.delivered);
      // Compared as an ordered list, so a repeated bit or another order fails as well as a wrong
      // bit.
      EXPECT_EQ(got->bits, want.bits);
    }
  }
  utils::log::set_min_level(1);
}

}  // namespace
}  // namespace trelvo::services
