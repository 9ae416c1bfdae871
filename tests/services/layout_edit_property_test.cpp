// The edit places a value where it says. For random layouts of both versions, sound ones and
// wild ones, and random values of every data type clicked on free bits, taken bits, slot
// starts and middles, every placed value
// - has the bits the check gives for its entry,
// - has exactly the bits whose single flip changes what the script delivers under its name,
//   run in the script engine on three samples of process data,
// - leaves every entry of the sent layout as it was,
// - leaves every value the sent layout delivered (without an error of its own) on its bits;
// every refusal says why.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "services/convertion_service.hpp"
#include "services/layout_edit.hpp"
#include "services/process_data.hpp"
#include "services/script_engine.hpp"
#include "support/layout_maker.hpp"
#include "support/layout_reference.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

namespace layout = test::layout;
using models::dto::ComplexByteEntry;
using Bit = std::array<std::int64_t, 2>;

constexpr int kEditsPerVersion = 1000;
constexpr std::array<std::string_view, 5> kTypes = {"boolean", "UInt8", "Int8", "UInt16", "Float 32"};

std::optional<std::uint64_t> exact(const TransformOutput& out, const std::string& name) {
  const auto it = out.results.find(name);
  if (it == out.results.end()) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) return std::bit_cast<std::uint64_t>(v);
        else return static_cast<std::uint64_t>(v);
      },
      it->second);
}

// As in the values property: bytes that make every flip visible in every value.
layout::ProcessData sample(std::mt19937& rng, bool tame) {
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> safe(1, 0x7E);
  layout::ProcessData data{};
  for (auto& b : data) b = static_cast<std::uint8_t>(tame ? safe(rng) : any(rng));
  return data;
}

// Blocks that see each other's results or names: what a name delivers then depends on the
// engine's order of the items.
bool blocksInterfere(const models::LayoutReport& report) {
  const bool reported = std::ranges::any_of(report.findings, [](const models::Finding& f) {
    return f.code == "duplicate-slot-key" || f.code == "duplicate-title" || f.code == "title-is-item-key";
  });
  std::set<std::string_view> names;
  for (const models::ReadValue& value : report.values) {
    if (value.delivered && !names.insert(value.name).second) return true;
  }
  return reported;
}

// A click: a random byte and bit, or one of a value's own bits, or a slot's first byte.
models::ValueToAdd click(std::mt19937& rng, std::string_view version, const models::LayoutReport& before, int n) {
  const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng); };
  models::ValueToAdd add;
  add.dataType = std::string(kTypes[pick(kTypes.size())]);
  add.titleKey = fmt::format("added {}", n);
  add.unit = pick(2) == 0 ? "" : "g";
  const std::int64_t size = std::max<std::int64_t>(processDataSize(version), 20);
  add.byte = static_cast<std::int64_t>(pick(static_cast<std::size_t>(size)));
  add.bit = static_cast<std::int64_t>(pick(8));
  switch (pick(5)) {
    case 4: {
      // A status bit of "v1", a flag of "v2".
      add.dataType = "boolean";
      if (version == "v1") {
        const auto& row = statusBitKeys[pick(statusBitKeys.size())];
        add.byte = row.Byte;
        add.bit = row.Bit;
      }
      break;
    }
    case 0:
      if (!before.values.empty()) {
        const auto& value = before.values[pick(before.values.size())];
        if (!value.bits.empty()) {
          const Bit taken = value.bits[pick(value.bits.size())];
          add.byte = taken[0];
          add.bit = taken[1];
        }
      }
      break;
    case 1: add.byte -= add.byte % 4; break;
    default: break;
  }
  if (add.dataType != "boolean") add.bit = 0;
  if (pick(50) == 0) add.titleKey.clear();
  if (pick(50) == 0 && !before.values.empty()) add.titleKey = before.values.front().name;
  return add;
}

// The sent layout is the answer's with one entry added: appended to one byte entry, or alone
// in a byte entry of its own. Returns the index of a byte entry inserted, if one was.
std::optional<std::size_t> expectOnlyAdded(const std::vector<ComplexByteEntry>& sent,
                                           const std::vector<ComplexByteEntry>& now, const std::string& path) {
  if (now.size() == sent.size() + 1) {
    std::size_t at = 0;
    while (at < sent.size() && sent[at] == now[at]) ++at;
    std::vector<ComplexByteEntry> without = now;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(without, sent);
    EXPECT_EQ(path, fmt::format("/{}/entries/0", at));
    EXPECT_EQ(now[at].Entries->size(), 1u);
    return at;
  }
  EXPECT_EQ(now.size(), sent.size());
  int changed = 0;
  for (std::size_t i = 0; i < sent.size() && i < now.size(); ++i) {
    if (sent[i] == now[i]) continue;
    ++changed;
    EXPECT_EQ(now[i].ByteNumber, sent[i].ByteNumber);
    const bool extended = sent[i].Entries && now[i].Entries && now[i].Entries->size() == sent[i].Entries->size() + 1;
    EXPECT_TRUE(extended) << i;
    if (!extended) continue;
    EXPECT_TRUE(std::equal(sent[i].Entries->begin(), sent[i].Entries->end(), now[i].Entries->begin()));
    EXPECT_EQ(path, fmt::format("/{}/entries/{}", i, sent[i].Entries->size()));
  }
  EXPECT_EQ(changed, 1);
  return std::nullopt;
}

