#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "services/data_selector_updater.hpp"
#include "services/device_records.hpp"
#include "services/device_script_service.hpp"
#include "services/findings_observer.hpp"
#include "services/profile_converter.hpp"
#include "services/script_generator.hpp"
#include "services/scripting_peer.hpp"
#include "utils/async.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Saves, reads and deletes a device's transformation script.
class VynServiceImpl : public DeviceScriptService {
 public:
  // `cpu` runs a save's conversion, check and rendering, which grow with the layout.
  VynServiceImpl(std::shared_ptr<const ScriptGenerator> script, std::shared_ptr<const ScriptingPeer> scriptClient,
                 std::shared_ptr<const ProfileConverter> convertionService,
                 std::shared_ptr<const DataSelectorUpdater> dataSelectorService,
                 std::shared_ptr<utils::BlockingPool> cpu,
                 std::shared_ptr<const FindingsObserver> findingsObserver = nullptr,
                 std::shared_ptr<const DeviceRecords> records = nullptr);

  boost::asio::awaitable<utils::Result<void>> DeleteVYNScript(const utils::Context& ctx, std::string_view deviceAlias,
                                                              std::string_view deviceVersion,
                                                              const SaveOrigin& origin = {}) const override;
  boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> GetVYNScript(
      const utils::Context& ctx, std::string_view deviceAlias) const override;
  models::LayoutReport CheckLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                   const models::dto::ByteEntries& entries) const override;
  utils::Result<models::PreviewReport> PreviewLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                     const models::PreviewRequest& request) const override;
  boost::asio::awaitable<utils::Result<void>> SaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, const SaveOrigin& origin = {}) const override;

 private:
  std::shared_ptr<const ScriptGenerator> script;
  std::shared_ptr<const ScriptingPeer> scriptClient;
  std::shared_ptr<const ProfileConverter> convertionService;
  std::shared_ptr<const DataSelectorUpdater> dataSelectorService;
  std::shared_ptr<utils::BlockingPool> cpu;
  std::shared_ptr<const FindingsObserver> findingsObserver;
  std::shared_ptr<const DeviceRecords> records;  // none: saves are not recorded
};

std::shared_ptr<VynServiceImpl> NewVynService(std::shared_ptr<const ScriptGenerator> script,
                                              std::shared_ptr<const ScriptingPeer> scriptClient,
                                              std::shared_ptr<const ProfileConverter> convertionService,
                                              std::shared_ptr<const DataSelectorUpdater> dataSelectorService,
                                              std::shared_ptr<utils::BlockingPool> cpu,
                                              std::shared_ptr<const FindingsObserver> findingsObserver = nullptr,
                                              std::shared_ptr<const DeviceRecords> records = nullptr);

}  // namespace trelvo::services
