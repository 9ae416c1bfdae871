// The edit as a click of the workbench asks it: where each kind of value goes, what is
// refused and why, and what a removal leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/layout_edit.hpp"

namespace trelvo::services {
namespace {

using testing::HasSubstr;
using Bits = std::vector<std::array<std::int64_t, 2>>;

// Reads a layout from its JSON. Unreadable text marks the running test as failed without stopping
// it, and the caller goes on with an empty optional.
models::dto::ByteEntries layout(std::string_view json) {
  auto entries = models::dto::read_byte_entries(json);
  EXPECT_TRUE(entries.has_value()) << json;
  return entries ? *entries : models::dto::ByteEntries{};
}

// Layouts are compared as text, so the order of members counts, and so do members the writer fills
// in: an entry sent without functionTypeKey, functionName and unit is expected back with the three
// as empty strings.
std::string written(const models::dto::ByteEntries& entries) {
  // The answer's layout in the form of its JSON, without the edit's other members.
  models::EditAnswer answer;
  answer.layout = entries;
  const std::string json = models::dto::write_edit_answer(answer);
  // The prefix before the layout is 10 characters long, so the count is the position of the
  // findings member less 10: found at 60, it leaves the 50 characters from 10 to 59. This holds
  // only while the answer is written with the layout first and the findings right after it.
  return json.substr(std::string_view(R"({"layout":)").size(), json.find(R"(,"findings")") - 10);
}

// Asks for one value to be added to the layout in sent. The byte is the absolute one in the
// process data, not an offset in a slot, so byte 9 means byte 9 even where the entry is then
// written as byte 1 of "8-11".
models::EditAnswer add(std::string_view version, std::string_view sent, std::string dataType, std::int64_t byte,
                       std::int64_t bit = 0, std::string title = "x") {
  models::ValueToAdd value{std::move(dataType), byte, bit, std::move(title), "", "", ""};
  // The last member is the pointer of an entry to remove; it stays empty for an addition, as the
  // value stays unset for a removal.
  return EditLayout("pump7", version, {layout(sent), value, ""});
}

// Bit 7 comes first in each byte, because the bits are compared as a vector and the same bits in
// another order would not be equal.
Bits wholeBytes(std::int64_t first, std::int64_t last) {
  Bits bits;
  for (std::int64_t byte = first; byte <= last; ++byte) {
    for (std::int64_t bit = 7; bit >= 0; --bit) bits.push_back({byte, bit});
  }
  return bits;
}

// The entry as the writer spells it: byteNumber is a number but bitNumber a string. Doubled braces
// are fmt's escape for a single one.
std::string entry(std::int64_t byte, std::string_view bit, std::string_view type, std::string_view title = "x") {
  return fmt::format(R"({{"byteNumber":{},"bitNumber":"{}","dataType":"{}","titleKey":"{}","functionTypeKey":"",)"
                     R"("functionName":"","unit":""}})",
                     byte, bit, type, title);
}

// The codes in the order of the findings, with repeats kept, so that ElementsAre can pin the exact
// list.
std::vector<std::string> codes(const models::EditAnswer& answer) {
  std::vector<std::string> out;
  for (const models::Finding& f : answer.findings) out.push_back(f.code);
  return out;
}

// Adds one value per case to the sent layout and checks three things that must agree: the layout
// written, the pointer to the new entry in it, and the process data bits its value is read from.
TEST(LayoutEdit, EachKindOfValueGoesWhereTheRecipesPutIt) {
  const std::string word = R"([{"byteNumber":"4-5","entries":[{"byteNumber":0,"bitNumber":"16","dataType":"UInt16","titleKey":"w"}]}])";
  // With a range as byteNumber, an entry's own byteNumber counts from the range's start: byte 15
  // in "12-15" is written as 3.
  const std::string flag = R"([{"byteNumber":"12-15","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"boolean","titleKey":"a"}]}])";
  const std::string scaled = R"([{"byteNumber":"8-11","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"UInt8","titleKey":"p"}]}])";
  // A status byte entry names a single byte, and its entries repeat that absolute number, 16 here,
  // instead of an offset.
  const std::string status = R"([{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"0","dataType":"boolean","titleKey":"s"}]}])";
  const struct {
    std::string version, sent, type;
    std::int64_t byte, bit;
    // The path indexes the layout after the edit: a Float 32 put on bytes 0-3 before the word on
    // bytes 4-5 is /0/entries/0, and the word's byte entry moves to index 1.
    std::string layout, path;
    Bits bits;
  } cases[] = {
      {"v2", "[]", "Float 32", 0, 0, "[{\"byteNumber\":\"0-3\",\"entries\":[" + entry(0, "0", "Float 32") + "]}]",
       "/0/entries/0", wholeBytes(0, 3)},
      {"v2", "[]", "UInt16", 24, 0, "[{\"byteNumber\":\"24-25\",\"entries\":[" + entry(0, "16", "UInt16") + "]}]",
       "/0/entries/0", wholeBytes(24, 25)},
      {"v1", "[]", "UInt16", 4, 0, "[{\"byteNumber\":\"4-5\",\"entries\":[" + entry(0, "16", "UInt16") + "]}]",
       "/0/entries/0", wholeBytes(4, 5)},
      // A first scaled byte opens the slot's range; the scale is byte 11.
      {"v2", "[]", "UInt8", 9, 0, "[{\"byteNumber\":\"8-11\",\"entries\":[" + entry(1, "0", "UInt8") + "]}]",
       "/0/entries/0", [] { Bits b = wholeBytes(9, 9); for (auto x : wholeBytes(11, 11)) b.push_back(x); return b; }()},
      {"v2", scaled, "Int8", 11, 0,
       R"([{"byteNumber":"8-11","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"UInt8","titleKey":"p",)"
       R"("functionTypeKey":"","functionName":"","unit":""},)" + entry(3, "0", "Int8") + "]}]",
       "/0/entries/1", wholeBytes(11, 11)},
      // The second flag joins the first, which is then read from its own bit.
      {"v2", flag, "boolean", 12, 1,
       R"([{"byteNumber":"12-15","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"boolean","titleKey":"a",)"
       R"("functionTypeKey":"","functionName":"","unit":""},)" + entry(0, "1", "boolean") + "]}]",
       "/0/entries/1", {{12, 1}}},
      {"v2", flag, "boolean", 15, 7,
       R"([{"byteNumber":"12-15","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"boolean","titleKey":"a",)"
       R"("functionTypeKey":"","functionName":"","unit":""},)" + entry(3, "7", "boolean") + "]}]",
       "/0/entries/1", {{15, 7}}},
      // A "v1" status bit joins the byte entry of its byte; a new byte entry keeps the order.
      {"v1", status, "boolean", 16, 1,
       R"([{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"0","dataType":"boolean","titleKey":"s",)"
       R"("functionTypeKey":"","functionName":"","unit":""},)" + entry(16, "1", "boolean") + "]}]",
       "/0/entries/1", {{16, 1}}},
      {"v2", word, "Float 32", 0, 0,
       "[{\"byteNumber\":\"0-3\",\"entries\":[" + entry(0, "0", "Float 32") +
           R"(]},{"byteNumber":"4-5","entries":[{"byteNumber":0,"bitNumber":"16","dataType":"UInt16","titleKey":"w",)"
           R"("functionTypeKey":"","functionName":"","unit":""}]}])",
       "/0/entries/0", wholeBytes(0, 3)},
  };
  for (const auto& c : cases) {
    const models::EditAnswer answer = add(c.version, c.sent, c.type, c.byte, c.bit);
    SCOPED_TRACE(c.type + " on byte " + std::to_string(c.byte) + " in " + c.sent);
    // A refused answer ends the whole test here, because the layout checked below would not be
    // there; later cases then do not run.
    ASSERT_FALSE(answer.refused) << models::dto::write_edit_answer(answer);
    EXPECT_EQ(written(answer.layout), c.layout);
    EXPECT_EQ(answer.path, c.path);
    EXPECT_EQ(answer.bits, c.bits);
  }
}

