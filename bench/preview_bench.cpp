// A preview of the "v2" example (examples/v2-vibration.json on its sample): conversion, check,
// rendering, loading the script into a fresh sandboxed Lua state and running its first call,
// as POST /{alias}/v2/preview does for each request. Target: under 200 µs of CPU time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "models/dto/json.hpp"
#include "services/preview.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sample of examples/v2-vibration.process-data.json as the device's 32 bytes.
constexpr std::string_view kSample =
    "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

void BM_PreviewV2Example(benchmark::State& state) {
  const std::string body = R"({"layout":)" + read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.json") +
                           R"(,"processData":")" + std::string(kSample) + R"("})";
  const auto request = trelvo::models::dto::read_preview_request(body);
  if (!request) {
    state.SkipWithError(request.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto report = trelvo::services::PreviewLayout("pump7", "v2", request->layout, request->processData);
    if (!report || report->values.size() != 12) {
      state.SkipWithError("the preview did not give the example's twelve values");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_PreviewV2Example)->Unit(benchmark::kMicrosecond);

}  // namespace
