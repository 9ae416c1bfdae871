#include "services/vyn_service.hpp"

#include <chrono>

#include "services/layout_check.hpp"
#include "services/preview.hpp"
#include "utils/async.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

constexpr std::string_view kVersionWithDataSelector = "v1";
// The tolq service needs a moment between receiving a "v1" layout and the data selector update.
constexpr auto kDataSelectorPause = std::chrono::seconds(1);

// Logs a failure where it arises and hands it on.
utils::Error logged(utils::Error err) {
  utils::log::error(err.message());
  return err;
}

struct FindingCounts {
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
};

// The save installs what it was given; what the layout check finds in it goes to the log, so
// that an operator sees why a device delivers a wrong value or none, to the observer, and,
// counted, to the device's record.
FindingCounts reportFindings(std::string_view deviceAlias, std::string_view deviceVersion,
                             const models::dto::ByteEntries& entries, const FindingsObserver* observer,
                             bool counted) {
  const bool logging = utils::log::enabled(utils::log::Level::Warn);
  FindingCounts counts;
  if (!logging && observer == nullptr && !counted) return counts;
  for (const models::Finding& finding : CheckLayout(deviceVersion, entries)) {
    ++(finding.severity == "error" ? counts.errors : counts.warnings);
    if (logging) {
      utils::log::warn(fmt::format("layout of device {}: {} {} at \"{}\": {}", deviceAlias, finding.severity,
                                   finding.code, finding.path, finding.message));
    }
    if (observer != nullptr) observer->Found(finding);
  }
  return counts;
}

}  // namespace

VynServiceImpl::VynServiceImpl(std::shared_ptr<const ScriptGenerator> script,
                               std::shared_ptr<const ScriptingPeer> scriptClient,
                               std::shared_ptr<const ProfileConverter> convertionService,
                               std::shared_ptr<const DataSelectorUpdater> dataSelectorService,
                               std::shared_ptr<utils::BlockingPool> cpu,
                               std::shared_ptr<const FindingsObserver> findingsObserver,
                               std::shared_ptr<const DeviceRecords> records)
    : script(std::move(script)),
      scriptClient(std::move(scriptClient)),
      convertionService(std::move(convertionService)),
      dataSelectorService(std::move(dataSelectorService)),
      cpu(std::move(cpu)),
      findingsObserver(std::move(findingsObserver)),
      records(std::move(records)) {}

boost::asio::awaitable<utils::Result<void>> VynServiceImpl::SaveTransformationScript(
    const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
    const models::dto::ByteEntries& entries, const SaveOrigin& origin) const {
  FindingCounts findings;
  // The work that grows with the layout, off the serving thread.
  auto content = co_await cpu->run([&] {
    const models::CustomProfile profile = convertionService->GetCustomProfile(deviceAlias, deviceVersion, entries);
    findings = reportFindings(deviceAlias, deviceVersion, entries, findingsObserver.get(), records != nullptr);
    return script->CreateTransformScript(profile);
  });
  if (!content) {
    co_return utils::fail(logged(utils::wrap("could not create the transformation script: {}", content.error())));
  }
  if (deviceVersion == kVersionWithDataSelector) {
    // A plain wait of this request: neither the deadline nor other requests shorten it.
    co_await utils::pause_for(kDataSelectorPause);
    if (auto saved = co_await dataSelectorService->SaveDataSelector(ctx, deviceAlias, entries); !saved) {
      co_return utils::fail(logged(utils::wrap("could not save the data selector: {}", saved.error())));
    }
  }
  const std::string appName = fmt::format("{}App", deviceAlias);
  if (auto posted = co_await scriptClient->PostScriptContent(ctx, deviceAlias, appName, *content); !posted) {
    co_return utils::fail(logged(utils::wrap("could not post the script content: {}", posted.error())));
  }
  if (records) {
    co_await records->RecordSave({.alias = deviceAlias, .version = deviceVersion, .layout = origin.layout,
                                  .script = *content, .errors = findings.errors, .warnings = findings.warnings,
                                  .role = origin.role});
  }
  co_return utils::Result<void>{};
}

models::LayoutReport VynServiceImpl::CheckLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                const models::dto::ByteEntries& entries) const {
  return RenderAndCheck(deviceAlias, deviceVersion, entries);
}

utils::Result<models::PreviewReport> VynServiceImpl::PreviewLayout(std::string_view deviceAlias,
                                                                  std::string_view deviceVersion,
                                                                  const models::PreviewRequest& request) const {
  return services::PreviewLayout(deviceAlias, deviceVersion, request.layout, request.processData);
}

boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> VynServiceImpl::GetVYNScript(
    const utils::Context& ctx, std::string_view deviceAlias) const {
  auto info = co_await scriptClient->GetScriptInfo(ctx, deviceAlias);
  if (!info) utils::log::error("Could not get the script info", info.error());
  co_return info;
}

boost::asio::awaitable<utils::Result<void>> VynServiceImpl::DeleteVYNScript(const utils::Context& ctx,
                                                                            std::string_view deviceAlias,
                                                                            std::string_view deviceVersion,
                                                                            const SaveOrigin& origin) const {
  if (deviceVersion == kVersionWithDataSelector) {
    // No list at all switches every status flag off.
    if (auto saved = co_await dataSelectorService->SaveDataSelector(ctx, deviceAlias, std::nullopt); !saved) {
      co_return utils::fail(logged(utils::wrap("could not save the data selector: {}", saved.error())));
    }
  }
  auto deleted = co_await scriptClient->DeleteScript(ctx, deviceAlias);
  if (!deleted) utils::log::error("Could not delete the script", deleted.error());
  if (deleted && records) co_await records->RecordDelete(deviceAlias, origin.role);
  co_return deleted;
}

std::shared_ptr<VynServiceImpl> NewVynService(std::shared_ptr<const ScriptGenerator> script,
                                              std::shared_ptr<const ScriptingPeer> scriptClient,
                                              std::shared_ptr<const ProfileConverter> convertionService,
                                              std::shared_ptr<const DataSelectorUpdater> dataSelectorService,
                                              std::shared_ptr<utils::BlockingPool> cpu,
                                              std::shared_ptr<const FindingsObserver> findingsObserver,
                                              std::shared_ptr<const DeviceRecords> records) {
  return std::make_shared<VynServiceImpl>(std::move(script), std::move(scriptClient), std::move(convertionService),
                                          std::move(dataSelectorService), std::move(cpu), std::move(findingsObserver),
                                          std::move(records));
}

}  // namespace trelvo::services