// A finding need not mean a refusal: the layout is returned together with its finding. The flag
// asked for at byte 12 bit 3 is written as byte 0 of "12-15", bit 3.
TEST(LayoutEdit, AFirstFlagAloneIsPlacedWithItsFindingSoThatTheSecondCanFollow) {
  const models::EditAnswer answer = add("v2", "[]", "boolean", 12, 3);
  ASSERT_FALSE(answer.refused);
  EXPECT_EQ(written(answer.layout), "[{\"byteNumber\":\"12-15\",\"entries\":[" + entry(0, "3", "boolean") + "]}]");
  EXPECT_THAT(codes(answer), testing::ElementsAre("lone-flag"));
  // Until then the script delivers the whole item under its name.
  EXPECT_EQ(answer.bits, wholeBytes(12, 15));
}

// Each case must be refused without a layout, with the expected code among its findings and a
// message that says where the value could go or what is wrong.
TEST(LayoutEdit, WhatTheVersionCannotDeliverThereIsRefusedWithWhereItCanGo) {
  const std::string word = R"([{"byteNumber":"4-5","entries":[{"byteNumber":0,"bitNumber":"16","dataType":"UInt16","titleKey":"w"}]}])";
  // Bits 0 and 1 of byte 12 are taken here, so a refused flag is offered bits 7 down to 2 of that
  // byte.
  const std::string flags = R"([{"byteNumber":"12-15","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"boolean","titleKey":"a"},)"
                            R"({"byteNumber":0,"bitNumber":"1","dataType":"boolean","titleKey":"b"}]}])";
  const struct {
    std::string what, version, sent, type;
    std::int64_t byte, bit;
    // An excerpt of the message is enough; the full wording is not pinned.
    std::string title, code, says;
  } cases[] = {
      {"a second word in a slot that delivers one", "v2", word, "UInt16", 6, 0, "x", "entry-never-delivered",
       "first byte of a free slot: byte 0, 8"},
      {"a word on the slot's third byte", "v2", "[]", "UInt16", 6, 0, "x", "entry-outside-range", "byte 0, 4, 8"},
      {"a float off its slot's start", "v2", "[]", "Float 32", 2, 0, "x", "not-read-there", "byte 0, 4"},
      {"a float in v1", "v1", "[]", "Float 32", 0, 0, "x", "float-not-converted", "nowhere in a \"v1\" device"},
      {"a scaled byte on the scale's byte", "v2", "[]", "UInt8", 11, 0, "x", "not-read-there", "byte 8, byte 9"},
      {"a scale off the fourth byte", "v2", "[]", "Int8", 9, 0, "x", "misplaced-scale", "byte 11"},
      {"a bit another value reads", "v2", flags, "boolean", 12, 1, "x", "overlapping-entries", "byte 12 bit 7/6/5/4/3/2"},
      {"a flag in a word's slot", "v2", word, "boolean", 7, 0, "x", "entry-never-delivered", "bit that no value reads"},
      {"a v1 boolean off the status bits", "v1", "[]", "boolean", 18, 7, "x", "place-elsewhere", "byte 18 bit 3"},
      {"a v1 value on a status byte", "v1", "[]", "UInt8", 17, 0, "x", "place-elsewhere", "no slot of a \"v1\" device"},
      {"a title another value has", "v2", flags, "boolean", 13, 0, "a", "duplicate-title", "byte 12 bit"},
      {"no title", "v2", "[]", "Float 32", 0, 0, "", "missing-title", "give the value a title"},
      {"an unknown type", "v2", "[]", "uint8", 8, 0, "x", "unknown-data-type", "none of"},
      {"a byte past the process data", "v2", "[]", "UInt8", 32, 0, "x", "byte-out-of-range", "0 to 31"},
      {"a boolean's bit past its byte", "v2", "[]", "boolean", 12, 8, "x", "bit-out-of-range", "0 to 7"},
      {"an unknown version", "V2", "[]", "UInt8", 8, 0, "x", "unknown-version", "\"V2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const models::EditAnswer answer = add(c.version, c.sent, c.type, c.byte, c.bit, c.title);
    ASSERT_TRUE(answer.refused) << models::dto::write_edit_answer(answer);
    // A caller must look at refused before it reads the layout, which is unset in a refusal.
    EXPECT_FALSE(answer.layout.has_value());
    // Contains, not ElementsAre: one misplaced value may bring further findings beside the
    // expected one.
    EXPECT_THAT(codes(answer), testing::Contains(c.code)) << models::dto::write_edit_answer(answer);
    std::string messages;
    // The messages are joined, so the excerpt may stand in any finding, not necessarily the one
    // with the expected code.
    for (const models::Finding& f : answer.findings) messages += f.message + "\n";
    EXPECT_THAT(messages, HasSubstr(c.says));
  }
}

