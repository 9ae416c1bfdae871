#include "services/vyn_service.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "services/layout_check.hpp"
#include "services/layout_edit.hpp"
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

utils::Error not_rendered(const utils::Error& cause) {
  return logged(utils::wrap("could not create the transformation script: {}", cause));
}

bool hasError(const std::vector<models::Finding>& findings) {
  return std::ranges::any_of(findings, [](const models::Finding& f) { return f.severity == "error"; });
}

// "." and ".." name no device: as path segments, a peer or a proxy that resolves them
// would act on another resource.
std::optional<utils::Error> dotSegmentAlias(std::string_view deviceAlias) {
  if (deviceAlias != "." && deviceAlias != "..") return std::nullopt;
  return utils::Error("the device alias may not be \".\" or \"..\"");
}

// Asked before each call that changes the tolq service's state: a request whose client has
// gone, or whose deadline has passed, has nothing more done for it.
std::optional<utils::Error> ended(const utils::Context& ctx, std::string_view before) {
  if (const auto err = ctx.err()) return utils::errorf("stopped before {}: {}", before, err->message());
  return std::nullopt;
}

// A call that changes the tolq service's state, once sent, is seen through to its answer
// within the client's own time limit: the request's end would leave unknown what it did,
// and what it did is what the save reports.
const utils::Context kSeenThrough = utils::Context::background();

// The save installs what it was given; what the layout check finds in it goes to the log, so
// that an operator sees why a device delivers a wrong value or none, and to the observer.
// One line per finding code, with the first finding of that code and their number: a big
// layout can have a finding for every entry.
void reportFindings(std::string_view deviceAlias, const std::vector<models::Finding>& findings,
                    const FindingsObserver* observer) {
  if (observer != nullptr) {
    for (const models::Finding& finding : findings) observer->Found(finding);
  }
  if (!utils::log::enabled(utils::log::Level::Warn)) return;
  struct Code {
    const models::Finding* first;
    std::size_t count;
  };
  std::vector<Code> codes;  // in the order their first findings come
  std::unordered_map<std::string_view, std::size_t> codeIndex;  // codes are the check's own texts
  for (const models::Finding& finding : findings) {
    const auto [at, fresh] = codeIndex.try_emplace(finding.code, codes.size());
    if (fresh) {
      codes.push_back({&finding, 0});
    }
    ++codes[at->second].count;
  }
  for (const auto& [first, count] : codes) {
    utils::log::warn(fmt::format("layout of device {}: {} {} at \"{}\": {} ({} with this code)", deviceAlias,
                                 first->severity, first->code, first->path, first->message, count));
  }
}

// What the device's record keeps of a save that installed `rendered`.
SaveEvent saveEvent(std::string_view deviceAlias, std::string_view deviceVersion, const SaveOrigin& origin,
                    const RenderedSave& rendered) {
  return {.alias = deviceAlias, .version = deviceVersion, .layout = origin.layout, .script = *rendered.script,
          .errors = rendered.errors, .warnings = rendered.warnings, .role = origin.role};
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

utils::Result<RenderedSave> RenderSave(const utils::Context& ctx, const ProfileConverter& converter,
                                       const ScriptGenerator& generator, const FindingsObserver* observer,
                                       std::string_view deviceAlias, std::string_view deviceVersion,
                                       const models::dto::ByteEntries& entries, bool strict) {
  Conversion conversion = converter.Convert(ctx, deviceAlias, deviceVersion, entries, NumberLog::logged);
  std::vector<models::Finding> findings = CheckConversion(ctx, deviceVersion, entries, conversion);
  if (auto ended = ctx.err()) return utils::fail(std::move(*ended));
  const bool refused = strict && hasError(findings);
  if (!refused) reportFindings(deviceAlias, findings, observer);
  RenderedSave rendered{generator.CreateTransformScript(conversion.profile), std::nullopt};
  for (const models::Finding& finding : findings) ++(finding.severity == "error" ? rendered.errors : rendered.warnings);
  if (strict && (refused || !rendered.script)) {
    rendered.refusal = ReportOf(std::move(findings), std::move(conversion), std::move(rendered.script));
  }
  return rendered;
}

boost::asio::awaitable<utils::Result<void>> VynServiceImpl::SaveTransformationScript(
    const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
    const models::dto::ByteEntries& entries, const SaveOrigin& origin) const {
  auto saved = co_await save(ctx, deviceAlias, deviceVersion, entries, false, origin);
  if (!saved) co_return utils::fail(std::move(saved.error()));
  co_return utils::Result<void>{};
}

boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>>
VynServiceImpl::StrictSaveTransformationScript(const utils::Context& ctx, std::string_view deviceAlias,
                                               std::string_view deviceVersion,
                                               const models::dto::ByteEntries& entries,
                                               const SaveOrigin& origin) const {
  co_return co_await save(ctx, deviceAlias, deviceVersion, entries, true, origin);
}

boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>> VynServiceImpl::save(
    const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
    const models::dto::ByteEntries& entries, bool strict, const SaveOrigin& origin) const {
  if (auto refused = dotSegmentAlias(deviceAlias)) co_return utils::fail(logged(std::move(*refused)));
  // A wait for the context: its client is watched from here on, through the pause too.
  const utils::Context::Registration watching = ctx.on_cancel([] {});
  // One save or delete of a device at a time, from its first step to its last: a "v1" save
  // and delete would otherwise interleave their data selector and script calls.
  const auto device = co_await deviceLocks.lock(ctx, deviceAlias);
  if (!device) co_return utils::fail(logged(utils::wrap("could not wait for the device's save: {}", device.error())));
  // The work that grows with the layout, off the serving thread.
  auto rendered = co_await cpu->run(ctx, [&](const utils::Context& running) {
    return RenderSave(running, *convertionService, *script, findingsObserver.get(), deviceAlias, deviceVersion,
                      entries, strict);
  });
  if (!rendered) co_return utils::fail(std::move(rendered.error()));
  if (rendered->refusal) co_return std::move(rendered->refusal);
  if (!rendered->script) co_return utils::fail(not_rendered(rendered->script.error()));
  auto installed = co_await install(ctx, deviceAlias, deviceVersion, entries, *rendered, origin);
  if (!installed) co_return utils::fail(std::move(installed.error()));
  co_return std::nullopt;
}

boost::asio::awaitable<utils::Result<void>> VynServiceImpl::install(const utils::Context& ctx,
                                                                    std::string_view deviceAlias,
                                                                    std::string_view deviceVersion,
                                                                    const models::dto::ByteEntries& entries,
                                                                    const RenderedSave& rendered,
                                                                    const SaveOrigin& origin) const {
  const std::string& content = *rendered.script;
  if (deviceVersion == kVersionWithDataSelector) {
    // A plain wait of this request: neither the deadline nor other requests shorten it.
    co_await utils::pause_for(kDataSelectorPause);
    if (auto saved = co_await dataSelectorService->SaveDataSelector(ctx, deviceAlias, entries); !saved) {
      co_return utils::fail(logged(utils::wrap("could not save the data selector: {}", saved.error())));
    }
  }
  if (auto stopped = ended(ctx, "posting the script content")) co_return utils::fail(logged(std::move(*stopped)));
  const std::string appName = fmt::format("{}App", deviceAlias);
  if (auto posted = co_await scriptClient->PostScriptContent(kSeenThrough, deviceAlias, appName, content); !posted) {
    co_return utils::fail(logged(utils::wrap("could not post the script content: {}", posted.error())));
  }
  utils::log::info(fmt::format("the script of device {} is installed", deviceAlias));
  if (records) co_await records->RecordSave(saveEvent(deviceAlias, deviceVersion, origin, rendered));
  co_return utils::Result<void>{};
}

models::LayoutReport VynServiceImpl::CheckLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                                std::string_view deviceVersion,
                                                const models::dto::ByteEntries& entries) const {
  return ReportLayout(ctx, entries, convertionService->Convert(ctx, deviceAlias, deviceVersion, entries, NumberLog::silent),
                      *script);
}

