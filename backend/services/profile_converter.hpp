#pragma once

#include <string_view>

#include "models/dto/records.hpp"
#include "models/profile.hpp"

namespace trelvo::services {

// Turns a device's byte layout into its profile of slots, as the device script service needs it.
class ProfileConverter {
 public:
  virtual ~ProfileConverter() = default;
  virtual models::CustomProfile GetCustomProfile(std::string_view deviceAlias, std::string_view deviceVersion,
                                                 const models::dto::ByteEntries& entries) const = 0;
};

}  // namespace trelvo::services
