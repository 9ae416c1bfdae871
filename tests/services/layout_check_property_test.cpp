// The layout check means what it says. For random layouts, most of them sound and the rest
// with a few of the mistakes integrators make, the script a save would install runs in Lua 5.4
// on random process data, as the tolq service runs it:
// - when the check reports no error, every entry with a title comes out under its title with
//   exactly the value that its type, byte and bit describe (support/layout_reference.hpp);
// - when the script does not render, or raises for some raw values, the check reports an error.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "services/layout_check.hpp"
#include "support/layout_reference.hpp"
#include "support/lua_runner.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

namespace layout = test::layout;
using models::dto::ByteEntries;
using models::dto::ComplexByteEntry;
using models::dto::Entry;

constexpr int kLayoutsPerVersion = 2000;
constexpr int kSamplesPerLayout = 6;

class LayoutMaker {
 public:
  explicit LayoutMaker(std::uint32_t seed) : rng_(seed) {}

  std::vector<ComplexByteEntry> sound(std::string_view version) {
    std::vector<std::vector<ComplexByteEntry>> pieces;
    const int slots = version == "v2" ? 8 : 4;
    for (int slot = 0; slot < slots; ++slot) {
      if (chance(0.35)) continue;
      pieces.push_back(version == "v2" ? v2_slot(slot * 4) : v1_slot(slot * 4));
    }
    if (version == "v1") add_status_bits(pieces);
    std::shuffle(pieces.begin(), pieces.end(), rng_);
    std::vector<ComplexByteEntry> body;
    for (auto& piece : pieces) std::move(piece.begin(), piece.end(), std::back_inserter(body));
    // Ranges and byte entries without entries may stand anywhere, also inside a group.
    if (chance(0.3)) body.insert(body.begin() + pick(body.size() + 1), ComplexByteEntry{"5", std::nullopt});
    return body;
  }

