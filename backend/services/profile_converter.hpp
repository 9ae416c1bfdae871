#pragma once

#include <string_view>

#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "services/conversion_trace.hpp"
#include "utils/context.hpp"

namespace trelvo::services {

// Turns a device's byte layout into its profile of slots, as the device script service needs it.
class ProfileConverter {
 public:
  virtual ~ProfileConverter() = default;
  virtual models::CustomProfile GetCustomProfile(std::string_view deviceAlias, std::string_view deviceVersion,
                                                 const models::dto::ByteEntries& entries) const = 0;
  // The profile with its trace, from one reading of the entries, for the routes that check
  // what they convert. Stops early, the trace marked stopped, once `ctx` is done.
  virtual Conversion Convert(const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
                             const models::dto::ByteEntries& entries, NumberLog log) const = 0;
};

}  // namespace trelvo::services
