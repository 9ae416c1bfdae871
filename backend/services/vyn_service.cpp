#include "services/vyn_service.hpp"

#include <chrono>

#include "services/layout_check.hpp"
#include "utils/log.hpp"
#include "utils/wait_scope.hpp"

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

// The save installs what it was given; what the layout check finds in it goes to the log, so
// that an operator sees why a device delivers a wrong value or none, and to the observer.
void reportFindings(std::string_view deviceAlias, std::string_view deviceVersion,
                    const models::dto::ByteEntries& entries, const FindingsObserver* observer) {
  const bool logging = utils::log::enabled(utils::log::Level::Warn);
  if (!logging && observer == nullptr) return;
  for (const models::Finding& finding : CheckLayout(deviceVersion, entries)) {
    if (logging) {
      utils::log::warn(fmt::format("layout of device {}: {} {} at \"{}\": {}", deviceAlias, finding.severity,
                                   finding.code, finding.path, finding.message));
    }
    if (observer != nullptr) observer->Found(finding);
  }
}

}  // namespace

VynServiceImpl::VynServiceImpl(std::shared_ptr<const LuaScriptService> script,
                               std::shared_ptr<const LuaScriptClient> scriptClient,
                               std::shared_ptr<const ConvertionService> convertionService,
                               std::shared_ptr<const DataSelectorService> dataSelectorService,
                               std::shared_ptr<const FindingsObserver> findingsObserver)
    : script(std::move(script)),
      scriptClient(std::move(scriptClient)),
      convertionService(std::move(convertionService)),
      dataSelectorService(std::move(dataSelectorService)),
      findingsObserver(std::move(findingsObserver)) {}

utils::Result<void> VynServiceImpl::SaveTransformationScript(const utils::Context& ctx, std::string_view deviceAlias,
                                                             std::string_view deviceVersion,
                                                             const models::dto::ByteEntries& entries) const {
  const models::CustomProfile profile = convertionService->GetCustomProfile(deviceAlias, deviceVersion, entries);
  reportFindings(deviceAlias, deviceVersion, entries, findingsObserver.get());
  auto content = script->CreateTransformScript(profile);
  if (!content) {
    return utils::fail(logged(utils::wrap("could not create the transformation script: {}", content.error())));
  }
  if (deviceVersion == kVersionWithDataSelector) {
    // A plain wait of this request: neither the deadline nor other requests shorten it.
    utils::pause_for(kDataSelectorPause);
    if (auto saved = dataSelectorService->SaveDataSelector(ctx, deviceAlias, entries); !saved) {
      return utils::fail(logged(utils::wrap("could not save the data selector: {}", saved.error())));
    }
  }
  const std::string appName = fmt::format("{}App", deviceAlias);
  if (auto posted = scriptClient->PostScriptContent(ctx, deviceAlias, appName, *content); !posted) {
    return utils::fail(logged(utils::wrap("could not post the script content: {}", posted.error())));
  }
  return {};
}

models::LayoutReport VynServiceImpl::CheckLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                const models::dto::ByteEntries& entries) const {
  return RenderAndCheck(deviceAlias, deviceVersion, entries);
}

utils::Result<models::dto::ScriptInfo> VynServiceImpl::GetVYNScript(const utils::Context& ctx,
                                                                    std::string_view deviceAlias) const {
  auto info = scriptClient->GetScriptInfo(ctx, deviceAlias);
  if (!info) utils::log::error("Could not get the script info", info.error());
  return info;
}

utils::Result<void> VynServiceImpl::DeleteVYNScript(const utils::Context& ctx, std::string_view deviceAlias,
                                                    std::string_view deviceVersion) const {
  if (deviceVersion == kVersionWithDataSelector) {
    // No list at all switches every status flag off.
    if (auto saved = dataSelectorService->SaveDataSelector(ctx, deviceAlias, std::nullopt); !saved) {
      return utils::fail(logged(utils::wrap("could not save the data selector: {}", saved.error())));
    }
  }
  auto deleted = scriptClient->DeleteScript(ctx, deviceAlias);
  if (!deleted) utils::log::error("Could not delete the script", deleted.error());
  return deleted;
}

std::shared_ptr<VynServiceImpl> NewVynService(std::shared_ptr<const LuaScriptService> script,
                                              std::shared_ptr<const LuaScriptClient> scriptClient,
                                              std::shared_ptr<const ConvertionService> convertionService,
                                              std::shared_ptr<const DataSelectorService> dataSelectorService,
                                              std::shared_ptr<const FindingsObserver> findingsObserver) {
  return std::make_shared<VynServiceImpl>(std::move(script), std::move(scriptClient), std::move(convertionService),
                                          std::move(dataSelectorService), std::move(findingsObserver));
}

}  // namespace trelvo::services
