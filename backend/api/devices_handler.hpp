#pragma once

#include <memory>
#include <string>

#include "api/router.hpp"
#include "services/devices.hpp"
#include "utils/async.hpp"
#include "utils/http.hpp"

namespace trelvo::api {

// The routes under /api/trelvo/devices: what trelvo recorded of each device against what
// the tolq service holds, its history, and restores and applies.
class DevicesHandlerImpl : public DevicesHandler {
 public:
  // Without `devices`, every route answers 503 with `unavailable` as its reason.
  DevicesHandlerImpl(std::shared_ptr<const services::Devices> devices, std::shared_ptr<utils::BlockingPool> cpu,
                     std::string unavailable = {});

  boost::asio::awaitable<void> List(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> History(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> Restore(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> RestoreMissing(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> Apply(utils::ResponseWriter& w, utils::Request& r) const override;

 private:
  bool refusedAsUnavailable(utils::ResponseWriter& w) const;

  std::shared_ptr<const services::Devices> devices;
  std::shared_ptr<utils::BlockingPool> cpu;
  std::string unavailable;
};

std::shared_ptr<DevicesHandlerImpl> NewDevicesHandler(std::shared_ptr<const services::Devices> devices,
                                                      std::shared_ptr<utils::BlockingPool> cpu,
                                                      std::string unavailable = {});

// A devices answer's JSON, by the same escaping rules as every other answer; exposed for tests.
std::string WriteDeviceListing(const services::DeviceListing& listing);
std::string WriteHistory(const std::vector<services::SaveRecord>& records);
// An instant as RFC 3339 in UTC with milliseconds: "2026-12-18T05:49:46.123Z".
std::string FormatInstant(std::int64_t msSinceEpoch);
// The body of an apply: {"version", "layout", "aliases", "strict"}.
utils::Result<services::ApplyRequest> ReadApplyRequest(std::string_view body);

}  // namespace trelvo::api
