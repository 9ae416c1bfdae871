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

#include "services/convertion_service.hpp"
#include "services/layout_check.hpp"
#include "support/layout_maker.hpp"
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
  const ConversionTrace trace =
      ConvertionServiceImpl().Convert(utils::Context::background(), "pump7", version, entries, NumberLog::silent).trace;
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
    test::layout::LayoutMaker maker(start == "v2" ? 7 : 11);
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