utils::Result<models::PreviewReport> VynServiceImpl::PreviewLayout(const utils::Context& ctx,
                                                                  std::string_view deviceAlias,
                                                                  std::string_view deviceVersion,
                                                                  const models::PreviewRequest& request) const {
  if (auto fits = FitsDevice(deviceVersion, request.processData); !fits) return utils::fail(std::move(fits.error()));
  return RunPreview(ctx, deviceAlias, deviceVersion, CheckLayout(ctx, deviceAlias, deviceVersion, request.layout),
                    request.processData);
}

models::EditAnswer VynServiceImpl::EditLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                              std::string_view deviceVersion,
                                              const models::EditRequest& request) const {
  return services::EditLayout(ctx, *convertionService, *script, deviceAlias, deviceVersion, request);
}

boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> VynServiceImpl::GetVYNScript(
    const utils::Context& ctx, std::string_view deviceAlias) const {
  if (auto refused = dotSegmentAlias(deviceAlias)) co_return utils::fail(logged(std::move(*refused)));
  auto info = co_await scriptClient->GetScriptInfo(ctx, deviceAlias);
  if (!info) utils::log::error("Could not get the script info", info.error());
  co_return info;
}

boost::asio::awaitable<utils::Result<void>> VynServiceImpl::DeleteVYNScript(const utils::Context& ctx,
                                                                            std::string_view deviceAlias,
                                                                            std::string_view deviceVersion,
                                                                            const SaveOrigin& origin) const {
  if (auto refused = dotSegmentAlias(deviceAlias)) co_return utils::fail(logged(std::move(*refused)));
  const utils::Context::Registration watching = ctx.on_cancel([] {});
  const auto device = co_await deviceLocks.lock(ctx, deviceAlias);
  if (!device) co_return utils::fail(logged(utils::wrap("could not wait for the device's delete: {}", device.error())));
  if (deviceVersion == kVersionWithDataSelector) {
    // No list at all switches every status flag off.
    if (auto saved = co_await dataSelectorService->SaveDataSelector(ctx, deviceAlias, std::nullopt); !saved) {
      co_return utils::fail(logged(utils::wrap("could not save the data selector: {}", saved.error())));
    }
  }
  if (auto stopped = ended(ctx, "deleting the script")) co_return utils::fail(logged(std::move(*stopped)));
  auto deleted = co_await scriptClient->DeleteScript(kSeenThrough, deviceAlias);
  if (!deleted) {
    utils::log::error("Could not delete the script", deleted.error());
    co_return deleted;
  }
  utils::log::info(fmt::format("the script of device {} is deleted", deviceAlias));
  if (records) co_await records->RecordDelete(deviceAlias, origin.role);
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
