// Where values sit in the process data, and the items made of raw bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "tolq-sim/embedded.hpp"
#include "tolq-sim/workbench.hpp"

namespace trelvo::tolqsim {
namespace {

namespace json = boost::json;

// An unknown name marks the test as failed without stopping it. The text "null" returned then is
// still valid JSON, so parsing it does not add a syntax error to the report.
std::string_view example(std::string_view name) {
  for (const EmbeddedFile& file : example_files()) {
    if (file.name == name) return file.content;
  }
  ADD_FAILURE() << "no embedded example file " << name;
  return "null";
}

// A text that cannot be read is reported but does not stop the test: the caller goes on with a
// ByteEntries made from `std::nullopt` instead of dereferencing a missing value.
models::dto::ByteEntries layout(std::string_view text) {
  auto entries = models::dto::read_byte_entries(text);
  EXPECT_TRUE(entries.has_value()) << text;
  return entries.value_or(std::nullopt);
}

// `as_object` and `as_int64` throw when the sample is no object or a value is not held as an
// integer, so a 1.5 in a sample would end the test with an exception rather than be rounded.
Items sample_items(std::string_view text) {
  const json::value sample = json::parse(text);
  Items items;
  for (const auto& [key, value] : sample.as_object()) items.emplace_back(std::string(key), value.as_int64());
  return items;
}

// Bits `high` down to `low` of one byte.
std::vector<Cell> bits(std::int64_t byte, std::int64_t high, std::int64_t low) {
  // The descending order matters because the tests compare whole cell vectors. `bits(12, 1, 1)`
  // gives the single cell {12, 1}, and a `high` below `low` gives none.
  std::vector<Cell> out;
  for (std::int64_t bit = high; bit >= low; --bit) out.push_back({byte, bit});
  return out;
}

// Whole bytes `first` to `last`, most significant bit first.
std::vector<Cell> bytes(std::int64_t first, std::int64_t last) {
  // `bytes(4, 5)` gives 16 cells, {4, 7} down to {4, 0} and then {5, 7} down to {5, 0}. A `last`
  // below `first` gives an empty vector.
  std::vector<Cell> out;
  for (std::int64_t b = first; b <= last; ++b) {
    for (const Cell& cell : bits(b, 7, 0)) out.push_back(cell);
  }
  return out;
}

// The pointer refers into `slots`, so the vector has to outlive it unchanged. Null means that no
// slot holds a value with this path; among duplicates the first one wins.
const PlacedValue* find_value(const std::vector<PlacedSlot>& slots, std::string_view path) {
  for (const PlacedSlot& slot : slots) {
    for (const PlacedValue& value : slot.values) {
      if (value.path == path) return &value;
    }
  }
  return nullptr;
}

// What a test expects of one placed value. `path` locates the entry in the layout, as
// "/6/entries/1" does for the second entry of the seventh group, and empty `cells` mean that
// nothing is read for it.
struct Placement {
  std::string path;
  std::string name;
  bool delivered;
  std::vector<Cell> cells;
};

// Placements are looked up by path one at a time, so a value that the table leaves out is not
// checked.
TEST(PlaceValues, TheExamplesSitWhereTheirReadmeSays) {
  const struct {
    std::string_view file;
    std::string_view version;
    std::vector<Placement> placements;
  } cases[] = {
      {"v2-vibration.json",
       "v2",
       {
           {"/0/entries/0", "v-RMS Magnitude", true, bytes(0, 3)},
           {"/2/entries/0", "a-Peak X", true, bytes(8, 8)},
           {"/4/entries/0", "a-Peak Z", true, bytes(10, 10)},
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
           {"/1/entries/1", "Contact Temperature", true, bytes(9, 9)},
           {"/1/entries/3", "Scale", false, bytes(11, 11)},
           {"/2/entries/1", "a-RMS Magnitude Pre-Alarm", true, bits(16, 1, 1)},
           {"/3/entries/0", "v-RMS Magnitude Main-Alarm", true, bits(17, 0, 0)},
       }},
  };
  for (const auto& c : cases) {
    const auto slots = place_values(c.version, layout(example(c.file)));
    for (const Placement& want : c.placements) {
      SCOPED_TRACE(fmt::format("{} {}", c.file, want.path));
      const PlacedValue* got = find_value(slots, want.path);
      // This has to come before `got` is used, which is null for an unknown path. It leaves the
      // whole test, so the placements and files after it are not checked then.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, want.name);
      EXPECT_EQ(got->delivered, want.delivered);
      EXPECT_EQ(got->cells, want.cells);
    }
  }
}

// Each layout forms a single slot, and the table sets the place of its item beside the cells its
// values take. In the rpm case the item starts at byte 12, bit 8 skips one byte of it, and the 16
// bits then cover bytes 13 and 14, although the entry says "12-13".
TEST(PlaceValues, CellsFollowWhatTheScriptReadsNotWhatTheEntrySays) {
  const struct {
    std::string_view what;
    std::string_view version;
    std::string_view layout;
    // The first byte of the item, with a bit when the item is that one bit alone, as in {19, 6}.
    // Empty means that the slot has no item.
    std::optional<ItemPlace> place;
    // `delivered` and `cells` are independent: the flag at bit 40 is delivered and yet has no
    // cells, as its 32-bit item ends at bit 31.
    std::vector<Placement> placements;
  } cases[] = {
      {"a lone flag in a v2 group passes the whole item through under its name",
       "v2",
       R"([{"byteNumber":"28","entries":[{"byteNumber":28,"bitNumber":"3","dataType":"boolean","titleKey":"Door"}]},
           {"byteNumber":"29","entries":[{"dataType":""}]},{"byteNumber":"30","entries":[{"dataType":""}]},
           {"byteNumber":"31","entries":[{"dataType":""}]}])",
       ItemPlace{28, std::nullopt},
       {{"/0/entries/0", "Door", true, bytes(28, 31)}}},
      {"a v1 byte outside any slot table has key 0: no item, nothing read",
       "v1",
       R"([{"byteNumber":"5","entries":[{"byteNumber":5,"dataType":"UInt8","titleKey":"Level"}]}])",
       std::nullopt,
       {{"/0/entries/0", "Level", false, {}}}},
      {"an Int8 that is not the last byte of a scaler slot is read by nothing",
       "v2",
       R"([{"byteNumber":"0","entries":[{"dataType":"UInt8","titleKey":"A"}]},
           {"byteNumber":"1","entries":[{"dataType":"UInt8","titleKey":"B"}]},
           {"byteNumber":"2","entries":[{"dataType":"Int8","titleKey":"S"}]},
           {"byteNumber":"3","entries":[{"dataType":"UInt8","titleKey":"C"}]}])",
       ItemPlace{0, std::nullopt},
       {{"/0/entries/0", "A", true, bytes(0, 0)},
        {"/2/entries/0", "S", false, {}},
        {"/3/entries/0", "C", true, bytes(3, 3)}}},
      {"only the first value of a float slot is delivered",
       "v2",
       R"([{"byteNumber":"4-7","entries":[{"dataType":"Float 32","titleKey":"F"},{"dataType":"Float 32","titleKey":"G"}]}])",
       ItemPlace{4, std::nullopt},
       {{"/0/entries/0", "F", true, bytes(4, 7)}, {"/0/entries/1", "G", false, {}}}},
      {"an rpm value at bit 8 takes the middle bytes of its item",
       "v1",
       R"([{"byteNumber":"12-13","entries":[{"bitNumber":"8","dataType":"UInt16","titleKey":"Speed"}]}])",
       ItemPlace{12, std::nullopt},
       {{"/0/entries/0", "Speed", true, bytes(13, 14)}}},
      {"a flag bit beyond the item's 32 bits reads nothing",
       "v2",
       R"([{"byteNumber":"0","entries":[{"bitNumber":"40","dataType":"boolean","titleKey":"X"},
                                        {"bitNumber":"2","dataType":"boolean","titleKey":"Y"}]},
           {"byteNumber":"1","entries":[{"dataType":""}]},{"byteNumber":"2","entries":[{"dataType":""}]},
           {"byteNumber":"3","entries":[{"dataType":""}]}])",
       ItemPlace{0, std::nullopt},
       {{"/0/entries/0", "X", true, {}}, {"/0/entries/1", "Y", true, bits(0, 2, 2)}}},
      {"a v1 status bit is an item of its own",
       "v1",
       R"([{"byteNumber":"19","entries":[{"byteNumber":19,"bitNumber":"6","dataType":"boolean","titleKey":"Hot"}]}])",
       ItemPlace{19, 6},
       {{"/0/entries/0", "Hot", true, bits(19, 6, 6)}}},
      {"any other version has no items",
       "v3",
       R"([{"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]}])",
       std::nullopt,
       {{"/0/entries/0", "F", false, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto slots = place_values(c.version, layout(c.layout));
    // `slots[0]` needs this check. A layout without an item still gives its one slot, with an
    // empty place, as the v3 case expects.
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].place, c.place);
    for (const Placement& want : c.placements) {
      SCOPED_TRACE(want.path);
      const PlacedValue* got = find_value(slots, want.path);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, want.name);
      EXPECT_EQ(got->delivered, want.delivered);
      EXPECT_EQ(got->cells, want.cells);
    }
  }
}

