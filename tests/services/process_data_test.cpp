// The items made of raw bytes and back.
#include "services/process_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "utils/hex.hpp"

namespace trelvo::services {
namespace {

namespace json = boost::json;

std::string example(std::string_view name) {
  std::ifstream in(fmt::format("{}/{}", TRELVO_EXAMPLES_DIR, name), std::ios::binary);
  // A missing file is reported by name here; without this the test would fail later with a parse
  // error that does not say which file was meant.
  EXPECT_TRUE(in) << "no example file " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

models::dto::ByteEntries layout(std::string_view text) {
  auto entries = models::dto::read_byte_entries(text);
  EXPECT_TRUE(entries.has_value()) << text;
  return entries.value_or(std::nullopt);
}

// The items keep the order of the file, since a Boost.JSON object iterates in insertion order.
// Comparisons of Items depend on that order. as_int64 throws on a value that is not a signed
// integer, such as 1.5.
Items sample_items(std::string_view text) {
  const json::value sample = json::parse(text);
  Items items;
  for (const auto& [key, value] : sample.as_object()) items.emplace_back(std::string(key), value.as_int64());
  return items;
}

TEST(ItemsFromBytes, TheExampleSamplesGoThereAndBackUnchanged) {
  for (const auto& [name, version] : {std::pair{"v2-vibration", "v2"}, std::pair{"v1-status", "v1"}}) {
    SCOPED_TRACE(name);
    const Items sample = sample_items(example(fmt::format("{}.process-data.json", name)));
    const auto raw = bytesFromItems(version, sample);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    // The bytes made from the items fill the whole size of the version, whatever the number of
    // items.
    EXPECT_EQ(static_cast<std::int64_t>(raw->size()), processDataSize(version));
    // The slots come from the example's layout and not from the sample, so equality below also
    // shows that the layout reads the sample's items, in the same order.
    const auto report = RenderAndCheck("pump7", version, layout(example(fmt::format("{}.json", name))));
    const auto items = itemsFromBytes(version, report.slots, *raw);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    EXPECT_EQ(*items, sample);
  }
  // The guide's words for the v2 sample, byte by byte.
  const auto v2 = bytesFromItems("v2", sample_items(example("v2-vibration.process-data.json")));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(utils::write_hex_bytes(*v2),
            "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(ItemsFromBytes, FloatSlotsAreSignedTheOthersUnsignedAndShortDataIsRefused) {
  // Five blocks make two slots: the float takes bytes 0 to 3 as "Slot 8", and the four single
  // bytes 4 to 7 share "Slot 7".
  const auto slots = RenderAndCheck("pump7", "v2", layout(R"([
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]},
      {"byteNumber":"4","entries":[{"dataType":"UInt8","titleKey":"A"}]},
      {"byteNumber":"5","entries":[{"dataType":"UInt8","titleKey":"B"}]},
      {"byteNumber":"6","entries":[{"dataType":"UInt8","titleKey":"C"}]},
      {"byteNumber":"7","entries":[{"dataType":"Int8","titleKey":"S"}]}])")).slots;
  const std::vector<std::uint8_t> ones(8, 0xFF);
  // The same four FF bytes are -1 when read as signed and 4294967295 when read as unsigned.
  EXPECT_EQ(itemsFromBytes("v2", slots, ones), (Items{{"Slot 8", -1}, {"Slot 7", 4294967295}}));

  // Six bytes cover "Slot 8" but only half of "Slot 7". The call fails as a whole and does not
  // hand back the one item it could read.
  const auto short_data = itemsFromBytes("v2", slots, std::vector<std::uint8_t>(6, 0));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().message(), "the process data holds 6 bytes; item \"Slot 7\" needs bytes 4 to 7");

  // Two slots of one key give one item.
  const auto twice = RenderAndCheck("pump7", "v1", layout(R"([
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"F"}]},
      {"byteNumber":"0-3","entries":[{"dataType":"Float 32","titleKey":"G"}]}])")).slots;
  // Four bytes are enough although a "v1" device sends 20: itemsFromBytes asks for the bytes its
  // slots read, not for the full size.
  EXPECT_EQ(itemsFromBytes("v1", twice, std::vector<std::uint8_t>{0, 0, 0, 7}), (Items{{"Slot1", 7}}));

  // Three refusals on the way back: a key that belongs to "v1" given to "v2", a status item with
  // the value 2, and 4294967296, one more than four bytes can hold.
  EXPECT_FALSE(bytesFromItems("v2", {{"Slot1", 0}}).has_value());
  EXPECT_FALSE(bytesFromItems("v1", {{"Status Bits Humidity Upper Alarm Status", 2}}).has_value());
  EXPECT_FALSE(bytesFromItems("v2", {{"Slot 8", std::int64_t{1} << 32}}).has_value());
}

}  // namespace
}  // namespace trelvo::services
