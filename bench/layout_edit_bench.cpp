// The edit route's work per call: reading the body, placing one value (a conversion and check
// of the layout before, a check and rendering of the result) and writing the answer, as the
// handler does on the CPU pool. A "v2" layout of 100 entries (a float, a word, scaled bytes
// and three slots of flags), one flag added on a free bit; and the same with the flags
// repeated to 1,000 and 10,000 entries, to show the cost per entry staying flat.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "services/layout_edit.hpp"

namespace {

using namespace trelvo;

std::string flag(int relative, int bit, int n) {
  return fmt::format(R"({{"byteNumber":{},"bitNumber":"{}","dataType":"boolean","titleKey":"flag {}","unit":""}})",
                     relative, bit, n);
}

// 100 entries at `copies` 1; every flag entry `copies` times (reading the same bits) beyond.
std::string body(int copies) {
  std::string flags[3];
  int n = 0;
  for (int slot = 0; slot < 3; ++slot) {
    // The first slot leaves byte 16's bit 0 free for the value added.
    const int count = slot == 0 ? 30 : 31;
    for (int k = 0; k < count * copies; ++k) {
      const int position = (k % count) + (slot == 0 ? 1 : 0);
      if (!flags[slot].empty()) flags[slot] += ',';
      flags[slot] += flag(position / 8, position % 8, n++);
    }
  }
  return fmt::format(
      R"({{"layout":[)"
      R"({{"byteNumber":"0-3","entries":[{{"byteNumber":0,"bitNumber":"0","dataType":"Float 32","titleKey":"v","unit":"mm/s"}}]}},)"
      R"({{"byteNumber":"4-5","entries":[{{"byteNumber":0,"bitNumber":"16","dataType":"UInt16","titleKey":"w","unit":"rpm"}}]}},)"
      R"({{"byteNumber":"8-11","entries":[)"
      R"({{"byteNumber":0,"bitNumber":"0","dataType":"UInt8","titleKey":"x","unit":"g"}},)"
      R"({{"byteNumber":1,"bitNumber":"0","dataType":"UInt8","titleKey":"y","unit":"g"}},)"
      R"({{"byteNumber":2,"bitNumber":"0","dataType":"UInt8","titleKey":"z","unit":"g"}},)"
      R"({{"byteNumber":3,"bitNumber":"0","dataType":"Int8","titleKey":"s","unit":""}}]}},)"
      R"({{"byteNumber":"12-15","entries":[{},{}]}},)"
      R"({{"byteNumber":"16-19","entries":[{}]}},)"
      R"({{"byteNumber":"20-23","entries":[{}]}},)"
      R"({{"byteNumber":"24-27","entries":[{}]}}],)"
      R"("add":{{"dataType":"boolean","byte":16,"bit":0,"titleKey":"added","unit":""}}}})",
      flag(0, 0, 9000), flag(0, 1, 9001), flags[0], flags[1], flags[2]);
}

void EditRoute(benchmark::State& state) {
  const std::string request = body(static_cast<int>(state.range(0)));
  bool placed = false;
  std::size_t findings = 0;
  for (auto _ : state) {
    auto edit = models::dto::read_edit_request(request);
    const models::EditAnswer answer = services::EditLayout("pump7", "v2", *edit);
    std::string json = models::dto::write_edit_answer(answer);
    placed = !answer.refused;
    findings = answer.findings.size();
    benchmark::DoNotOptimize(json);
  }
  if (!placed) state.SkipWithError("the edit was refused");
  const double entries = 8.0 + 92.0 * static_cast<double>(state.range(0));
  state.counters["entries"] = entries;
  // Repeated flags read the bits of the first: a warning for every copy, none at 100 entries.
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["per_entry"] =
      benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(EditRoute)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The check of the same layout, once: the edit checks it before and after, so its cost per
// entry follows the check's.
void CheckOfTheLayout(benchmark::State& state) {
  const auto edit = models::dto::read_edit_request(body(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    const models::LayoutReport report = services::RenderAndCheck("pump7", "v2", edit->layout);
    benchmark::DoNotOptimize(report);
  }
  const double entries = 8.0 + 92.0 * static_cast<double>(state.range(0));
  state.counters["per_entry"] =
      benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(CheckOfTheLayout)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