// The way to bytes needs the version alone, while the way back goes through the placed layout, so
// a disagreement between the two about where an item sits shows up as a changed value.
TEST(ItemsFromBytes, TheExampleSamplesGoThereAndBackUnchanged) {
  for (const auto& [name, version] : {std::pair{"v2-vibration", "v2"}, std::pair{"v1-status", "v1"}}) {
    SCOPED_TRACE(name);
    const Items sample = sample_items(example(fmt::format("{}.process-data.json", name)));
    const auto raw = bytes_from_items(version, sample);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    const auto items = items_from_bytes(place_values(version, layout(example(fmt::format("{}.json", name)))), *raw);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    EXPECT_EQ(*items, sample);
  }
  // The README's words for the v2 sample, byte by byte.
  const auto v2 = bytes_from_items("v2", sample_items(example("v2-vibration.process-data.json")));
  ASSERT_TRUE(v2.has_value());
  // The bytes match the placements tested above: 40 20 00 00 at bytes 0 to 3 is 2.5 as an IEEE 754
  // single, 02 at byte 12 sets bit 1 (v-RMS Pre-Alarm), and 80 at byte 15 sets bit 7 (Sensor
  // Fault).
  EXPECT_EQ(write_hex_bytes(*v2), "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00");
}

TEST(ItemsFromBytes, FloatSlotsAreSignedTheOthersUnsignedAndShortDataIsRefused) {
  const auto slots = place_values("v2", layout(R"([
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]},
      {"byteNumber":"4","entries":[{"dataType":"UInt8","titleKey":"A"}]},
      {"byteNumber":"5","entries":[{"dataType":"UInt8","titleKey":"B"}]},
      {"byteNumber":"6","entries":[{"dataType":"UInt8","titleKey":"C"}]},
      {"byteNumber":"7","entries":[{"dataType":"Int8","titleKey":"S"}]}])"));
  const std::vector<std::uint8_t> ones(8, 0xFF);
  // The same four FF bytes give -1 in the float slot, read as a signed 32-bit number, and 2^32 - 1
  // = 4294967295 in the slot of single bytes. The v2 names count down: bytes 0 to 3 are "Slot 8",
  // bytes 4 to 7 "Slot 7".
  EXPECT_EQ(items_from_bytes(slots, ones), (Items{{"Slot 8", -1}, {"Slot 7", 4294967295}}));

  // Six bytes are enough for "Slot 8" but end two short of "Slot 7". The call fails as a whole
  // rather than returning the one item it could read.
  const auto short_data = items_from_bytes(slots, std::vector<std::uint8_t>(6, 0));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().message(), "the process data holds 6 bytes; item \"Slot 7\" needs bytes 4 to 7");

  // Two slots of one key give one item.
  const auto twice = place_values("v1", layout(R"([
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]},
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"G"}]}])"));
  // The most significant byte comes first, so 00 00 00 07 reads as 7.
  EXPECT_EQ(items_from_bytes(twice, std::vector<std::uint8_t>{0, 0, 0, 7}), (Items{{"Slot1", 7}}));

  // "Slot1" without the space is the v1 spelling, as the case above shows; v2 has to refuse it.
  EXPECT_FALSE(bytes_from_items("v2", {{"Slot1", 0}}).has_value());
  // A status bit cannot hold 2.
  EXPECT_FALSE(bytes_from_items("v1", {{"Status Bits Humidity Upper Alarm Status", 2}}).has_value());
  // 2^32 is one more than four bytes can hold. The shift is done on a 64-bit one because shifting
  // a 32-bit int by 32 is undefined.
  EXPECT_FALSE(bytes_from_items("v2", {{"Slot 8", std::int64_t{1} << 32}}).has_value());
}

