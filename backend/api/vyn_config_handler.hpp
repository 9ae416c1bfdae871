#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/router.hpp"
#include "models/dto/records.hpp"
#include "models/layout_report.hpp"
#include "services/device_script_service.hpp"
#include "utils/async.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

namespace trelvo::api {

// Told of each strict save that the layout check's errors stopped, with its device version.
using RefusedSaveObserver = std::function<void(std::string_view deviceVersion)>;

class VYNConfigHandlerImpl : public VynHandler {
 public:
  // `cpu` runs the layout check, the preview's script and the writing of their answers, which
  // grow with the layout.
  VYNConfigHandlerImpl(std::shared_ptr<const services::DeviceScriptService> vyn, std::shared_ptr<utils::BlockingPool> cpu,
                       RefusedSaveObserver refused = {});

  boost::asio::awaitable<void> BuildVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> CheckVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> PreviewVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> EditVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> DeleteVYNScript(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> GetVYNScript(utils::ResponseWriter& w, utils::Request& r) const override;

 private:
  std::shared_ptr<const services::DeviceScriptService> vyn;
  std::shared_ptr<utils::BlockingPool> cpu;
  RefusedSaveObserver refused;
};

std::shared_ptr<VYNConfigHandlerImpl> NewVYNConfigHandler(std::shared_ptr<const services::DeviceScriptService> vyn,
                                                          std::shared_ptr<utils::BlockingPool> cpu,
                                                          RefusedSaveObserver refused = {});

}  // namespace trelvo::api
