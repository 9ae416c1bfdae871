// Decoding a device layout and converting it into a profile, for the two device versions.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"

namespace {

using trelvo::models::dto::read_byte_entries;
using trelvo::services::ConvertionServiceImpl;

// Doubled braces are literal braces to fmt. The byte is written as a number but the bit as a
// string, and `title` is used twice, for the title key and for the function type key. Nothing is
// escaped, so `type` and `title` must hold no quotes or backslashes.
std::string entry_json(int byte, int bit, std::string_view type, std::string_view title) {
  return fmt::format(
      R"({{"byteNumber":{},"bitNumber":"{}","dataType":"{}","titleKey":"{}","functionTypeKey":"{} function",)"
      R"("functionName":"fn","unit":"mm/s"}})",
      byte, bit, type, title, title);
}

// All 32 bytes of a "v2" device: eight groups of four, one typed entry per byte.
std::string v2_layout() {
  constexpr std::array<std::string_view, 4> kGroupTypes{"UInt8", "boolean", "UInt16", "Float 32"};
  std::string body = "[";
  for (int byte = 0; byte < 32; ++byte) {
    if (byte > 0) body += ',';
    // Integer division gives four neighbouring bytes the same type and the modulo repeats the four
    // types: byte 21 is in group 5, and 5 % 4 = 1 picks "boolean".
    const auto type = kGroupTypes[static_cast<std::size_t>(byte / 4) % kGroupTypes.size()];
    body += fmt::format(R"({{"byteNumber":"{}","entries":[{}]}})", byte,
                        entry_json(byte, byte % 8, type, fmt::format("value {}", byte)));
  }
  return body + "]";
}

// A "v1" device: a float and a speed range and the 16 status flags of bytes 16 and 17.
std::string v1_layout() {
  std::string body = "[";
  body += R"({"byteNumber":"0-3","entries":[)" + entry_json(0, 0, "Float 32", "temperature") + "]},";
  // This entry ends without a comma because each flag group below starts with its own.
  body += R"({"byteNumber":"4-5","entries":[)" + entry_json(4, 0, "UInt16", "speed") + "]}";
  for (int byte = 16; byte <= 17; ++byte) {
    body += fmt::format(R"(,{{"byteNumber":"{}","entries":[)", byte);
    for (int bit = 0; bit < 8; ++bit) {
      if (bit > 0) body += ',';
      body += entry_json(byte, bit, "boolean", fmt::format("status {}.{}", byte, bit));
    }
    body += "]}";
  }
  return body + "]";
}

// Any version other than "v2" gets the v1 layout.
std::string layout(std::string_view version) { return version == "v2" ? v2_layout() : v1_layout(); }

void GetCustomProfile(benchmark::State& state, std::string_view version) {
  // Decoded once, before the timed loop, so that only the conversion is measured; a layout that
  // cannot be read ends the benchmark with an error.
  const auto entries = read_byte_entries(layout(version));
  if (!entries) {
    state.SkipWithError(entries.error().message().c_str());
    return;
  }
  const ConvertionServiceImpl service;
  for (auto _ : state) {
    auto profile = service.GetCustomProfile("device", version, *entries);
    benchmark::DoNotOptimize(profile);
  }
}

void DecodeAndGetCustomProfile(benchmark::State& state, std::string_view version) {
  // The JSON text is built outside the loop, so its cost is not part of the time.
  const std::string body = layout(version);
  const ConvertionServiceImpl service;
  for (auto _ : state) {
    // Decoding is repeated in each iteration, so the time covers the path from JSON text to
    // profile.
    auto entries = read_byte_entries(body);
    if (!entries) {
      state.SkipWithError(entries.error().message().c_str());
      return;
    }
    auto profile = service.GetCustomProfile("device", version, *entries);
    benchmark::DoNotOptimize(profile);
  }
  // Bytes of JSON over all iterations, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void Decode(benchmark::State& state, std::string_view version) {
  const std::string body = layout(version);
  for (auto _ : state) {
    auto entries = read_byte_entries(body);
    // Marks the result as used, so that the compiler cannot drop the decoding as dead work.
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The second argument only names the case in the output; the third is passed on as `version` and
// selects both the layout and the conversion.
BENCHMARK_CAPTURE(GetCustomProfile, v2_32_bytes, "v2");
BENCHMARK_CAPTURE(GetCustomProfile, v1_16_flags, "v1");
BENCHMARK_CAPTURE(DecodeAndGetCustomProfile, v2_32_bytes, "v2");
BENCHMARK_CAPTURE(DecodeAndGetCustomProfile, v1_16_flags, "v1");
BENCHMARK_CAPTURE(Decode, v2_32_bytes, "v2");
BENCHMARK_CAPTURE(Decode, v1_16_flags, "v1");

}  // namespace
