// Runs generated scripts in a real Lua engine and checks what they compute against values
// worked out here from the raw bytes. Built twice: against Lua 5.4 and against Lua 5.3.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "services/convertion_service.hpp"
#include "services/lua_script_generator_service.hpp"
#include "support/lua_runner.hpp"

namespace trelvo::services {
namespace {

using models::CustomProfile;
using models::PDObject;
using models::Slot;
using test::LuaItems;
using test::LuaScript;
using test::LuaTable;
using test::LuaValue;

// The four bytes of an item, byte 0 the most significant.
using Bytes = std::array<std::uint8_t, 4>;

std::uint32_t word(const Bytes& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// What a field means, independent of how the script reads it.
enum class Meaning {
  FlagBit,     // bit `bit` of byte `byte`
  Float,       // the whole item as a 32-bit float
  Word16,      // the 16 bits of the whole value that begin at bit `bit`
  ScaledByte,  // unsigned byte `byte` times ten to the signed byte 3
  Exponent,    // the signed exponent byte of a scaler slot: not a value of its own
  Raw,         // the item passed through
};

struct Field {
  std::string name;
  Meaning meaning;
  int byte = 0;
  int bit = 0;
  std::string unit;
};

struct TestSlot {
  std::string key;
  std::string type;
  std::vector<Field> fields;
};

// The PD object the conversion makes for a field, positions as it sets them.
PDObject toPDObject(const Field& f) {
  PDObject pd;
  pd.Name = f.name;
  pd.Byte = f.byte;
  pd.Unit = f.unit;
  switch (f.meaning) {
    case Meaning::FlagBit: pd.DataType = "BOOLEAN"; pd.Position = 8 * f.byte + f.bit; break;
    case Meaning::Float: pd.DataType = "FLOAT32"; break;
    case Meaning::Word16: pd.DataType = "UINT16"; pd.Position = f.bit; break;
    case Meaning::ScaledByte: pd.DataType = "UINT8"; pd.Position = 8 * f.byte; break;
    case Meaning::Exponent: pd.DataType = "INT8"; pd.Position = 8 * f.byte; break;
    case Meaning::Raw: break;
  }
  return pd;
}

CustomProfile profileOf(const std::string& version, const std::vector<TestSlot>& slots) {
  CustomProfile profile{"pump7", version, {}};
  for (const TestSlot& s : slots) {
    Slot slot{s.key, s.type, {}};
    for (const Field& f : s.fields) slot.PDObjects.push_back(toPDObject(f));
    profile.Slots.push_back(std::move(slot));
  }
  return profile;
}

bool isFloatSlot(const TestSlot& s) {
  return !s.fields.empty() && s.fields.front().meaning == Meaning::Float;
}

// The raw value the engine hands over: floats as signed 32-bit integers, the rest unsigned.
std::int64_t itemValue(const TestSlot& s, const Bytes& b) {
  return isFloatSlot(s) ? std::int64_t{static_cast<std::int32_t>(word(b))} : std::int64_t{word(b)};
}

LuaValue expectedValue(const Field& f, const Bytes& b, std::int64_t item) {
  switch (f.meaning) {
    case Meaning::FlagBit: return ((b[f.byte] >> f.bit) & 1) != 0;
    case Meaning::Float: return static_cast<double>(std::bit_cast<float>(word(b)));
    case Meaning::Word16: return std::int64_t{(word(b) >> f.bit) & 0xFFFF};
    case Meaning::ScaledByte:
      return static_cast<double>(b[f.byte]) * std::pow(10.0, static_cast<double>(static_cast<std::int8_t>(b[3])));
    case Meaning::Exponent: break;
    case Meaning::Raw: return item;
  }
  return false;
}

// Items and expected results for one call: each slot's key with its bytes.
struct Call {
  LuaItems items;
  LuaTable expected;
};

Call callFor(const std::vector<TestSlot>& slots, const std::vector<Bytes>& bytes) {
  Call call;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::int64_t item = itemValue(slots[i], bytes[i]);
    call.items.emplace_back(slots[i].key, item);
    for (const Field& f : slots[i].fields) {
      if (f.meaning != Meaning::Exponent) call.expected.emplace(f.name, expectedValue(f, bytes[i], item));
    }
  }
  return call;
}

LuaTable expectedUnits(const std::vector<TestSlot>& slots) {
  LuaTable units;
  for (const TestSlot& s : slots) {
    for (const Field& f : s.fields) {
      if (!f.unit.empty() && f.unit != "-") units.emplace(f.name, f.unit);
    }
  }
  return units;
}

std::string show(const LuaTable& table) {
  std::string text = "{";
  for (const auto& [key, value] : table) {
    text += "\n  " + testing::PrintToString(key) + " = ";
    std::visit([&](const auto& v) { text += testing::PrintToString(v); }, value);
  }
  return text + "\n}";
}

// Equal keys and values; floats compared bit for bit, any NaN matching any NaN.
void expectSameTable(const LuaTable& actual, const LuaTable& expected) {
  bool same = actual.size() == expected.size();
  for (auto a = actual.begin(), e = expected.begin(); same && a != actual.end(); ++a, ++e) {
    if (a->first != e->first || a->second.index() != e->second.index()) {
      same = false;
    } else if (const double* x = std::get_if<double>(&a->second)) {
      const double y = std::get<double>(e->second);
      same = (std::isnan(*x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(y);
    } else {
      same = a->second == e->second;
    }
  }
  EXPECT_TRUE(same) << "actual " << show(actual) << "\nexpected " << show(expected);
}

std::vector<Bytes> randomBytes(std::mt19937& rng, std::size_t count) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Bytes> out(count);
  for (Bytes& b : out) {
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
  }
  return out;
}

std::string generate(const CustomProfile& profile) {
  auto script = LuaScriptGeneratorImpl().CreateTransformScript(profile);
  if (!script) {
    ADD_FAILURE() << script.error().message();
    return {};
  }
  return *script;
}

// Loads the profile's script once and runs it with the given byte sets, then with random
// ones: the first call also returns the units, every later call only the results.
void runAndCheck(const CustomProfile& profile, const std::vector<TestSlot>& slots,
                 std::vector<std::vector<Bytes>> rounds) {
  const std::string script = generate(profile);
  LuaScript lua;
  const auto loaded = lua.load(script);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message() << "\n" << script;

  std::mt19937 rng(20240611);
  for (int i = 0; i < 200; ++i) rounds.push_back(randomBytes(rng, slots.size()));

  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Call call = callFor(slots, rounds[round]);
    const auto out = lua.transform(call.items);
    ASSERT_TRUE(out.has_value()) << out.error().message() << "\n" << script;
    expectSameTable(out->results, call.expected);
    if (round == 0) {
      EXPECT_EQ(out->returned, 2);
      ASSERT_TRUE(out->units.has_value());
      expectSameTable(*out->units, expectedUnits(slots));
    } else {
      EXPECT_EQ(out->returned, 1);
      EXPECT_FALSE(out->units.has_value());
    }
    if (::testing::Test::HasFailure()) return;
  }
}

const std::vector<Bytes> kEdgeBytes = {{0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0x01, 0x7F, 0x80},
                                       {0x7F, 0x80, 0xFE, 0x7F}, {0x3F, 0xC0, 0x00, 0x00}, {0xC0, 0x20, 0x00, 0x00},
                                       {0x80, 0x00, 0x00, 0x00}, {0x7F, 0x80, 0x00, 0x00}, {0x7F, 0xC0, 0x00, 0x01},
                                       {0x00, 0x00, 0x00, 0x01}};

// Every byte set of kEdgeBytes given to every slot at once, one round each.
std::vector<std::vector<Bytes>> edgeRounds(std::size_t slots) {
  std::vector<std::vector<Bytes>> rounds;
  for (std::size_t i = 0; i < kEdgeBytes.size(); ++i) {
    std::vector<Bytes> round;
    for (std::size_t s = 0; s < slots; ++s) round.push_back(kEdgeBytes[(i + s) % kEdgeBytes.size()]);
    rounds.push_back(std::move(round));
  }
  return rounds;
}

TEST(LuaScriptExecution, RunsOnTheExpectedEngine) {
  LuaScript lua;
#ifdef TRELVO_EXPECT_LUA_VERSION
  EXPECT_EQ(lua.version(), TRELVO_EXPECT_LUA_VERSION);
#else
  EXPECT_EQ(lua.version(), "Lua 5.4");
#endif
}

TEST(LuaScriptExecution, V2ProfileWithEveryGroup) {
  const std::vector<TestSlot> slots = {
      {"Slot 8",
       "scaler",
       {{"a-RMS", Meaning::ScaledByte, 0, 0, "m/s\xc2\xb2"},
        {"v-RMS", Meaning::ScaledByte, 1, 0, "mm/s"},
        {"Temperature", Meaning::ScaledByte, 2, 0, "\xc2\xb0" "C"},
        {"Scale", Meaning::Exponent, 3, 0, "exp"}}},
      {"Slot 7", "float", {{"Humidity", Meaning::Float, 0, 0, "%"}}},
      {"Slot 6", "rpm", {{"Speed", Meaning::Word16, 0, 16, "rpm"}}},
      {"Slot 5", "rpm", {{"Low word", Meaning::Word16, 0, 0, "-"}}},
      {"Slot 4", "rpm", {{"Middle word", Meaning::Word16, 0, 8, ""}}},
      {"Slot 1",
       "flag",
       {{"Alarm", Meaning::FlagBit, 0, 1, ""},
        {"Warning", Meaning::FlagBit, 2, 6, ""},
        {"Top", Meaning::FlagBit, 0, 7, ""},
        {"Bottom", Meaning::FlagBit, 3, 0, ""},
        {"Last", Meaning::FlagBit, 3, 7, ""},
        {"Second", Meaning::FlagBit, 1, 0, "state"}}},
      {"Slot 2", "flag", {{"Single", Meaning::Raw, 0, 0, ""}}},
      {"Slot 3", "", {{"Raw", Meaning::Raw, 0, 0, "counts"}}},
  };
  runAndCheck(profileOf("v2", slots), slots, edgeRounds(slots.size()));
}

TEST(LuaScriptExecution, V1ProfilePassesFlagsAndFloatsThrough) {
  const std::vector<TestSlot> slots = {
      {"Status Bits Main-Alarm a-RMS Z Status", "flag", {{"a-RMS Z alarm", Meaning::Raw, 0, 0, ""}}},
      {"Slot1", "float", {{"v-RMS", Meaning::Raw, 0, 0, "mm/s"}}},
      {"Slot2", "rpm", {{"Speed", Meaning::Word16, 0, 16, "rpm"}}},
      {"Slot3", "scaler", {{"b0", Meaning::ScaledByte, 0, 0, ""}, {"b2", Meaning::ScaledByte, 2, 0, "g"}}},
  };
  runAndCheck(profileOf("v1", slots), slots, edgeRounds(slots.size()));
}

// A flag slot with several bits in a profile that is not "v2" calls the flag functions, so
// its script must define them to run at all.
TEST(LuaScriptExecution, FlagBitsOutsideV2Run) {
  for (const std::string version : {"v1", "V2", ""}) {
    SCOPED_TRACE("version " + version);
    const std::vector<TestSlot> slots = {
        {"Slot1", "float", {{"Raw float", Meaning::Raw, 0, 0, ""}}},
        {"Status Bits Vibration Severity Zone D",
         "flag",
         {{"Zone D", Meaning::FlagBit, 0, 3, ""}, {"Zone C", Meaning::FlagBit, 0, 4, ""}, {"Humidity", Meaning::FlagBit, 1, 0, ""}}},
    };
    runAndCheck(profileOf(version, slots), slots, edgeRounds(slots.size()));
  }
}

TEST(LuaScriptExecution, EmptyProfileReturnsEmptyTables) {
  LuaScript lua;
  const std::string script = generate(CustomProfile{"pump7", "v2", {}});
  ASSERT_TRUE(lua.load(script).has_value()) << script;
  const LuaItems items = {{"Slot 8", 7}, {"Slot1", 1}};
  const auto first = lua.transform(items);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->returned, 2);
  EXPECT_TRUE(first->results.empty());
  ASSERT_TRUE(first->units.has_value());
  EXPECT_TRUE(first->units->empty());
  const auto second = lua.transform(items);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->returned, 1);
  EXPECT_TRUE(second->results.empty());
}

