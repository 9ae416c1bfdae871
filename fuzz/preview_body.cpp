// Preview bodies: read the body, then convert, render and run the script in the script
// engine on the process data, as POST /{alias}/{version}/preview does. The version follows
// the process data's size, so that most inputs reach the engine: 20 bytes "v1", 32 "v2",
// any other size "v2" (refused) or "v3" (findings only). Whatever the input, nothing
// crashes; a body that reads with a fitting size gets a report, and its values come only
// from a script that ran.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "models/dto/json.hpp"
#include "services/preview.hpp"
#include "utils/log.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  trelvo::utils::log::set_min_level(6);  // the conversion's lines about unreadable numbers
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = trelvo::models::dto::read_preview_request(body);
  if (!request) return 0;
  const std::size_t bytes = request->processData.size();
  const std::string_view version = bytes == 20 ? "v1" : bytes == 32 ? "v2" : (bytes % 2 == 0 ? "v2" : "v3");
  // A small budget: the generated scripts run one pass over the items and PD objects.
  const trelvo::services::Limits limits{.instructions = 2'000'000, .memory_bytes = 16u << 20};
  const auto report = trelvo::services::PreviewLayout("pump7", version, request->layout, request->processData, limits);
  const bool fits = version == "v3" || bytes == 20 || bytes == 32;
  if (fits != report.has_value()) fail("a preview is refused exactly when the process data does not fit");
  if (!report) return 0;
  if (!report->values.empty() && !report->script) fail("values without a script");
  if (version == "v3" && (!report->items.empty() || !report->values.empty())) fail("items of an unknown version");
  (void)trelvo::models::dto::write_preview_report(*report);
  return 0;
}