// Blanks, newlines, commas and colons may separate groups, a group may hold several bytes, and
// either case of 0x may lead it. Blank text is an empty list and no error.
TEST(HexBytes, ReadsTheUsualSpellingsAndNamesWhatIsWrong) {
  const struct {
    std::string_view text;
    // Empty when the text has to be refused; `error` then holds the exact message. Offsets count
    // from 0 over the whole text, separators included, which puts the 'g' of "40 2g" at 4.
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string_view error;
  } cases[] = {
      {"40 20 00 ff", std::vector<std::uint8_t>{0x40, 0x20, 0x00, 0xFF}, ""},
      {"4020\n00FF", std::vector<std::uint8_t>{0x40, 0x20, 0x00, 0xFF}, ""},
      {"0x40,0x20:0X0a", std::vector<std::uint8_t>{0x40, 0x20, 0x0A}, ""},
      {"  ", std::vector<std::uint8_t>{}, ""},
      {"402", std::nullopt, "\"402\" is not a whole number of bytes (two hex digits each)"},
      {"40 0x", std::nullopt, "\"0x\" is not a whole number of bytes (two hex digits each)"},
      {"40 2g", std::nullopt, "'g' at offset 4 is not a hex digit"},
      {"40-20", std::nullopt, "'-' at offset 2 is not a hex digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read_hex_bytes(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace trelvo::tolqsim
