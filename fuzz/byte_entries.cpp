// The device-save body: read as byte entries, then converted for both device versions.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "utils/log.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Set once before the first input, so the threshold holds for every input that follows.
  trelvo::utils::log::set_min_level(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelvo;
  const auto entries = models::dto::read_byte_entries(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that does not read as byte entries ends here; only a body that reads gets converted.
  if (!entries) return 0;
  const auto service = services::NewConvertionService();
  for (const std::string_view version : {"v1", "v2"}) {
    const models::CustomProfile profile = service->GetCustomProfile("dev", version, *entries);
    // Whatever the entries hold, the alias and the version must come out of the conversion as they
    // went in.
    if (profile.DeviceAlias != "dev" || profile.DeviceVersion != version) __builtin_trap();
  }
  return 0;
}
