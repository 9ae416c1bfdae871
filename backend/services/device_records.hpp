#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace trelvo::services {

// One save that the tolq service accepted, as trelvo keeps it.
struct SaveRecord {
  std::int64_t index = 0;  // the device's own count of recorded saves, from 1; never reused
  std::string version{};
  std::string layout{};  // the byte entries exactly as the save was given them, JSON
  std::int64_t scriptSize = 0;
  std::string scriptSha256{};
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t savedAtMs = 0;  // milliseconds since the Unix epoch
  std::string savedBy{};
};

// The newest save of a device, as the device list shows it.
struct LatestSave {
  std::int64_t index = 0;
  std::string version{};
  std::int64_t scriptSize = 0;
  std::int64_t savedAtMs = 0;
  std::string savedBy{};
};

// What trelvo last did to one device.
struct RecordedDevice {
  std::string alias{};
  std::optional<LatestSave> latest{};
  std::optional<std::int64_t> deletedAtMs{};  // set when a delete came after the newest save
  std::string deletedBy{};
  bool unrecorded = false;  // a save or delete since the newest record could not be recorded
};

// A save or delete to record, as the device script service saw it succeed.
struct SaveEvent {
  std::string_view alias{};
  std::string_view version{};
  std::string_view layout{};
  std::string_view script{};
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::string_view role{};
};

// The record of every device's saves and deletes. Calls complete on the caller's executor.
class DeviceRecords {
 public:
  virtual ~DeviceRecords() = default;
  // Commits the save before it completes. A failure is logged and marks the device
  // unrecorded until its next recorded save; the caller's save stands either way.
  virtual boost::asio::awaitable<void> RecordSave(SaveEvent save) const = 0;
  virtual boost::asio::awaitable<void> RecordDelete(std::string_view alias, std::string_view role) const = 0;
  // Every device with a record, by alias.
  virtual boost::asio::awaitable<utils::Result<std::vector<RecordedDevice>>> Devices() const = 0;
  // The device's kept records, newest first; empty when it has none.
  virtual boost::asio::awaitable<utils::Result<std::vector<SaveRecord>>> History(std::string_view alias) const = 0;
};

}  // namespace trelvo::services
