#pragma once

#include <memory>
#include <optional>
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
#include "utils/lock_table.hpp"

namespace trelvo::services {

// What a save's CPU work makes of a layout: the script to install, or, for a strict save of
// a layout with an error, the check's report instead.
struct RenderedSave {
  utils::Result<std::string> script;
  std::optional<models::LayoutReport> refusal;
  std::int64_t errors = 0;  // the check's findings of the layout, by severity
  std::int64_t warnings = 0;
};

// A save's CPU work: one conversion, one check and one rendering. Logs the findings of a
// layout it does not refuse, one line per finding code, and tells `observer` of each. Fails
// once `ctx` is done.
utils::Result<RenderedSave> RenderSave(const utils::Context& ctx, const ProfileConverter& converter,
                                       const ScriptGenerator& generator, const FindingsObserver* observer,
                                       std::string_view deviceAlias, std::string_view deviceVersion,
                                       const models::dto::ByteEntries& entries, bool strict);

// Saves, reads and deletes a device's transformation script. One device's saves and deletes
// run one at a time within the process, each from its first peer call to its last.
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
  models::LayoutReport CheckLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                   std::string_view deviceVersion, const models::dto::ByteEntries& entries) const override;
  utils::Result<models::PreviewReport> PreviewLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                                     std::string_view deviceVersion,
                                                     const models::PreviewRequest& request) const override;
  models::EditAnswer EditLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                std::string_view deviceVersion, const models::EditRequest& request) const override;
  boost::asio::awaitable<utils::Result<void>> SaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, const SaveOrigin& origin = {}) const override;
  boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>> StrictSaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, const SaveOrigin& origin = {}) const override;

 private:
  // Either save, under the device's lock from start to end: the check's report in place of an
  // install when a strict save finds an error.
  boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>> save(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, bool strict, const SaveOrigin& origin) const;
  // The peer half of a save: the data selector of a "v1" device, then the script; then the
  // device's record of what was installed.
  boost::asio::awaitable<utils::Result<void>> install(const utils::Context& ctx, std::string_view deviceAlias,
                                                      std::string_view deviceVersion,
                                                      const models::dto::ByteEntries& entries,
                                                      const RenderedSave& rendered, const SaveOrigin& origin) const;

  std::shared_ptr<const ScriptGenerator> script;
  std::shared_ptr<const ScriptingPeer> scriptClient;
  std::shared_ptr<const ProfileConverter> convertionService;
  std::shared_ptr<const DataSelectorUpdater> dataSelectorService;
  std::shared_ptr<utils::BlockingPool> cpu;
  std::shared_ptr<const FindingsObserver> findingsObserver;
  mutable utils::LockTable deviceLocks;  // by device alias, held for a whole save or delete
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
