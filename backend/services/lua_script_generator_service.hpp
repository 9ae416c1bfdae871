#pragma once

#include <ranges>
#include <span>
#include <string>

#include "models/profile.hpp"
#include "services/vyn_service.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Renders a device's profile as the Lua transformation script that the tolq script engine
// runs. Holds nothing, so one instance serves all requests at once.
class LuaScriptGeneratorImpl : public LuaScriptService {
 public:
  utils::Result<std::string> CreateTransformScript(const models::CustomProfile& profile) const override;
};

// The definitions of the support functions that the profile's slot blocks call, each written
// once, at the slot that first needs it; every definition ends with a line feed.
std::string getTransformFunctions(const models::CustomProfile& profile);

// The PD objects that a scaler slot converts: those of data type "UINT8", in their order.
// A view over the list, so that rendering copies nothing.
inline auto filterScaler(std::span<const models::PDObject> pdObjects) {
  return pdObjects | std::views::filter([](const models::PDObject& pd) { return pd.DataType == "UINT8"; });
}

}  // namespace trelvo::services