// Reads an example file byte for byte. A file that cannot be opened gives an empty string here,
// without a failure of its own.
std::string example(std::string_view name) {
  std::ifstream in(std::string(TRELVO_EXAMPLES_DIR) + "/" + std::string(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes entries from one example to show both outcomes: a byte entry that becomes empty is
// dropped, or it is kept with a placeholder entry where dropping it would shift a group.
TEST(LayoutEdit, ARemovalTakesTheByteEntryThatHoldsNothingUnlessItKeepsAGroupInPlace) {
  const models::dto::ByteEntries vibration = layout(example("v2-vibration.json"));
  // Nothing is edited in place: each removal starts from the same unchanged layout, so the cases
  // do not depend on one another.
  const auto remove = [&](const models::dto::ByteEntries& sent, std::string pointer) {
    return EditLayout("pump7", "v2", {sent, std::nullopt, std::move(pointer)});
  };
  // The Float 32 of bytes 0-3: its byte entry goes too.
  const models::EditAnswer floatGone = remove(vibration, "/0/entries/0");
  ASSERT_FALSE(floatGone.refused);
  EXPECT_EQ(floatGone.layout->size(), vibration->size() - 1);
  // The former second byte entry is now first, which shows that the right one went and not just
  // that the count fell by one.
  EXPECT_EQ(floatGone.layout->front(), vibration->at(1));
  EXPECT_EQ(floatGone.findings, std::vector<models::Finding>{});

  // a-Peak Y, byte 9 of a group of single bytes: byte 9 stays, selecting nothing, so that the
  // group and the groups after it are read as before.
  const auto peakY = std::ranges::find_if(*vibration, [](const auto& b) { return b.ByteNumber == "9"; });
  // The end iterator must be ruled out before its distance from the start is used as an index into
  // the layout.
  ASSERT_NE(peakY, vibration->end());
  // The position in the list, not the byte number, is what the pointer takes as its first part.
  const auto at = static_cast<std::size_t>(peakY - vibration->begin());
  const models::EditAnswer yGone = remove(vibration, fmt::format("/{}/entries/0", at));
  ASSERT_FALSE(yGone.refused);
  ASSERT_EQ(yGone.layout->size(), vibration->size());
  // The kept byte entry must hold exactly one entry before front() may be called on the list
  // below.
  ASSERT_EQ(yGone.layout->at(at).Entries->size(), 1u);
  EXPECT_EQ(yGone.layout->at(at).Entries->front().DataType, "");
  EXPECT_EQ(yGone.layout->at(at).Entries->front().ByteNumber, 9);
  EXPECT_THAT(codes(yGone), testing::ElementsAre("no-data-type"));

  // The first byte entry has no entry at index 7. Such a pointer is refused with a finding of its
  // own rather than ignored.
  const models::EditAnswer wrong = remove(vibration, "/0/entries/7");
  EXPECT_TRUE(wrong.refused);
  EXPECT_THAT(codes(wrong), testing::ElementsAre("no-such-entry"));
}

}  // namespace
}  // namespace trelvo::services
