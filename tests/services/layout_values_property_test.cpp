// The check's "values" say what the script really reads. For random layouts, sound ones of
// every slot kind and wild ones (mistakes, byte numbers spelled "08", "+8", "4-7-9"), the
// script a save would install runs in the script engine on three process data, once as
// they are and once with each single bit of the device's process data flipped:
// - every delivered value's `bits` are exactly the bits whose flip changes that value;
// - the preview's values are what the script returns on the items of the bytes, run in a
//   plain Lua state on items made by the reference item model (support/layout_reference.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "services/preview.hpp"
#include "services/process_data.hpp"
#include "services/script_engine.hpp"
#include "support/layout_maker.hpp"
#include "support/layout_reference.hpp"
#include "support/lua_runner.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

namespace layout = test::layout;
using models::dto::ComplexByteEntry;
using Bit = std::array<std::int64_t, 2>;

constexpr int kLayoutsPerVersion = 1000;

// A result as the script returned it, bit for bit: NaN payloads and the sign of zero count,
// so a flip that changes a float's bits is seen even where the floats compare equal (or
// compare unequal, as NaN does with itself, though nothing changed).
struct Exact {
  std::size_t kind = 0;
  std::uint64_t bits = 0;
  bool operator==(const Exact&) const = default;
};

std::optional<Exact> exact(const TransformOutput& out, const std::string& name) {
  const auto it = out.results.find(name);
  if (it == out.results.end()) return std::nullopt;
  return std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) return Exact{it->second.index(), std::bit_cast<std::uint64_t>(v)};
        else return Exact{it->second.index(), static_cast<std::uint64_t>(v)};
      },
      it->second);
}

std::optional<Exact> exact(const test::LuaValue& v) {
  const std::size_t kind = v.index();
  if (const bool* b = std::get_if<bool>(&v)) return Exact{kind, *b ? 1u : 0u};
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return Exact{kind, static_cast<std::uint64_t>(*i)};
  if (const double* d = std::get_if<double>(&v)) return Exact{kind, std::bit_cast<std::uint64_t>(*d)};
  return std::nullopt;
}

// Process data whose every single-bit flip changes every value that depends on that bit:
// no byte is 0 (a scaled value of 0 stays 0 whatever its scale) and none has its top bit
// set (so no float is a NaN, whose flipped quiet bit the conversion to a Lua number can
// hide). The other samples are any bytes.
layout::ProcessData sample(std::mt19937& rng, bool tame) {
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> safe(1, 0x7E);
  layout::ProcessData data{};
  for (auto& b : data) b = static_cast<std::uint8_t>(tame ? safe(rng) : any(rng));
  return data;
}

// Whether one block sees what another made of the item or of `k`, or two blocks deliver
// under one name (an empty title too), so that what arrives under a name depends on more than
// one statement reads, in an order the engine's table decides. The check reports each as an
// error, except two empty titles (each a warning).
bool blocks_interfere(const models::LayoutReport& report) {
  const bool reported = std::ranges::any_of(report.findings, [](const models::Finding& f) {
    return f.code == "duplicate-slot-key" || f.code == "duplicate-title" || f.code == "title-is-item-key";
  });
  std::set<std::string_view> names;
  for (const models::ReadValue& value : report.values) {
    if (value.delivered && !names.insert(value.name).second) return true;
  }
  return reported;
}

struct Tally {
  int layouts = 0;
  int skipped = 0;  // interfering blocks, no script, or a script that raises
  int valuesChecked = 0;
  int previewsCompared = 0;
};

