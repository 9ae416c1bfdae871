// Cost of rendering one transformation script, in time and in heap allocations.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "services/lua_script_generator_service.hpp"

namespace {

// Atomic because any thread may allocate. The count only grows and frees are not subtracted, so a
// reader takes the difference between two loads.
std::atomic<long> g_allocations{0};

}  // namespace

// Every allocation of the process is counted, so the benchmark can report how many one
// script costs.
void* operator new(std::size_t size) {
  // Relaxed order is enough: only the total matters, and no other data is published through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like running out of memory here, so a zero-size
  // request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// The memory comes from malloc, so every replaced form of delete has to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using trelvo::models::CustomProfile;
using trelvo::models::PDObject;
using trelvo::models::Slot;

PDObject pd(std::string name, std::string dataType, std::int64_t position, std::string unit) {
  PDObject object;
  object.Name = std::move(name);
  object.DataType = std::move(dataType);
  object.Position = position;
  object.Unit = std::move(unit);
  return object;
}

Slot scaler(std::string key, const std::string& prefix) {
  return Slot{std::move(key),
              "scaler",
              {pd(prefix + " a-RMS", "UINT8", 0, "m/s\xc2\xb2"), pd(prefix + " v-RMS", "UINT8", 8, "mm/s"),
               pd(prefix + " a-Peak", "UINT8", 16, "m/s\xc2\xb2"), pd(prefix + " Scale", "INT8", 24, "-")}};
}

Slot flags(std::string key, int count) {
  Slot slot{std::move(key), "flag", {}};
  // Flags sit three bits apart: eight of them take positions 0, 3, ... 21. A count above 11 would
  // go past bit 31, since 3 * 11 is 33.
  for (int i = 0; i < count; ++i) {
    slot.PDObjects.push_back(pd("Status Bits Alarm " + std::to_string(i), "BOOLEAN", 3 * i, ""));
  }
  return slot;
}

// A "v2" device with all eight slots in use: floats, scalers and flag bits.
CustomProfile v2Profile() {
  return CustomProfile{"pump7",
                       "v2",
                       {scaler("Slot 8", "Magnitude"),
                        Slot{"Slot 7", "float", {pd("Contact Temperature", "FLOAT32", 0, "\xc2\xb0" "C")}},
                        Slot{"Slot 6", "float", {pd("Relative Humidity", "FLOAT32", 0, "%")}},
                        flags("Slot 5", 8),
                        scaler("Slot 4", "Axis X"),
                        Slot{"Slot 3", "float", {pd("Ambient Pressure", "FLOAT32", 0, "hPa")}},
                        flags("Slot 2", 4),
                        flags("Slot 1", 1)}};
}

// A "v1" device with sixteen status flags, one slot each.
CustomProfile v1Profile() {
  CustomProfile profile{"fan3", "v1", {}};
  for (int i = 0; i < 16; ++i) {
    const std::string name = "Status Bits Main-Alarm a-RMS Magnitude Status " + std::to_string(i);
    // Positions run from 128 to 143, one per slot, unlike the v2 profile, where they start again
    // at 0 in each slot.
    profile.Slots.push_back(Slot{name, "flag", {pd(name, "BOOLEAN", 128 + i, "")}});
  }
  return profile;
}

void render(benchmark::State& state, const CustomProfile& profile) {
  const trelvo::services::LuaScriptGeneratorImpl generator;
  std::size_t bytes = 0;
  // Read after the profile and the generator are built, so their allocations stay out of the
  // result.
  const long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto script = generator.CreateTransformScript(profile);
    if (!script) {
      // Returning here leaves the counters unset, so a failed render reports no figures.
      state.SkipWithError(script.error().message().c_str());
      return;
    }
    bytes = script->size();
    benchmark::DoNotOptimize(script);
  }
  const long allocations = g_allocations.load(std::memory_order_relaxed) - before;
  // An average over the iterations: 5,000 allocations in 100 iterations give 50 per script.
  state.counters["allocs_per_script"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["script_bytes"] = static_cast<double>(bytes);
}

void BM_TransformScriptV2EightSlots(benchmark::State& state) { render(state, v2Profile()); }
void BM_TransformScriptV1SixteenFlags(benchmark::State& state) { render(state, v1Profile()); }

BENCHMARK(BM_TransformScriptV2EightSlots);
BENCHMARK(BM_TransformScriptV1SixteenFlags);

}  // namespace