  void mutate(std::vector<ComplexByteEntry>& body, std::string& version) {
    const int count = chance(0.5) ? 0 : 1 + static_cast<int>(pick(2));
    for (int i = 0; i < count && !body.empty(); ++i) mutate_once(body, version);
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T, std::size_t N>
  const T& one_of(const std::array<T, N>& options) {
    return options[pick(N)];
  }

  Entry value(std::string type, std::int64_t byte, std::string bit) {
    static constexpr std::array<std::string_view, 4> kUnits = {"", "-", "g", "mm/s"};
    Entry e;
    e.DataType = std::move(type);
    e.ByteNumber = byte;
    e.BitNumber = std::move(bit);
    e.TitleKey = fmt::format("value {}", ++titles_);
    e.Unit = std::string(one_of(kUnits));
    return e;
  }

  // Bits 0 to 7 in a random order, the first `n` of them.
  std::vector<int> bits(std::size_t n) {
    std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(all.begin(), all.end(), rng_);
    all.resize(n);
    return all;
  }

  std::vector<ComplexByteEntry> v2_slot(std::int64_t first) {
    switch (pick(5)) {
      case 0: return {{fmt::format("{}-{}", first, first + 3), std::vector{value("Float 32", chance(0.5) ? 0 : first, "0")}}};
      case 1: return {{fmt::format("{}-{}", first, first + 1), std::vector{value("UInt16", first, "16")}}};
      case 2: return scaler_bytes(first);
      case 3: return flag_bytes(first);
      default: return {flag_range(first)};
    }
  }

  std::vector<ComplexByteEntry> scaler_bytes(std::int64_t first) {
    std::vector<ComplexByteEntry> group;
    for (std::int64_t byte = first; byte < first + 4; ++byte) {
      std::vector<Entry> entries;
      if (byte < first + 3) {
        entries.push_back(value("UInt8", byte, chance(0.5) ? "0" : ""));
      } else {
        entries.push_back(value("Int8", byte, "0"));
      }
      if (chance(0.15)) entries.push_back(value("", byte, "3"));  // not selected
      group.push_back({std::to_string(byte), std::move(entries)});
    }
    return group;
  }

  std::vector<ComplexByteEntry> flag_bytes(std::int64_t first) {
    std::vector<ComplexByteEntry> group;
    for (std::int64_t byte = first; byte < first + 4; ++byte) {
      std::vector<Entry> entries;
      // Two booleans in the first byte make the slot a set of flags whatever the others hold.
      for (const int bit : bits(byte == first ? 2 : pick(3))) entries.push_back(value("boolean", byte, std::to_string(bit)));
      if (entries.empty() || chance(0.2)) entries.push_back(value("", byte, ""));
      group.push_back({std::to_string(byte), std::move(entries)});
    }
    return group;
  }

  ComplexByteEntry flag_range(std::int64_t first) {
    std::vector<Entry> entries;
    for (std::int64_t relative = 0; relative < 4; ++relative) {
      for (const int bit : bits(relative == 0 ? 2 : pick(3))) entries.push_back(value("boolean", relative, std::to_string(bit)));
    }
    return {fmt::format("{}-{}", first, first + 3), std::move(entries)};
  }

  std::vector<ComplexByteEntry> v1_slot(std::int64_t first) {
    if (chance(0.5)) return {{fmt::format("{}-{}", first, first + 1), std::vector{value("UInt16", first, "16")}}};
    std::vector<Entry> entries;
    for (std::int64_t relative = 0; relative < 3; ++relative) {
      if (chance(0.7)) entries.push_back(value("UInt8", relative, "0"));
    }
    if (entries.empty()) entries.push_back(value("UInt8", 0, "0"));
    entries.push_back(value("Int8", 3, "0"));
    return {{fmt::format("{}-{}", first, first + 3), std::move(entries)}};
  }

  void add_status_bits(std::vector<std::vector<ComplexByteEntry>>& pieces) {
    for (std::int64_t byte = 16; byte <= 19; ++byte) {
      std::vector<Entry> entries;
      for (const auto& row : statusBitKeys) {
        if (row.Byte == byte && chance(0.3)) entries.push_back(value("boolean", byte, std::to_string(row.Bit)));
      }
      if (!entries.empty()) pieces.push_back({{std::to_string(byte), std::move(entries)}});
    }
  }

  Entry* any_entry(std::vector<ComplexByteEntry>& body) {
    std::vector<Entry*> all;
    for (auto& byteEntry : body) {
      if (!byteEntry.Entries) continue;
      for (auto& e : *byteEntry.Entries) all.push_back(&e);
    }
    return all.empty() ? nullptr : all[pick(all.size())];
  }

  void mutate_once(std::vector<ComplexByteEntry>& body, std::string& version) {
    static constexpr std::array<std::string_view, 11> kTypes = {
        "Float 64", "float32", "bool", "uint8", "Int16", "", "UInt8", "boolean", "Float 32", "UInt16", "Int8"};
    static constexpr std::array<std::string_view, 9> kBits = {"9", "-1", "abc", "3", "8", "16", "0", "", "7"};
    static constexpr std::array<std::string_view, 12> kBytes = {"200", "x-y", "1-2-3", "3-0", "2-5",  "0-1",
                                                                "28-31", "-5", "16", "7", "12-15", "4"};
    static constexpr std::array<std::string_view, 5> kVersions = {"v1", "v2", "v3", "V2", ""};
    static constexpr std::array<std::string_view, 4> kKeys = {"Slot 7", "Slot1", "Slot 8",
                                                              "Status Bits Main-Alarm a-RMS Magnitude Status"};
    ComplexByteEntry& byteEntry = body[pick(body.size())];
    Entry* e = any_entry(body);
    switch (pick(13)) {
      case 0: if (e) e->DataType = std::string(one_of(kTypes)); break;
      case 1: if (e) e->BitNumber = std::string(one_of(kBits)); break;
      case 2: byteEntry.ByteNumber = std::string(one_of(kBytes)); break;
      case 3: if (e) e->ByteNumber = static_cast<std::int64_t>(pick(40)); break;
      case 4: if (Entry* other = any_entry(body); e && other) e->TitleKey = other->TitleKey; break;
      case 5: if (byteEntry.Entries && !byteEntry.Entries->empty()) byteEntry.Entries->push_back(byteEntry.Entries->front()); break;
      case 6: body.erase(body.begin() + static_cast<std::ptrdiff_t>(pick(body.size()))); break;
      case 7: body.push_back({std::to_string(pick(32)), std::vector{value("UInt8", 0, "0")}}); break;
      case 8: std::swap(body[pick(body.size())], body[pick(body.size())]); break;
      case 9: version = std::string(one_of(kVersions)); break;
      case 10: if (e) e->TitleKey = std::string(one_of(kKeys)); break;
      case 11: if (byteEntry.Entries) for (Entry& x : *byteEntry.Entries) x.DataType.clear(); break;
      default: if (e) e->TitleKey.clear(); break;
    }
  }

  std::mt19937 rng_;
  int titles_ = 0;
};

std::string show(const std::vector<ComplexByteEntry>& body, std::string_view version,
                 const models::LayoutReport& report) {
  std::string text = fmt::format("version \"{}\"\n", version);
  for (std::size_t i = 0; i < body.size(); ++i) {
    text += fmt::format("/{} \"{}\"\n", i, body[i].ByteNumber);
    if (!body[i].Entries) continue;
    for (const Entry& e : *body[i].Entries) {
      text += fmt::format("    byte {} bit \"{}\" type \"{}\" title \"{}\"\n", e.ByteNumber, e.BitNumber, e.DataType,
                          e.TitleKey);
    }
  }
  for (const auto& f : report.findings) text += fmt::format("  {} {} {}: {}\n", f.severity, f.code, f.path, f.message);
  return text + report.script.value_or("(no script)");
}

std::string shown(const layout::Value& v) {
  return std::visit([](const auto& x) { return fmt::format("{}", x); }, v);
}

std::optional<layout::Value> as_value(const test::LuaValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

struct Tally {
  int layouts = 0;
  int withoutError = 0;
  int valuesChecked = 0;
};

// One layout: its report, its script run on random process data, and the property.
void check_one(const std::vector<ComplexByteEntry>& body, const std::string& version, std::mt19937& rng, Tally& tally) {
  const ByteEntries entries = body;
  const models::LayoutReport report = RenderAndCheck("pump7", version, entries);
  const bool error = std::ranges::any_of(report.findings, [](const auto& f) { return f.severity == "error"; });
  ++tally.layouts;
  tally.withoutError += error ? 0 : 1;
  SCOPED_TRACE(show(body, version, report));
  // The check reads the grouping the save's conversion made, slot for slot.
  const ConversionTrace trace = traceConversion(entries, version);
  ASSERT_EQ(trace.slots.size(), report.slots.size());
  for (std::size_t s = 0; s < trace.slots.size(); ++s) {
    const auto& slot = report.slots[s];
    ASSERT_EQ(trace.slots[s].Key, slot.Key);
    ASSERT_EQ(trace.slots[s].Type, slot.Type);
    ASSERT_EQ(trace.slots[s].count, slot.PDObjects.size());
    for (std::size_t k = 0; k < slot.PDObjects.size(); ++k) {
      const TracedEntry& placed = trace.entries_of(trace.slots[s])[k];
      const Entry& e = (*body[placed.origin.byteEntry].Entries)[placed.origin.entry];
      ASSERT_EQ(e.TitleKey, slot.PDObjects[k].Name);
      ASSERT_EQ(placed.byte, slot.PDObjects[k].Byte);
    }
  }
  if (!report.script) {
    EXPECT_TRUE(error) << "the script does not render, and the check reports no error";
    return;
  }
  test::LuaScript lua;
  const auto loaded = lua.load(*report.script);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  std::uniform_int_distribution<int> byte(0, 255);
  for (int sample = 0; sample < kSamplesPerLayout; ++sample) {
    layout::ProcessData data{};
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    const auto out = lua.transform(layout::items_for(version, data, report.slots));
    if (!out) {
      EXPECT_TRUE(error) << "the script raises, and the check reports no error: " << out.error().message();
      return;
    }
    if (error) continue;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (!body[i].Entries) continue;
      for (std::size_t j = 0; j < body[i].Entries->size(); ++j) {
        const Entry& e = (*body[i].Entries)[j];
        if (e.TitleKey.empty()) continue;
        const layout::Meaning meaning = layout::meaning(version, body[i], e, data);
        ASSERT_TRUE(meaning.wellFormed) << fmt::format("/{}/entries/{} breaks the layout rules, and the check reports no error", i, j);
        if (!meaning.value) continue;
        const auto delivered = out->results.find(e.TitleKey);
        ASSERT_NE(delivered, out->results.end()) << fmt::format("/{}/entries/{} (\"{}\") is not delivered", i, j, e.TitleKey);
        const auto got = as_value(delivered->second);
        ASSERT_TRUE(got && layout::same_value(*got, *meaning.value))
            << fmt::format("/{}/entries/{} (\"{}\") is {} instead of {}", i, j, e.TitleKey,
                           got ? shown(*got) : std::string("a text"), shown(*meaning.value));
        ++tally.valuesChecked;
      }
    }
  }
}

TEST(LayoutCheckProperty, NoErrorMeansEveryTitledEntryIsDeliveredAsDescribed) {
  utils::log::set_min_level(6);  // the conversion's lines about unreadable numbers
  std::mt19937 rng(20261216);
  for (const std::string_view start : {"v2", "v1"}) {
    LayoutMaker maker(start == "v2" ? 7 : 11);
    Tally tally;
    for (int n = 0; n < kLayoutsPerVersion && !testing::Test::HasFatalFailure(); ++n) {
      std::string version(start);
      auto body = maker.sound(version);
      maker.mutate(body, version);
      check_one(body, version, rng, tally);
    }
    std::cout << fmt::format("{}: {} layouts, {} without an error, {} values compared\n", start, tally.layouts,
                             tally.withoutError, tally.valuesChecked);
    // Without enough sound layouts the first half of the property would hold vacuously.
    EXPECT_GT(tally.withoutError, kLayoutsPerVersion / 4) << start;
    EXPECT_LT(tally.withoutError, tally.layouts) << start;
  }
  utils::log::set_min_level(1);
}

}  // namespace
}  // namespace trelvo::services