void check_one(const std::vector<ComplexByteEntry>& body, const std::string& version, std::mt19937& rng,
               Tally& tally) {
  ++tally.layouts;
  const models::dto::ByteEntries entries = body;
  const models::LayoutReport report = RenderAndCheck("pump7", version, entries);
  const std::int64_t size = processDataSize(version);
  if (!report.script || size == 0 || blocks_interfere(report)) {
    ++tally.skipped;
    return;
  }
  SCOPED_TRACE(fmt::format("version \"{}\"\n{}\n{}", version, models::dto::write_layout_report(report), *report.script));
  auto script = Script::load("pump7", "pump7App", *report.script, Limits{});
  ASSERT_TRUE(script.has_value()) << script.error().message();

  std::vector<const models::ReadValue*> delivered;
  for (const models::ReadValue& value : report.values) {
    if (value.delivered) delivered.push_back(&value);
  }
  // Per delivered value: the bits whose flip changed it in some sample.
  std::vector<std::set<Bit>> seen(delivered.size());
  for (int s = 0; s < 3; ++s) {
    const layout::ProcessData data = sample(rng, s == 0);
    const auto base = (*script)->transform(layout::items_for(version, data, report.slots));
    if (!base) {
      ++tally.skipped;
      return;
    }
    for (std::int64_t byte = 0; byte < size; ++byte) {
      for (std::int64_t bit = 0; bit < 8; ++bit) {
        layout::ProcessData flipped = data;
        flipped[static_cast<std::size_t>(byte)] ^= static_cast<std::uint8_t>(1U << bit);
        const auto out = (*script)->transform(layout::items_for(version, flipped, report.slots));
        if (!out) {
          ++tally.skipped;
          return;
        }
        for (std::size_t v = 0; v < delivered.size(); ++v) {
          if (exact(*base, delivered[v]->name) != exact(*out, delivered[v]->name)) seen[v].insert({byte, bit});
        }
      }
    }

    // The preview of these bytes against a plain Lua state on the reference items.
    const std::vector<std::uint8_t> bytes(data.begin(), data.begin() + size);
    const auto preview = PreviewLayout("pump7", version, entries, bytes);
    ASSERT_TRUE(preview.has_value()) << preview.error().message();
    test::LuaScript lua;
    ASSERT_TRUE(lua.load(*report.script).has_value());
    const auto plain = lua.transform(layout::items_for(version, data, report.slots));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    ASSERT_EQ(preview->values.size(), plain->results.size());
    for (const auto& [name, value] : preview->values) {
      const auto other = plain->results.find(name);
      ASSERT_NE(other, plain->results.end()) << name;
      const test::LuaValue previewed = std::visit([](const auto& x) { return test::LuaValue(x); }, value);
      EXPECT_EQ(exact(previewed), exact(other->second)) << name;
    }
    ++tally.previewsCompared;
  }
  for (std::size_t v = 0; v < delivered.size(); ++v) {
    const std::set<Bit> claimed(delivered[v]->bits.begin(), delivered[v]->bits.end());
    ASSERT_EQ(claimed.size(), delivered[v]->bits.size()) << delivered[v]->path << ": a bit listed twice";
    EXPECT_EQ(claimed, seen[v]) << delivered[v]->path << " (\"" << delivered[v]->name << "\")";
    ++tally.valuesChecked;
  }
}

TEST(LayoutValuesProperty, DeliveredBitsAreExactlyTheBitsTheValueDependsOnAndThePreviewRunsTheScript) {
  utils::log::set_min_level(6);  // the conversion's lines about unreadable numbers
  std::mt19937 rng(20270105);
  for (const std::string_view start : {"v2", "v1"}) {
    layout::LayoutMaker maker(start == "v2" ? 17 : 23);
    Tally tally;
    for (int n = 0; n < kLayoutsPerVersion && !testing::Test::HasFailure(); ++n) {
      std::string version(start);
      auto body = maker.sound(version);
      maker.mutate(body, version);
      maker.respell(body);
      check_one(body, version, rng, tally);
    }
    std::cout << fmt::format("{}: {} layouts, {} skipped, {} values and {} previews compared\n", start, tally.layouts,
                             tally.skipped, tally.valuesChecked, tally.previewsCompared);
    // Most layouts must reach the comparison, or the property would hold vacuously.
    EXPECT_GT(tally.layouts - tally.skipped, kLayoutsPerVersion / 2) << start;
  }
  utils::log::set_min_level(1);
}

}  // namespace
}  // namespace trelvo::services
