#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/layout_report.hpp"
#include "services/device_records.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// How a device's installed script compares with what trelvo recorded of it.
enum class DeviceState { InSync, Drifted, Missing, Unmanaged, Deleted };
inline constexpr DeviceState kDeviceStates[] = {DeviceState::InSync, DeviceState::Drifted, DeviceState::Missing,
                                                DeviceState::Unmanaged, DeviceState::Deleted};
constexpr std::string_view DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::InSync: return "in-sync";
    case DeviceState::Drifted: return "drifted";
    case DeviceState::Missing: return "missing";
    case DeviceState::Unmanaged: return "unmanaged";
    case DeviceState::Deleted: return "deleted";
  }
  return "unknown";
}

// One device known to trelvo's records or to the tolq service.
struct DeviceStatus {
  std::string alias{};
  std::optional<DeviceState> state{};  // none when the tolq service could not be asked
  std::optional<std::string> version{};
  std::optional<std::int64_t> installedSize{};
  std::optional<std::int64_t> expectedSize{};
  std::optional<std::int64_t> savedAtMs{};
  std::string savedBy{};
  bool unrecorded = false;
};

struct DeviceListing {
  std::vector<DeviceStatus> devices{};  // by alias
  // Why the tolq service's side is missing: then `devices` is the recorded side only.
  std::optional<utils::Error> peerError{};
};

// Why a devices operation did not take place.
struct DevicesFailure {
  enum class Kind {
    NoRecord,     // the device, or the record asked for, is not recorded
    Refused,      // a strict apply's layout has errors: nothing was installed
    BadRequest,   // the layout of an apply cannot be read
    PeerFailed,   // the tolq service's script list could not be read
    Failed,       // the records could not be read, or the save failed
  };
  Kind kind = Kind::Failed;
  utils::Error error;
  std::optional<models::LayoutReport> report{};  // Refused: the check's answer
};
template <typename T>
using DevicesResult = std::expected<T, DevicesFailure>;

// How one device's restore or save ended, beside the others'.
struct DeviceOutcome {
  std::string alias{};
  std::optional<DevicesFailure> failure{};  // none: saved
};

struct ApplyRequest {
  std::string version{};
  std::string layout{};  // JSON: an array of byte entries, or null
  std::vector<std::string> aliases{};
  bool strict = false;
};

// The devices trelvo configured: their state against the tolq service, their history, and
// the ways back to what was recorded. Every save goes through the device script service.
class Devices {
 public:
  virtual ~Devices() = default;
  virtual boost::asio::awaitable<DevicesResult<DeviceListing>> List(const utils::Context& ctx) const = 0;
  virtual boost::asio::awaitable<DevicesResult<std::vector<SaveRecord>>> History(std::string_view alias) const = 0;
  // Saves the newest record again, or the record numbered `index`.
  virtual boost::asio::awaitable<DevicesResult<void>> Restore(const utils::Context& ctx, std::string_view alias,
                                                              std::optional<std::int64_t> index,
                                                              std::string_view role) const = 0;
  virtual boost::asio::awaitable<DevicesResult<std::vector<DeviceOutcome>>> RestoreMissing(
      const utils::Context& ctx, std::string_view role) const = 0;
  virtual boost::asio::awaitable<DevicesResult<std::vector<DeviceOutcome>>> Apply(const utils::Context& ctx,
                                                                                  const ApplyRequest& request,
                                                                                  std::string_view role) const = 0;
};

}  // namespace trelvo::services
