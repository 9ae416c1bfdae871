#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/vyn_service.hpp"
#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "services/findings_observer.hpp"
#include "services/lua_script_client.hpp"
#include "utils/async.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// What the device script service needs from its collaborators.

class LuaScriptService {
 public:
  virtual ~LuaScriptService() = default;
  virtual utils::Result<std::string> CreateTransformScript(const models::CustomProfile& profile) const = 0;
};

class ConvertionService {
 public:
  virtual ~ConvertionService() = default;
  virtual models::CustomProfile GetCustomProfile(std::string_view deviceAlias, std::string_view deviceVersion,
                                                 const models::dto::ByteEntries& entries) const = 0;
};

class DataSelectorService {
 public:
  virtual ~DataSelectorService() = default;
  virtual boost::asio::awaitable<utils::Result<void>> SaveDataSelector(
      const utils::Context& ctx, std::string_view deviceAlias, const models::dto::ByteEntries& entries) const = 0;
};

// Saves, reads and deletes a device's transformation script.
class VynServiceImpl : public api::VYNConfigVYNService {
 public:
  // `cpu` runs a save's conversion, check and rendering, which grow with the layout.
  VynServiceImpl(std::shared_ptr<const LuaScriptService> script, std::shared_ptr<const LuaScriptClient> scriptClient,
                 std::shared_ptr<const ConvertionService> convertionService,
                 std::shared_ptr<const DataSelectorService> dataSelectorService,
                 std::shared_ptr<utils::BlockingPool> cpu,
                 std::shared_ptr<const FindingsObserver> findingsObserver = nullptr);

  boost::asio::awaitable<utils::Result<void>> DeleteVYNScript(const utils::Context& ctx, std::string_view deviceAlias,
                                                              std::string_view deviceVersion) const override;
  boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> GetVYNScript(
      const utils::Context& ctx, std::string_view deviceAlias) const override;
  models::LayoutReport CheckLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                   const models::dto::ByteEntries& entries) const override;
  utils::Result<models::PreviewReport> PreviewLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                     const models::PreviewRequest& request) const override;
  boost::asio::awaitable<utils::Result<void>> SaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries) const override;

 private:
  std::shared_ptr<const LuaScriptService> script;
  std::shared_ptr<const LuaScriptClient> scriptClient;
  std::shared_ptr<const ConvertionService> convertionService;
  std::shared_ptr<const DataSelectorService> dataSelectorService;
  std::shared_ptr<utils::BlockingPool> cpu;
  std::shared_ptr<const FindingsObserver> findingsObserver;
};

std::shared_ptr<VynServiceImpl> NewVynService(std::shared_ptr<const LuaScriptService> script,
                                              std::shared_ptr<const LuaScriptClient> scriptClient,
                                              std::shared_ptr<const ConvertionService> convertionService,
                                              std::shared_ptr<const DataSelectorService> dataSelectorService,
                                              std::shared_ptr<utils::BlockingPool> cpu,
                                              std::shared_ptr<const FindingsObserver> findingsObserver = nullptr);

}  // namespace trelvo::services