std::string shifted(const std::string& path, std::optional<std::size_t> inserted) {
  if (!inserted) return path;
  const std::size_t end = path.find('/', 1);
  const std::size_t index = std::stoul(path.substr(1, end - 1));
  return index < *inserted ? path : fmt::format("/{}{}", index + 1, path.substr(end));
}

bool hasError(const models::LayoutReport& report, const std::string& path) {
  return std::ranges::any_of(report.findings, [&](const models::Finding& f) {
    return f.severity == "error" && (f.path == path || f.path.starts_with(path + "/"));
  });
}

struct Tally {
  int edits = 0;
  int placed = 0;
  int refused = 0;
  int runInEngine = 0;
};

void checkOne(const std::vector<ComplexByteEntry>& sent, const std::string& version, const models::ValueToAdd& add,
              const models::LayoutReport& before, std::mt19937& rng, Tally& tally) {
  ++tally.edits;
  const models::EditAnswer answer = EditLayout("pump7", version, {sent, add, ""});
  SCOPED_TRACE(fmt::format("version \"{}\", add {} on byte {} bit {} \"{}\"\nsent {}\nanswer {}", version, add.dataType,
                           add.byte, add.bit, add.titleKey, models::dto::write_layout_report(before),
                           models::dto::write_edit_answer(answer)));
  if (answer.refused) {
    ++tally.refused;
    EXPECT_FALSE(answer.findings.empty());
    for (const models::Finding& f : answer.findings) EXPECT_FALSE(f.message.empty()) << f.code;
    return;
  }
  ++tally.placed;
  ASSERT_TRUE(answer.path && answer.layout);
  const auto inserted = expectOnlyAdded(sent, *answer.layout, *answer.path);

  const models::LayoutReport after = RenderAndCheck("pump7", version, answer.layout);
  EXPECT_EQ(after.findings, answer.findings);
  const auto value = std::ranges::find(after.values, *answer.path, &models::ReadValue::path);
  ASSERT_NE(value, after.values.end());
  EXPECT_EQ(value->bits, answer.bits);
  EXPECT_FALSE(answer.bits.empty());

  for (const models::ReadValue& old : before.values) {
    if (!old.delivered || hasError(before, old.path)) continue;
    const auto now = std::ranges::find(after.values, shifted(old.path, inserted), &models::ReadValue::path);
    ASSERT_NE(now, after.values.end()) << old.path;
    EXPECT_TRUE(now->delivered) << old.path;
    EXPECT_EQ(now->bits, old.bits) << old.path;
  }

  // A scale is no value of its own; the values it scales carry its bits.
  if (!value->delivered || !after.script || blocksInterfere(after)) return;
  auto script = Script::load("pump7", "pump7App", *after.script, Limits{});
  ASSERT_TRUE(script.has_value()) << script.error().message();
  std::set<Bit> seen;
  const std::int64_t size = processDataSize(version);
  for (int s = 0; s < 3; ++s) {
    const layout::ProcessData data = sample(rng, s == 0);
    const auto base = (*script)->transform(layout::items_for(version, data, after.slots));
    if (!base) return;
    for (std::int64_t byte = 0; byte < size; ++byte) {
      for (std::int64_t bit = 0; bit < 8; ++bit) {
        layout::ProcessData flipped = data;
        flipped[static_cast<std::size_t>(byte)] ^= static_cast<std::uint8_t>(1U << bit);
        const auto out = (*script)->transform(layout::items_for(version, flipped, after.slots));
        if (!out) return;
        if (exact(*base, value->name) != exact(*out, value->name)) seen.insert({byte, bit});
      }
    }
  }
  EXPECT_EQ(std::set<Bit>(answer.bits.begin(), answer.bits.end()), seen);
  ++tally.runInEngine;
}

TEST(LayoutEditProperty, PlacedValuesAreReadFromTheirBitsAndNothingElseMoves) {
  utils::log::set_min_level(6);
  std::mt19937 rng(20270611);
  for (const std::string_view start : {"v2", "v1"}) {
    layout::LayoutMaker maker(start == "v2" ? 31 : 37);
    Tally tally;
    for (int n = 0; n < kEditsPerVersion && !testing::Test::HasFailure(); ++n) {
      std::string version(start);
      // Layouts as they grow: a sound one with slots left out, or empty; wild ones too.
      std::vector<ComplexByteEntry> body = n % 5 == 0 ? std::vector<ComplexByteEntry>{} : maker.sound(version);
      if (n % 3 == 0) {
        maker.mutate(body, version);
        maker.respell(body);
      }
      const models::LayoutReport before = RenderAndCheck("pump7", version, body);
      checkOne(body, version, click(rng, version, before, n), before, rng, tally);
    }
    std::cout << fmt::format("{}: {} edits, {} placed ({} run in the engine), {} refused\n", start, tally.edits,
                             tally.placed, tally.runInEngine, tally.refused);
    // Both outcomes must be common, or the property would hold vacuously.
    EXPECT_GT(tally.placed, kEditsPerVersion / 5) << start;
    EXPECT_GT(tally.runInEngine, kEditsPerVersion / 10) << start;
    EXPECT_GT(tally.refused, kEditsPerVersion / 10) << start;
  }
  utils::log::set_min_level(1);
}

}  // namespace
}  // namespace trelvo::services