// Each call starts a fresh results table: only the items given in that call appear.
TEST(LuaScriptExecution, ResultsHoldOnlyTheItemsOfTheCall) {
  const std::vector<TestSlot> slots = {
      {"Slot 7", "float", {{"Humidity", Meaning::Float, 0, 0, "%"}}},
      {"Slot 6", "rpm", {{"Speed", Meaning::Word16, 0, 0, "rpm"}}},
  };
  LuaScript lua;
  ASSERT_TRUE(lua.load(generate(profileOf("v2", slots))).has_value());
  const Bytes speed = {0, 0, 0x12, 0x34};
  ASSERT_TRUE(lua.transform({{"Slot 7", 0x3FC00000}, {"Slot 6", word(speed)}}).has_value());
  const auto out = lua.transform({{"Slot 6", word(speed)}, {"Slot 99", 5}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  expectSameTable(out->results, {{"Speed", std::int64_t{0x1234}}});
}

// Names, keys and units are data: whatever bytes they hold come back unchanged, and none of
// them runs as code.
TEST(LuaScriptExecution, HostileTextsStayData) {
  const std::vector<std::string> texts = {
      "quote\"inside",
      "back\\slash",
      "ends with\\",
      "line\nfeed",
      "carriage\rreturn",
      "\r\n\n\r",
      std::string("nul\0byte", 8),
      "\x01" "234",
      "\x1b[31m\x7f\x1f\t",
      "]]",
      "[[",
      "--",
      "-- comment\n",
      "--[[ long comment",
      "\"] = 1, injected = true, [\"",
      "\" .. (function() injected = true end)() .. \"",
      "\"\nend injected = true if false then --",
      "\\\" injected = true --",
      "\\n",
      "\xc2\xb0" "C \xff\xfe\x80",
      "  ",
  };
  // Every text serves as a key, as names in every kind of block and as a unit.
  std::vector<TestSlot> slots;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const std::string tag = std::to_string(i);
    slots.push_back({t, "", {{t + "|raw" + tag, Meaning::Raw, 0, 0, t}}});
    slots.push_back({"flag " + tag, "flag",
                     {{t + "|bit" + tag, Meaning::FlagBit, 0, 3, t + "u"}, {t + "|bit2" + tag, Meaning::FlagBit, 2, 5, ""}}});
    slots.push_back({"scaler " + tag, "scaler",
                     {{t + "|byte" + tag, Meaning::ScaledByte, 1, 0, ""}, {t + "|exp" + tag, Meaning::Exponent, 3, 0, t}}});
    slots.push_back({"float " + tag, "float", {{t + "|float" + tag, Meaning::Float, 0, 0, ""}}});
    slots.push_back({"rpm " + tag, "rpm", {{t + "|rpm" + tag, Meaning::Word16, 0, 4, ""}}});
  }
  runAndCheck(profileOf("v2", slots), slots, edgeRounds(slots.size()));

  LuaScript lua;
  ASSERT_TRUE(lua.load(generate(profileOf("v2", slots))).has_value());
  const Call call = callFor(slots, std::vector<Bytes>(slots.size(), Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(lua.transform(call.items).has_value());
  EXPECT_FALSE(lua.hasGlobal("injected"));
}

// From the request's byte entries through the conversion to the values the engine returns.
TEST(LuaScriptExecution, ByteEntriesToResults) {
  using models::dto::ComplexByteEntry;
  using models::dto::Entry;
  const auto entry = [](std::string dataType, std::string title, std::string bit = "", std::string unit = "") {
    return Entry{0, std::move(bit), std::move(dataType), std::move(title), "", "", std::move(unit)};
  };
  const auto byte = [](std::string number, std::vector<Entry> entries) {
    return ComplexByteEntry{std::move(number), std::move(entries)};
  };
  const models::dto::ByteEntries body = std::vector<ComplexByteEntry>{
      byte("0", {entry("UInt8", "a-RMS", "0", "m/s\xc2\xb2")}),
      byte("1", {entry("UInt8", "v-RMS", "0", "mm/s")}),
      byte("2", {entry("UInt8", "a-Peak", "0", "-")}),
      byte("3", {entry("Int8", "Scale", "0", "")}),
      byte("4", {entry("Float 32", "Contact Temperature", "0", "\xc2\xb0" "C")}),
      byte("5", {entry("", "")}),
      byte("6", {entry("", "")}),
      byte("7", {entry("", "")}),
      byte("8-9", {entry("UInt16", "Speed", "16", "rpm")}),
      byte("28", {entry("boolean", "Main-Alarm", "1")}),
      byte("29", {entry("", "")}),
      byte("30", {entry("boolean", "Pre-Alarm", "6")}),
      byte("31", {entry("", "")}),
  };
  const CustomProfile profile = ConvertionServiceImpl().GetCustomProfile("pump7", "v2", body);
  // The items the engine delivers, and what each field means in them.
  const std::vector<TestSlot> slots = {
      {"Slot 8",
       "scaler",
       {{"a-RMS", Meaning::ScaledByte, 0, 0, "m/s\xc2\xb2"},
        {"v-RMS", Meaning::ScaledByte, 1, 0, "mm/s"},
        {"a-Peak", Meaning::ScaledByte, 2, 0, "-"},
        {"Scale", Meaning::Exponent, 3, 0, ""}}},
      {"Slot 6", "rpm", {{"Speed", Meaning::Word16, 0, 16, "rpm"}}},
      {"Slot 7", "float", {{"Contact Temperature", Meaning::Float, 0, 0, "\xc2\xb0" "C"}}},
      {"Slot 1", "flag", {{"Main-Alarm", Meaning::FlagBit, 0, 1, ""}, {"Pre-Alarm", Meaning::FlagBit, 2, 6, ""}}},
  };
  runAndCheck(profile, slots, edgeRounds(slots.size()));
}

}  // namespace
}  // namespace trelvo::services
