/*
 * Checks the exact text of the Lua scripts that the generator writes from a profile; no script is
 * run here. Small builders make the profiles, render turns one into a script, and two slicing
 * helpers cut out the item loop or the unit table so a test can pin just that part. The tests go
 * from whole scripts to support functions, slot blocks, units and escaping, then to the error for
 * a slot without a first object and to the item bits a word read covers. Expected text is written
 * out with its spaces, so a change of the generated layout has to be matched here.
 */
#include "services/lua_script_generator_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace trelvo::services {
namespace {

using models::CustomProfile;
using models::PDObject;
using models::Slot;

// The six support functions as the script engine receives them, each with its line feed.
const std::map<std::string, std::string, std::less<>> kSupportText = {
    {"toLittleEndian",
     "function toLittleEndian(value)\n"
     "    bigEndianBytes = string.pack(\">I4\", value)\n"
     "    littleEndian = string.unpack(\"<I4\", bigEndianBytes)\n"
     "    return littleEndian\n"
     "end\n"},
    {"getFlag",
     "function getFlag(value, position)\n"
     "    flag = (value & (1 << position)) ~= 0\n"
     "    return flag\n"
     "end\n"},
    {"intToFloat32",
     "function intToFloat32(num)\n"
     "    s = string.pack(\"i4\", num)\n"
     "    f = string.unpack(\"f\", s)\n"
     "    return f\n"
     "end\n"},
    {"positionToINT8",
     "function positionToINT8(value, start)\n"
     "    mask = ((1 << 8) - 1) << start\n"
     "    result = (value & mask) >> start\n"
     "    signBit = 1 << (8 - 1)\n"
     "    if result & signBit ~= 0 then\n"
     "        result = result - (1 << 8)\n"
     "    end\n"
     "    return result\n"
     "end\n"},
    {"positionToUINT8",
     "function positionToUINT8(value, start)\n"
     "    mask = 0xFF << start\n"
     "    result = (value & mask) >> start\n"
     "    return result\n"
     "end\n"},
    {"positionToUINT16",
     "function positionToUINT16(value, start)\n"
     "  mask = 0xFFFF << start\n"
     "  result = (value & mask) >> start\n"
     "  return result\n"
     "end\n"},
};

// Sets just the four fields these tests vary; the rest of the PDObject keeps its defaults. The
// position is a 64-bit value so that a case can pass the lowest one there is.
PDObject pd(std::string name, std::string dataType, std::int64_t position, std::string unit = "") {
  PDObject object;
  object.Name = std::move(name);
  object.DataType = std::move(dataType);
  object.Position = position;
  object.Unit = std::move(unit);
  return object;
}

// A slot of `type` with `count` BOOLEAN objects named f0, f1, ... at positions 0, 1, ...
Slot slotOf(std::string key, std::string type, int count) {
  // A count of 0 leaves PDObjects empty, which the failure cases rely on. The unit stays empty
  // too, so slots built here add no line to the unit table.
  Slot slot{std::move(key), std::move(type), {}};
  for (int i = 0; i < count; ++i) slot.PDObjects.push_back(pd("f" + std::to_string(i), "BOOLEAN", i));
  return slot;
}

// A generator error is recorded as a test failure and an empty string is returned, so the test
// goes on without reading a value that isn't there. Use it only for profiles that are expected to
// render; the error cases call CreateTransformScript themselves.
std::string render(const CustomProfile& profile) {
  auto script = LuaScriptGeneratorImpl().CreateTransformScript(profile);
  if (!script) {
    ADD_FAILURE() << "unexpected error: " << script.error().message();
    return {};
  }
  return *script;
}

// What must hold for every script: it starts and ends as the engine expects and holds no
// empty or white-space-only line.
void expectWellFormed(std::string_view script) {
  EXPECT_TRUE(script.starts_with("initCall = true\n")) << script;
  // The script ends right after the last "end", with no line feed behind it. The loop below
  // depends on that as well: a final line feed would leave an empty last line and be reported as
  // blank.
  EXPECT_TRUE(script.ends_with("\nend")) << script;
  std::size_t start = 0;
  // The comparison includes start == size, so an empty script, or the empty piece after a final
  // line feed, is still looked at once.
  while (start <= script.size()) {
    // The last line has no line feed, so find gives npos there; the minimum turns that into the
    // script's end and keeps the length below correct.
    const std::size_t end = std::min(script.find('\n', start), script.size());
    const std::string_view line = script.substr(start, end - start);
    // The search finds nothing both in an empty line and in one made only of white space, so one
    // check covers the two.
    EXPECT_NE(line.find_first_not_of(" \t\r\f\v"), std::string_view::npos)
        << "blank line at offset " << start << " in:\n" << script;
    // Steps over the line feed. After the last line this gives size + 1, which ends the loop.
    start = end + 1;
  }
}

// The lines between the item loop's opening line and its closing "end".
std::string slotBlocks(std::string_view script) {
  constexpr std::string_view open = "    for k, v in pairs(items) do\n";
  // A slot block also closes with an "end" line, so "end" alone would match too early. The "if
  // initCall" line after it is what marks the end of the item loop.
  constexpr std::string_view close = "    end\n    if initCall then\n";
  const auto from = script.find(open);
  const auto to = script.find(close);
  // A marker text instead of an empty string, because an empty result is valid: it means the loop
  // is there but holds no slot blocks.
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return "<no item loop>";
  // Starts after the opening line and stops before the closing one, so the result is whole lines,
  // each with its line feed, including the closing "end" of the last slot block.
  return std::string(script.substr(from + open.size(), to - from - open.size()));
}

// The entry lines of the `pdUnits` constructor.
std::string unitEntries(std::string_view script) {
  constexpr std::string_view open = "        pdUnits = {\n";
  // The closing brace of a pdObjects table inside a slot block also contains this brace text. The
  // "units = {}" line after it is what ties the match to the unit table.
  constexpr std::string_view close = "        }\n        units = {}\n";
  const auto from = script.find(open);
  const auto to = script.find(close);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return "<no pdUnits>";
  return std::string(script.substr(from + open.size(), to - from - open.size()));
}

TEST(LuaScriptGeneratorText, EmptyProfileGivesTheCompleteSkeleton) {
  // With no slots there are no support functions, but the item loop and the unit table are still
  // written, both empty. The first call of transform therefore still returns two tables and later
  // calls one.
  constexpr std::string_view expected =
      "initCall = true\n"
      "function transform(sourceInfo, items)\n"
      "    results = {}\n"
      "    for k, v in pairs(items) do\n"
      "    end\n"
      "    if initCall then\n"
      "        initCall = false\n"
      "        pdUnits = {\n"
      "        }\n"
      "        units = {}\n"
      "        for k, v in pairs(pdUnits) do\n"
      "            units[k] = v\n"
      "        end\n"
      "        return results, units\n"
      "    end\n"
      "    return results\n"
      "end";
  // The version only matters through the slots that use it, so all three profiles must give the
  // same text.
  for (const std::string version : {"v1", "v2", ""}) {
    EXPECT_EQ(render(CustomProfile{"pump7", version, {}}), expected) << "version " << version;
  }
}

// One profile with every statement group, pinned whole: layout, indentation, order.
TEST(LuaScriptGeneratorText, EveryGroupInOneProfile) {
  // Each slot takes a different route: scaler, v2 float, rpm, flag with two objects, flag with
  // one, and no type. "Exponent" stands between the UINT8 objects to show that it drops out
  // without disturbing their order, and its unit "-" counts as no unit. The unit " -" of "Warning"
  // is kept because the comparison is exact. The position -3 of "Single" appears nowhere, since a
  // plain block reads no position.
  const CustomProfile profile{
      "pump7",
      "v2",
      {
          Slot{"Slot 8",
               "scaler",
               {pd("a-RMS", "UINT8", 0, "m/s\xc2\xb2"), pd("v-RMS", "UINT8", 8, "mm/s"), pd("Exponent", "INT8", 24, "-"),
                pd("Temp", "UINT8", 16, "\xc2\xb0" "C")}},
          Slot{"Slot 7", "float", {pd("Humidity", "FLOAT32", 0, "%")}},
          Slot{"Slot 6", "rpm", {pd("Speed", "UINT16", 16, "rpm")}},
          Slot{"Slot 1", "flag", {pd("Alarm", "BOOLEAN", 1, ""), pd("Warning", "BOOLEAN", 22, " -")}},
          Slot{"Slot 2", "flag", {pd("Single", "BOOLEAN", -3, "")}},
          Slot{"Slot 3", "", {pd("Raw", "", 0, "counts")}},
      }};
  // The support functions follow the slots: the scaler slot brings the first three, the float and
  // rpm slots one each, and the flag slot only getFlag because toLittleEndian is already defined.
  // The loop body of the flag block is indented one space less than that of the scaler block; the
  // comparison is byte for byte, so that difference is pinned too.
  const std::string expected =
      "initCall = true\n" + kSupportText.at("toLittleEndian") + kSupportText.at("positionToINT8") +
      kSupportText.at("positionToUINT8") + kSupportText.at("intToFloat32") + kSupportText.at("positionToUINT16") +
      kSupportText.at("getFlag") +
      "function transform(sourceInfo, items)\n"
      "    results = {}\n"
      "    for k, v in pairs(items) do\n"
      "        if k == \"Slot 8\" then\n"
      "            v = toLittleEndian(v)\n"
      "            scaler = positionToINT8(v, 24)\n"
      "            pdObjects = {\n"
      "                [\"a-RMS\"] = 0,\n"
      "                [\"v-RMS\"] = 8,\n"
      "                [\"Temp\"] = 16,\n"
      "            }\n"
      "            for j, i in pairs(pdObjects) do\n"
      "                value = positionToUINT8(v, i)\n"
      "                convertedValue = value * 10 ^ scaler\n"
      "                results[j] = convertedValue\n"
      "            end\n"
      "        end\n"
      "        if k == \"Slot 7\" then\n"
      "            k = \"Humidity\"\n"
      "            v = intToFloat32(v)\n"
      "            results[k] = v\n"
      "        end\n"
      "        if k == \"Slot 6\" then\n"
      "            k = \"Speed\"\n"
      "            v = positionToUINT16(v, 16)\n"
      "            results[k] = v\n"
      "        end\n"
      "        if k == \"Slot 1\" then\n"
      "            v = toLittleEndian(v)\n"
      "            pdObjects = {\n"
      "                [\"Alarm\"] = 1,\n"
      "                [\"Warning\"] = 22,\n"
      "            }\n"
      "            for j, i in pairs(pdObjects) do\n"
      "               value = getFlag(v, i)\n"
      "               results[j] = value\n"
      "            end\n"
      "        end\n"
      "        if k == \"Slot 2\" then\n"
      "            k = \"Single\"\n"
      "            results[k] = v\n"
      "        end\n"
      "        if k == \"Slot 3\" then\n"
      "            k = \"Raw\"\n"
      "            results[k] = v\n"
      "        end\n"
      "    end\n"
      "    if initCall then\n"
      "        initCall = false\n"
      "        pdUnits = {\n"
      "            [\"a-RMS\"] = \"m/s\xc2\xb2\",\n"
      "            [\"v-RMS\"] = \"mm/s\",\n"
      "            [\"Temp\"] = \"\xc2\xb0" "C\",\n"
      "            [\"Humidity\"] = \"%\",\n"
      "            [\"Speed\"] = \"rpm\",\n"
      "            [\"Warning\"] = \" -\",\n"
      "            [\"Raw\"] = \"counts\",\n"
      "        }\n"
      "        units = {}\n"
      "        for k, v in pairs(pdUnits) do\n"
      "            units[k] = v\n"
      "        end\n"
      "        return results, units\n"
      "    end\n"
      "    return results\n"
      "end";
  const std::string script = render(profile);
  EXPECT_EQ(script, expected);
  expectWellFormed(script);
}

// The support block: which functions, in the order first needed, each once.
TEST(LuaScriptGeneratorText, SupportBlockOrderAndDedup) {
  // The functions field lists keys of kSupportText in the order their text must appear; an empty
  // list means that "initCall = true" is followed directly by transform.
  struct Case {
    std::string name;
    std::string version;
    std::vector<Slot> slots;
    std::vector<std::string> functions;
  };
  // Two rules show up side by side. In "v2" a flag or float slot asks for its functions by type
  // alone, even a flag slot whose single object gives a plain block that calls none of them. In
  // other versions a float slot asks for nothing and a flag slot does so only with more than one
  // object. Scaler and rpm slots ask in every version shown.
  const std::vector<Case> cases = {
      {"no slots", "v2", {}, {}},
      {"v2 flag then scaler shares toLittleEndian",
       "v2",
       {slotOf("Slot 1", "flag", 2), slotOf("Slot 2", "scaler", 2)},
       {"toLittleEndian", "getFlag", "positionToINT8", "positionToUINT8"}},
      {"scaler then flag", "v2", {slotOf("a", "scaler", 1), slotOf("b", "flag", 2)},
       {"toLittleEndian", "positionToINT8", "positionToUINT8", "getFlag"}},
      {"v2 flag with one object still gets the flag functions", "v2", {slotOf("a", "flag", 1)},
       {"toLittleEndian", "getFlag"}},
      {"v2 float", "v2", {slotOf("a", "float", 1)}, {"intToFloat32"}},
      {"v1 flag and float need nothing", "v1",
       {slotOf("a", "flag", 1), slotOf("b", "float", 1), slotOf("c", "flag", 1)}, {}},
      {"capital V2 is not v2", "V2", {slotOf("a", "float", 1), slotOf("b", "flag", 1)}, {}},
      {"rpm in any version", "v7", {slotOf("a", "rpm", 1)}, {"positionToUINT16"}},
      {"each function once over repeated slots",
       "v2",
       {slotOf("a", "rpm", 1), slotOf("b", "scaler", 1), slotOf("c", "rpm", 1), slotOf("d", "float", 1),
        slotOf("e", "scaler", 3), slotOf("f", "float", 1), slotOf("g", "flag", 2)},
       {"positionToUINT16", "toLittleEndian", "positionToINT8", "positionToUINT8", "intToFloat32", "getFlag"}},
      {"unknown and empty types need nothing", "v2",
       {slotOf("a", "", 1), slotOf("b", "Flag", 2), slotOf("c", "FLOAT", 1), slotOf("d", "uint16", 1)}, {}},
      // A block of flag bits calls toLittleEndian and getFlag whatever the version, so the
      // block of support functions must define them.
      {"v1 flag with several objects defines what its block calls", "v1",
       {slotOf("a", "float", 1), slotOf("b", "flag", 2)}, {"toLittleEndian", "getFlag"}},
      {"other version flag with several objects", "V2", {slotOf("a", "flag", 3), slotOf("b", "scaler", 1)},
       {"toLittleEndian", "getFlag", "positionToINT8", "positionToUINT8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CustomProfile profile{"dev", c.version, c.slots};
    std::string expected;
    // Uses at rather than an index, so a misspelt function name in a case throws instead of adding
    // nothing to the expected text.
    for (const std::string& function : c.functions) expected += kSupportText.at(function);
    // Checks the support block by itself first, so a failure here points to the choice of
    // functions and not to how the script is put together.
    EXPECT_EQ(getTransformFunctions(profile), expected);
    const std::string script = render(profile);
    // 16 is the length of "initCall = true" with its line feed, so the compared piece runs exactly
    // to the end of the support block.
    EXPECT_EQ(script.substr(0, 16 + expected.size()), "initCall = true\n" + expected);
    // Searching backwards from offset 0 can match only at the start. Together with the line above
    // it proves that transform follows at once, with no extra function between.
    EXPECT_EQ(script.substr(16 + expected.size()).rfind("function transform(sourceInfo, items)\n", 0), 0U);
    expectWellFormed(script);
  }
}

TEST(LuaScriptGeneratorText, GroupSelection) {
  // Each case holds one slot with the key "s", so the expected text needs just the inner lines;
  // the loop below adds the surrounding "if" and "end".
  struct Case {
    std::string name;
    std::string version;
    Slot slot;
    std::string block;  // the lines inside "if k == ... then" and its "end"
  };
  // The choice between this loop and a plain block depends on the number of objects, not on the
  // version: two objects give this text in both "v1" and "v2", while one object gives plainF0.
  const std::string flagBits =
      "            v = toLittleEndian(v)\n"
      "            pdObjects = {\n"
      "                [\"f0\"] = 0,\n"
      "                [\"f1\"] = 1,\n"
      "            }\n"
      "            for j, i in pairs(pdObjects) do\n"
      "               value = getFlag(v, i)\n"
      "               results[j] = value\n"
      "            end\n";
  // The item value is stored under the first object's name without being converted. Further
  // objects are ignored, as the case with an empty type and three objects shows.
  const std::string plainF0 =
      "            k = \"f0\"\n"
      "            results[k] = v\n";
  // In Lua the power binds tighter than the product, so each byte is multiplied by ten to the
  // scaler. A byte of 2 with a scaler of -2 gives 0.02.
  const std::string scalerLoop =
      "            for j, i in pairs(pdObjects) do\n"
      "                value = positionToUINT8(v, i)\n"
      "                convertedValue = value * 10 ^ scaler\n"
      "                results[j] = convertedValue\n"
      "            end\n";
  // After the byte swap, byte n of the item starts at bit 8 * n, so position 24 is its last byte.
  // For the item 0x010203FE the swap gives 0xFE030201; the top byte 0xFE is 254, and since its
  // sign bit is set, positionToINT8 returns 254 - 256 = -2. The swap has to come first, or the
  // exponent would be read from byte 0.
  const std::string scalerHead =
      "            v = toLittleEndian(v)\n"
      "            scaler = positionToINT8(v, 24)\n";
  // The lowest 64-bit position is written as a subtraction because 9223372036854775808 alone
  // doesn't fit a signed 64-bit integer; the script must show it in plain decimal. The scaler
  // cases without a fitting object, or without objects at all, still give the full block with an
  // empty table. "Flag", "UInt8" and "V2" show that types and versions are matched with their
  // exact case.
  const std::vector<Case> cases = {
      {"flag with two objects, v2", "v2", slotOf("s", "flag", 2), flagBits},
      {"flag with two objects, v1", "v1", slotOf("s", "flag", 2), flagBits},
      {"flag with one object", "v2", slotOf("s", "flag", 1), plainF0},
      {"float v2", "v2", slotOf("s", "float", 1),
       "            k = \"f0\"\n"
       "            v = intToFloat32(v)\n"
       "            results[k] = v\n"},
      {"float v1 passes through", "v1", slotOf("s", "float", 1), plainF0},
      {"float V2 passes through", "V2", slotOf("s", "float", 1), plainF0},
      {"rpm reads the first object's position", "v1",
       Slot{"s", "rpm", {pd("Speed", "UINT16", 16), pd("Other", "UINT16", 0)}},
       "            k = \"Speed\"\n"
       "            v = positionToUINT16(v, 16)\n"
       "            results[k] = v\n"},
      {"negative position in decimal", "v2", Slot{"s", "rpm", {pd("Speed", "UINT16", -9223372036854775807 - 1)}},
       "            k = \"Speed\"\n"
       "            v = positionToUINT16(v, -9223372036854775808)\n"
       "            results[k] = v\n"},
      {"scaler keeps only UINT8 objects", "v2",
       Slot{"s", "scaler",
            {pd("b0", "UINT8", 0), pd("b1", "UINT8", 8), pd("b2", "UINT8", 16), pd("exp", "INT8", 24)}},
       scalerHead +
           "            pdObjects = {\n"
           "                [\"b0\"] = 0,\n"
           "                [\"b1\"] = 8,\n"
           "                [\"b2\"] = 16,\n"
           "            }\n" +
           scalerLoop},
      {"scaler without UINT8 objects", "v1", Slot{"s", "scaler", {pd("exp", "INT8", 24), pd("x", "UInt8", 0)}},
       scalerHead + "            pdObjects = {\n            }\n" + scalerLoop},
      {"scaler without objects", "v2", Slot{"s", "scaler", {}},
       scalerHead + "            pdObjects = {\n            }\n" + scalerLoop},
      {"empty type passes through", "v2", slotOf("s", "", 3), plainF0},
      {"type compared exactly", "v2", slotOf("s", "Flag", 2), plainF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = render(CustomProfile{"dev", c.version, {c.slot}});
    EXPECT_EQ(slotBlocks(script), "        if k == \"s\" then\n" + c.block + "        end\n");
    expectWellFormed(script);
  }
}

TEST(LuaScriptGeneratorText, SlotsRenderInOrderAndDuplicateKeysKeepBothBlocks) {
  // The outer slots are identical and share the key "0". Slots must not be merged or sorted by
  // key: such a step would drop the second block or move "Slot2".
  const std::string script = render(CustomProfile{
      "dev", "v1", {slotOf("0", "scaler", 0), slotOf("Slot2", "", 1), slotOf("0", "scaler", 0)}});
  const std::string scaler =
      "        if k == \"0\" then\n"
      "            v = toLittleEndian(v)\n"
      "            scaler = positionToINT8(v, 24)\n"
      "            pdObjects = {\n"
      "            }\n"
      "            for j, i in pairs(pdObjects) do\n"
      "                value = positionToUINT8(v, i)\n"
      "                convertedValue = value * 10 ^ scaler\n"
      "                results[j] = convertedValue\n"
      "            end\n"
      "        end\n";
  // The same scaler text is expected before and after "Slot2", so both the number of blocks and
  // their order are fixed.
  EXPECT_EQ(slotBlocks(script), scaler +
                                    "        if k == \"Slot2\" then\n"
                                    "            k = \"f0\"\n"
                                    "            results[k] = v\n"
                                    "        end\n" +
                                    scaler);
}

TEST(LuaScriptGeneratorText, UnitsListEveryObjectWithAUnit) {
  // Units are gathered from the objects, not from what the blocks store: "exp" is listed though a
  // scaler block leaves it out, and "second" although a plain block uses only the first object.
  // Only an empty unit and exactly "-" are left out; with a space on either side the dash counts
  // as a unit.
  const CustomProfile profile{
      "dev",
      "v2",
      {
          Slot{"a", "scaler", {pd("b0", "UINT8", 0, "mm/s"), pd("exp", "INT8", 24, "dB"), pd("b1", "UINT8", 8, "")}},
          Slot{"b", "flag", {pd("x", "BOOLEAN", 0, "-"), pd("y", "BOOLEAN", 1, " -"), pd("z", "BOOLEAN", 2, "- ")}},
          Slot{"c", "", {pd("first", "", 0, "V"), pd("second", "", 0, "A")}},
      }};
  EXPECT_EQ(unitEntries(render(profile)),
            "            [\"b0\"] = \"mm/s\",\n"
            "            [\"exp\"] = \"dB\",\n"
            "            [\"y\"] = \" -\",\n"
            "            [\"z\"] = \"- \",\n"
            "            [\"first\"] = \"V\",\n"
            "            [\"second\"] = \"A\",\n");
}

// Every text of the profile enters the script only as the body of a double-quoted string.
TEST(LuaScriptGeneratorText, InsertedTextIsEscaped) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Control bytes other than line feed and carriage return are written as a backslash and three
  // decimal digits. All three are needed: Lua reads up to three digits, so byte 1 followed by
  // "234" written as \1234 would become byte 123 and "4", while \001234 keeps them apart. Bytes
  // from 0x80 up pass through, valid UTF-8 or not. The text with a zero byte is given its length
  // of 8, since it would otherwise end at that byte.
  const std::vector<Case> cases = {
      {"plain Name 1", "plain Name 1"},
      {"a\\b", "a\\\\b"},
      {"trailing\\", "trailing\\\\"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"line\nfeed", "line\\nfeed"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"\r\n\n", "\\r\\n\\n"},
      {std::string("nul\0byte", 8), "nul\\000byte"},
      {"\x01" "234", "\\001234"},
      {"tab\tform\fvt\v", "tab\\009form\\012vt\\011"},
      {"\x1b[31m", "\\027[31m"},
      {"\x1f\x7f", "\\031\\127"},
      {" \x20~", "  ~"},
      {"]]--[[", "]]--[[", },
      {"\"] = 1, injected = true, [\"", "\\\"] = 1, injected = true, [\\\""},
      {"\xc2\xb0" "C \xff\xfe\x80", "\xc2\xb0" "C \xff\xfe\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The same text serves as key, name and unit. The added "u" keeps the unit from being empty in
    // the last case, so that an entry is written there as well.
    const std::string script = render(CustomProfile{"dev", "v2", {Slot{c.text, "", {pd(c.text, "", 0, c.text + "u")}}}});
    EXPECT_EQ(slotBlocks(script), "        if k == \"" + c.written +
                                      "\" then\n"
                                      "            k = \"" +
                                      c.written +
                                      "\"\n"
                                      "            results[k] = v\n"
                                      "        end\n");
    EXPECT_EQ(unitEntries(script), "            [\"" + c.written + "\"] = \"" + c.written + "u\",\n");
    // In the table constructors too.
    const std::string flags = render(CustomProfile{"dev", "v2", {Slot{"k", "flag", {pd(c.text, "", 3), pd("z", "", 4)}}}});
    // The second object "z" makes the slot a table of flag bits instead of a plain block. The line
    // feeds and the indentation around the entry make sure that it fills a whole line.
    EXPECT_NE(flags.find("\n                [\"" + c.written + "\"] = 3,\n"), std::string::npos) << flags;
    expectWellFormed(script);
    expectWellFormed(flags);
  }
}

TEST(LuaScriptGeneratorText, FilterScalerKeepsExactlyUINT8InOrder) {
  // Near misses in case, a trailing space and an empty type must all be dropped. "h" sits at
  // position 24, where a scaler block reads its exponent, and is still kept, because only the data
  // type decides.
  const std::vector<PDObject> objects = {pd("a", "UINT8", 0),  pd("b", "INT8", 8),    pd("c", "UINT8", 16),
                                         pd("d", "UInt8", 0),  pd("e", "uint8", 0),   pd("f", "UINT8 ", 0),
                                         pd("g", "", 0),       pd("h", "UINT8", 24)};
  std::vector<std::string> kept;
  for (const PDObject& object : filterScaler(objects)) kept.push_back(object.Name);
  EXPECT_THAT(kept, testing::ElementsAre("a", "c", "h"));
  EXPECT_TRUE(std::ranges::empty(filterScaler(std::vector<PDObject>{})));
}

// A block that reads the first PD object of a slot that has none fails the whole script.
TEST(LuaScriptGeneratorText, SlotWithoutFirstObjectFailsWithoutScript) {
  // The message is the complete error text, prefix included, since it is compared as a whole and
  // looked up again in the log line.
  struct Case {
    std::string name;
    std::string version;
    std::vector<Slot> slots;
    std::string message;  // empty: renders fine
  };
  const std::string prefix = "error executing the template: template: transform: ";
  // Slots are counted from 1 in the message while the missing object has index 0, so an empty
  // "Slot 7" in second place gives "slot 2" and "out of range: 0". A flag slot without objects
  // fails too: it doesn't have more than one, so it gets the plain block. In the first case a good
  // slot comes before the bad one, and still no script is returned.
  const std::vector<Case> cases = {
      {"empty type", "v2", {slotOf("Slot 8", "scaler", 4), slotOf("Slot 7", "", 0)},
       prefix + "slot 2 (\"Slot 7\"): index out of range: 0"},
      {"float v2", "v2", {slotOf("Slot 8", "float", 0)}, prefix + "slot 1 (\"Slot 8\"): index out of range: 0"},
      {"float v1 is a plain block", "v1", {slotOf("Slot1", "float", 0)},
       prefix + "slot 1 (\"Slot1\"): index out of range: 0"},
      {"rpm", "v1", {slotOf("a", "rpm", 1), slotOf("b", "rpm", 1), slotOf("Slot2", "rpm", 0)},
       prefix + "slot 3 (\"Slot2\"): index out of range: 0"},
      {"flag", "v2", {slotOf("Slot 1", "flag", 0)}, prefix + "slot 1 (\"Slot 1\"): index out of range: 0"},
      {"first failing slot is named", "v2", {slotOf("x", "", 0), slotOf("y", "rpm", 0)},
       prefix + "slot 1 (\"x\"): index out of range: 0"},
      {"key is escaped in the message", "v2", {slotOf("a\"b\n", "", 0)},
       prefix + "slot 1 (\"a\\\"b\\n\"): index out of range: 0"},
      {"scaler reads no first object", "v2", {slotOf("Slot 8", "scaler", 0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to end before the checks below, because ASSERT leaves the test at once and
    // GoogleTest allows only one stdout capture at a time.
    testing::internal::CaptureStdout();
    const auto script = LuaScriptGeneratorImpl().CreateTransformScript(CustomProfile{"dev", c.version, c.slots});
    const std::string logged = testing::internal::GetCapturedStdout();
    // The one case that renders must also stay silent, which shows that the log line belongs to
    // the failure and not to every call.
    if (c.message.empty()) {
      EXPECT_TRUE(script.has_value());
      EXPECT_EQ(logged, "");
      continue;
    }
    // This must stop the test when it fails, as the lines below read the error, which exists only
    // when there is no script.
    ASSERT_FALSE(script.has_value());
    EXPECT_EQ(script.error().message(), c.message);
    // The cause is dereferenced on the next line, so a null pointer has to end the test here.
    ASSERT_NE(script.error().cause(), nullptr);
    // The outer message is the cause's message with one prefix in front, so the cause itself
    // starts at "template: transform:".
    EXPECT_EQ("error executing the template: " + script.error().cause()->message(), c.message);
    // One error line, carrying the message in its error field.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_THAT(logged, testing::HasSubstr("ERROR"));
    // The message has quotes around the slot key, so it is searched for in the form the logger
    // writes a field, not as the raw text.
    EXPECT_THAT(logged, testing::HasSubstr(utils::log::quote_field(c.message)));
  }
}

// The word starts the check accepts are those from which the block reads all 16 bits of a
// UInt16 inside its item.
TEST(LuaScriptGeneratorReading, AWordLiesInItsItemFromTheFirstToTheLastWordStart) {
  // The range runs past both ends of the accepted starts, so the check also sees starts that are
  // too low and too high.
  for (std::int64_t start = -3; start <= 40; ++start) {
    const Slot slot{"Slot 1", "rpm", {PDObject{"w", "UINT16", 0, start, 16, "", ""}}};
    const std::uint32_t read = readPDObjects(slot, "v2").front().itemBits;
    EXPECT_EQ(read, wordBits(start)) << start;
    // Tested in both directions: a start within the bounds reads 16 bits, and one outside reads
    // fewer. The script masks with 0xFFFF << start, so start 16 covers bits 16 to 31, while 17
    // reaches bit 32, which a 32-bit item lacks, and leaves 15. At -3 Lua shifts the other way,
    // the mask becomes 0x1FFF and 13 bits remain.
    EXPECT_EQ(std::popcount(read) == 16, start >= kFirstWordStart && start <= kLastWordStart) << start;
  }
}

}  // namespace
}  // namespace trelvo::services
