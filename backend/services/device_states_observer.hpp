#pragma once

#include <array>
#include <cstdint>

namespace trelvo::services {

// Told how many devices are in each state (in the order of kDeviceStates) whenever the
// device list is read against the tolq service.
class DeviceStatesObserver {
 public:
  virtual ~DeviceStatesObserver() = default;
  virtual void Counted(const std::array<std::int64_t, 5>& devicesByState) const = 0;
};

}  // namespace trelvo::services
