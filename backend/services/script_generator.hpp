#pragma once

#include <string>

#include "models/profile.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Renders the Lua transformation script of a device's profile, as the device script service needs it.
class ScriptGenerator {
 public:
  virtual ~ScriptGenerator() = default;
  virtual utils::Result<std::string> CreateTransformScript(const models::CustomProfile& profile) const = 0;
};

}  // namespace trelvo::services
