/*
 * Checks reading bytes from hex text and writing them back out. Reading is driven by a table of
 * accepted and refused spellings, writing by two direct calls.
 */
#include "utils/hex.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace trelvo::utils {
namespace {

TEST(HexBytes, ReadsTheUsualSpellingsAndNamesWhatIsWrong) {
  // A row without bytes expects a failure whose whole message equals error. Offsets count from 0
  // over the entire text, separators included: in "40 2g" the g is at 4. Blank text is no failure
  // but yields zero bytes.
  const struct {
    std::string_view text;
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
      // Stops before an absent value is dereferenced, and shows the reader's own message.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(HexBytes, WritesUpperCasePairsSeparatedByOneSpace) {
  EXPECT_EQ(write_hex_bytes(std::vector<std::uint8_t>{0x40, 0x0a, 0xff}), "40 0A FF");
  // No bytes give an empty string, with no stray separator.
  EXPECT_EQ(write_hex_bytes({}), "");
}

}  // namespace
}  // namespace trelvo::utils
