// The layout check against the conversion it reads, on a full 32-byte "v2" layout: once sound
// (no findings, the common case) and once with a mistake in every slot; and how the check and
// a save's CPU work grow with the layout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/layout_check.hpp"
#include "services/lua_script_generator_service.hpp"
#include "services/vyn_service.hpp"
#include "utils/log.hpp"

namespace {

using trelvo::models::dto::read_byte_entries;

std::string entry_json(int byte, int bit, std::string_view type, std::string_view title) {
  return fmt::format(
      R"({{"byteNumber":{},"bitNumber":"{}","dataType":"{}","titleKey":"{}","functionTypeKey":"{} function",)"
      R"("functionName":"fn","unit":"mm/s"}})",
      byte, bit, type, title, title);
}

std::string range(int first, int last, const std::string& entries) {
  return fmt::format(R"({{"byteNumber":"{}-{}","entries":[{}]}})", first, last, entries);
}

std::string single(int byte, const std::string& entries) {
  return fmt::format(R"({{"byteNumber":"{}","entries":[{}]}})", byte, entries);
}

std::string scaler_group(int first) {
  std::string out;
  for (int byte = first; byte < first + 4; ++byte) {
    const auto type = byte == first + 3 ? "Int8" : "UInt8";
    if (!out.empty()) out += ',';
    out += single(byte, entry_json(byte, 0, type, fmt::format("value {}", byte)));
  }
  return out;
}

std::string flag_group(int first) {
  std::string out;
  for (int byte = first; byte < first + 4; ++byte) {
    std::string flags;
    for (int bit = 0; bit < 8; bit += 2) {
      if (!flags.empty()) flags += ',';
      flags += entry_json(byte, bit, "boolean", fmt::format("flag {}.{}", byte, bit));
    }
    if (!out.empty()) out += ',';
    out += single(byte, flags);
  }
  return out;
}

// The byte entries as one JSON array.
std::string array(std::initializer_list<std::string> byteEntries) {
  std::string out = "[";
  for (const std::string& byteEntry : byteEntries) {
    if (out.size() > 1) out += ',';
    out += byteEntry;
  }
  return out + "]";
}

// All eight slots: floats, scaled bytes, flags and a 16-bit value.
std::string sound_v2_layout() {
  return array({range(0, 3, entry_json(0, 0, "Float 32", "velocity")),
                range(4, 7, entry_json(4, 0, "Float 32", "acceleration")), scaler_group(8), flag_group(12),
                scaler_group(16), flag_group(20), range(24, 25, entry_json(24, 16, "UInt16", "speed")),
                range(28, 31, entry_json(28, 0, "Float 32", "temperature"))});
}

// The same slots, each with one mistake: unknown types, a bit out of its byte, a shared
// title, a two-byte float, an Int8 out of place, an out-of-order group, a trailing byte.
std::string mistaken_v2_layout() {
  return array({range(0, 3, entry_json(0, 0, "Float 64", "velocity")),
                range(4, 5, entry_json(4, 0, "Float 32", "acceleration")), single(8, entry_json(8, 0, "Int8", "s")),
                single(10, entry_json(9, 0, "UInt8", "value 9")), single(9, entry_json(10, 0, "UInt8", "value 9")),
                single(11, entry_json(11, 0, "UInt8", "value 11")), flag_group(12), scaler_group(16),
                single(20, entry_json(20, 9, "boolean", "bad bit")), single(21, entry_json(21, 0, "bool", "b")),
                single(22, entry_json(22, 0, "boolean", "c")), single(23, entry_json(23, 0, "boolean", "d")),
                range(24, 25, entry_json(24, 0, "UInt16", "speed")),
                range(28, 31, entry_json(28, 0, "Float 32", "velocity")), single(30, entry_json(30, 0, "UInt8", "x"))});
}

template <class Body>
void Conversion(benchmark::State& state, Body body) {
  trelvo::utils::log::set_min_level(6);
  const auto entries = read_byte_entries(body());
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  const trelvo::services::ConvertionServiceImpl conversion;
  for (auto _ : state) benchmark::DoNotOptimize(conversion.GetCustomProfile("pump7", "v2", *entries));
}

template <class Body>
void Check(benchmark::State& state, Body body) {
  const auto entries = read_byte_entries(body());
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  const auto findings = trelvo::services::CheckLayout("v2", *entries);
  state.counters["findings"] = static_cast<double>(findings.size());
  for (auto _ : state) benchmark::DoNotOptimize(trelvo::services::CheckLayout("v2", *entries));
}

BENCHMARK_CAPTURE(Conversion, sound_v2_32_bytes, sound_v2_layout);
BENCHMARK_CAPTURE(Check, sound_v2_32_bytes, sound_v2_layout);
BENCHMARK_CAPTURE(Conversion, mistaken_v2_32_bytes, mistaken_v2_layout);
BENCHMARK_CAPTURE(Check, mistaken_v2_32_bytes, mistaken_v2_layout);

// How the cost grows with the layout: the time per entry of the check route and of a save's
// CPU work at 1k, 10k and 100k entries should stay about the same. The layout repeats a block
// of sound slots and slots with mistakes, so most entries give findings: shared titles,
// repeated slot keys, unknown types, bits outside their byte, overlapping flags and
// misplaced bytes.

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

// A "v2" layout of at least `wanted` entries, as the JSON a client sends, in whole blocks
// within the entries a layout may hold.
std::string layout(std::int64_t wanted) {
  std::string body = "[";
  int entries = 0;
  for (int k = 0; entries < wanted; ++k) {
    int more = entries;
    std::string next = block(k, more);
    if (static_cast<std::size_t>(more) > trelvo::models::dto::kMaxLayoutEntries) break;
    if (k > 0) body += ',';
    body += next;
    entries = more;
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

// The CPU work of a save, plain or strict: the conversion, the findings it logs and the
// script it renders, or, for a strict save of a layout with an error, the check's report.
template <bool Strict>
void SaveWorkOf(benchmark::State& state, const std::string& body) {
  trelvo::utils::log::set_min_level(6);
  const auto entries = read_byte_entries(body);
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  const trelvo::services::ConvertionServiceImpl conversion;
  const trelvo::services::LuaScriptGeneratorImpl generator;
  const trelvo::utils::Context ctx = trelvo::utils::Context::background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        trelvo::services::RenderSave(ctx, conversion, generator, nullptr, "pump7", "v2", *entries, Strict));
  }
  set_per_entry(state, count_entries(*entries), trelvo::services::CheckLayout("v2", *entries).size());
}

void SaveWork(benchmark::State& state) { SaveWorkOf<false>(state, layout(state.range(0))); }

// One slot of `wanted` booleans in one range, each with a title of its own: the layout has
// warnings (entries on shared bits) and no error, so a strict save installs it.
std::string one_slot_layout(std::int64_t wanted) {
  std::string entries;
  for (std::int64_t k = 0; k < wanted; ++k) {
    if (k > 0) entries += ',';
    entries += entry_json(static_cast<int>(k % 4), static_cast<int>(k % 8), "boolean", fmt::format("flag {}", k));
  }
  return array({range(12, 15, entries)});
}

// The check route on one slot: every entry of the slot against the rest of it.
void OneSlotCheckRoute(benchmark::State& state) {
  trelvo::utils::log::set_min_level(6);
  const auto entries = read_byte_entries(one_slot_layout(state.range(0)));
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto report = trelvo::services::RenderAndCheck("pump7", "v2", *entries);
    findings = report.findings.size();
    benchmark::DoNotOptimize(trelvo::models::dto::write_layout_report(report));
  }
  set_per_entry(state, count_entries(*entries), findings);
}

// The conversion and the check alone on one slot, without the script and the answer, whose
// big buffers cost fresh pages at 100k entries.
void OneSlotFindings(benchmark::State& state) {
  const auto entries = read_byte_entries(one_slot_layout(state.range(0)));
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  std::size_t findings = 0;
  for (auto _ : state) findings = trelvo::services::CheckLayout("v2", *entries).size();
  set_per_entry(state, count_entries(*entries), findings);
}

// A plain and a strict save of the same layout without errors, side by side.
void OneSlotSave(benchmark::State& state) { SaveWorkOf<false>(state, one_slot_layout(state.range(0))); }
void OneSlotStrictSave(benchmark::State& state) { SaveWorkOf<true>(state, one_slot_layout(state.range(0))); }

BENCHMARK(CheckRoute)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveWork)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(OneSlotCheckRoute)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(OneSlotFindings)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(OneSlotSave)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(OneSlotStrictSave)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
