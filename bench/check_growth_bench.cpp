// How the cost of a layout check and of a save's CPU work grows with the layout: the time per
// entry at 1k, 10k and 100k entries should stay about the same. The layout repeats a block of
// sound slots and slots with mistakes, so most entries give findings: shared titles, repeated
// slot keys, unknown types, bits outside their byte, overlapping flags and misplaced bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/layout_check.hpp"
#include "services/lua_script_generator_service.hpp"
#include "utils/log.hpp"

namespace {

using trelvo::models::dto::read_byte_entries;

std::string entry_json(int byte, int bit, std::string_view type, std::string_view title) {
  return fmt::format(
      R"({{"byteNumber":{},"bitNumber":"{}","dataType":"{}","titleKey":"{}","functionTypeKey":"{} function",)"
      R"("functionName":"fn","unit":"mm/s"}})",
      byte, bit, type, title, title);
}

// One block of byte entries, `k` making its titles its own where they are meant to differ.
// Returns the number of entries it holds through `entries`.
std::string block(int k, int& entries) {
  std::string out;
  const auto byteEntry = [&](std::string_view byteNumber, const std::string& list, int count) {
    if (!out.empty()) out += ',';
    out += fmt::format(R"({{"byteNumber":"{}","entries":[{}]}})", byteNumber, list);
    entries += count;
  };
  // Sound: a float, a scaled group and a group of flags; every block repeats their slot keys.
  byteEntry("0-3", entry_json(0, 0, "Float 32", fmt::format("velocity {}", k)), 1);
  for (int byte = 8; byte < 12; ++byte) {
    byteEntry(std::to_string(byte),
              entry_json(byte, 0, byte == 11 ? "Int8" : "UInt8", fmt::format("value {}.{}", k, byte)), 1);
  }
  for (int byte = 12; byte < 16; ++byte) {
    std::string flags;
    for (int bit = 0; bit < 8; bit += 2) {
      if (!flags.empty()) flags += ',';
      flags += entry_json(byte, bit, "boolean", fmt::format("flag {}.{}.{}", k, byte, bit));
    }
    byteEntry(std::to_string(byte), flags, 4);
  }
  // Mistakes: a title every block shares, an unknown type, a bit outside its byte, two flags
  // on one bit, a group out of order and a 16-bit value outside its range.
  byteEntry("4-7", entry_json(4, 0, "Float 32", "acceleration"), 1);
  byteEntry("28-31", entry_json(28, 0, "Float 64", fmt::format("temperature {}", k)), 1);
  std::string flags;
  for (int bit = 0; bit < 8; ++bit) {
    if (!flags.empty()) flags += ',';
    flags += entry_json(20, bit == 7 ? 9 : bit % 6, "boolean", fmt::format("state {}.{}", k, bit));
  }
  byteEntry("20-23", flags, 8);
  for (const int byte : {17, 16, 18, 19}) {
    byteEntry(std::to_string(byte), entry_json(byte, 0, "UInt8", fmt::format("level {}.{}", k, byte)), 1);
  }
  byteEntry("24-25", entry_json(24, 0, "UInt16", fmt::format("speed {}", k)), 1);
  return out;
}

// A "v2" layout of at least `wanted` entries, as the JSON a client sends.
std::string layout(std::int64_t wanted) {
  std::string body = "[";
  int entries = 0;
  for (int k = 0; entries < wanted; ++k) {
    if (k > 0) body += ',';
    body += block(k, entries);
  }
  return body + "]";
}

void set_per_entry(benchmark::State& state, std::size_t entries, std::size_t findings) {
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["findings"] = static_cast<double>(findings);
  // Time per entry: entries per second, inverted.
  state.counters["per_entry"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

std::size_t count_entries(const trelvo::models::dto::ByteEntries& layout) {
  std::size_t count = 0;
  for (const auto& byteEntry : *layout) count += byteEntry.Entries ? byteEntry.Entries->size() : 0;
  return count;
}

// What the check route does once the body is decoded: the conversion, the script, the
// findings and the JSON answer.
void CheckRoute(benchmark::State& state) {
  trelvo::utils::log::set_min_level(6);
  const auto entries = read_byte_entries(layout(state.range(0)));
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto report = trelvo::services::RenderAndCheck("pump7", "v2", *entries);
    findings = report.findings.size();
    benchmark::DoNotOptimize(trelvo::models::dto::write_layout_report(report));
  }
  set_per_entry(state, count_entries(*entries), findings);
}

// The CPU work of a save: the conversion, the findings it reports and the script it renders.
void SaveWork(benchmark::State& state) {
  trelvo::utils::log::set_min_level(6);
  const auto entries = read_byte_entries(layout(state.range(0)));
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  const trelvo::services::ConvertionServiceImpl conversion;
  const trelvo::services::LuaScriptGeneratorImpl generator;
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto profile = conversion.GetCustomProfile("pump7", "v2", *entries);
    findings = trelvo::services::CheckLayout("v2", *entries).size();
    benchmark::DoNotOptimize(generator.CreateTransformScript(profile));
  }
  set_per_entry(state, count_entries(*entries), findings);
}

BENCHMARK(CheckRoute)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveWork)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
