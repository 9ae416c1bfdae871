/*
 * Adds measuring to the layers without changing their code: each wrapper implements the interface
 * of the object it holds, so callers cannot tell the two apart. Peer clients go through timed,
 * which awaits the call, then reports operation, outcome and duration. The device service wrapper
 * awaits saves and deletes itself and counts them by device version, while its reads and layout
 * calls go straight through. The findings and device state observers hold no inner object and only
 * turn an event into a metric. Wrappers share ownership of the Metrics object and of what they
 * wrap, and neither pointer may be null, as nothing checks them.
 */
#include "app/instrumented.hpp"

#include <chrono>
#include <utility>

namespace trelvo::app {
namespace {

using metrics::Outcome;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;
using metrics::PeerOperation;

// Looks only at whether the Result holds a value, not at what the value says: a GetScripts answer
// with an empty list still counts as ok. A caller for whom some values are not a success has to
// sort them out first, as StrictSaveTransformationScript does.
template <typename Result>
Outcome outcomeOf(const Result& result) {
  return result ? Outcome::ok : Outcome::error;
}

// Runs one peer call and counts it.
template <typename T>
boost::asio::awaitable<T> timed(metrics::Metrics& metrics, PeerOperation operation, boost::asio::awaitable<T> call) {
  // An asio awaitable does not run before it is awaited, so although the caller has already
  // created the call, none of its work falls before this clock reading.
  const auto start = std::chrono::steady_clock::now();
  // If the awaited call throws, the exception leaves from here and nothing is counted; only
  // failures returned as a Result reach the error count.
  T result = co_await std::move(call);
  // The outcome has to be read before co_return, which moves result out. The steady clock keeps
  // the duration right when the system time is changed.
  metrics.ObservePeerCall(operation, outcomeOf(result), std::chrono::steady_clock::now() - start);
  co_return result;
}

// Its methods are plain functions that return the awaitable made by timed, not coroutines
// themselves. That awaitable refers to *metrics and to the caller's ctx and text views, so this
// object and the arguments must stay alive until it has finished.
class CountingScriptClientImpl final : public services::ScriptingPeer {
 public:
  CountingScriptClientImpl(std::shared_ptr<const services::ScriptingPeer> client,
                           std::shared_ptr<metrics::Metrics> metrics)
      : client(std::move(client)), metrics(std::move(metrics)) {}

  Awaitable<utils::Result<void>> DeleteScript(const utils::Context& ctx, std::string_view deviceAlias) const override {
    return timed(*metrics, PeerOperation::delete_script, client->DeleteScript(ctx, deviceAlias));
  }
  Awaitable<utils::Result<models::dto::ScriptInfo>> GetScriptInfo(const utils::Context& ctx,
                                                                  std::string_view deviceAlias) const override {
    return timed(*metrics, PeerOperation::get_script_info, client->GetScriptInfo(ctx, deviceAlias));
  }
  Awaitable<utils::Result<std::vector<models::dto::ScriptInfo>>> GetScripts(const utils::Context& ctx) const override {
    return timed(*metrics, PeerOperation::get_scripts, client->GetScripts(ctx));
  }
  Awaitable<utils::Result<void>> PostScriptContent(const utils::Context& ctx, std::string_view deviceAlias,
                                                   std::string_view appName, std::string_view content) const override {
    return timed(*metrics, PeerOperation::post_script_content,
                 client->PostScriptContent(ctx, deviceAlias, appName, content));
  }

 private:
  std::shared_ptr<const services::ScriptingPeer> client;
  // Pointer to a non-const Metrics: the methods are const, yet they have to be able to change the
  // counts.
  std::shared_ptr<metrics::Metrics> metrics;
};

// Works as the script client's wrapper does, with the same lifetime rules. Reading and writing are
// separate operations in the metrics, so a failing write does not blur the figures for reads.
class CountingDataSelectorClientImpl final : public services::DataSelectorPeer {
 public:
  CountingDataSelectorClientImpl(std::shared_ptr<const services::DataSelectorPeer> client,
                                 std::shared_ptr<metrics::Metrics> metrics)
      : client(std::move(client)), metrics(std::move(metrics)) {}

  Awaitable<utils::Result<models::dto::DataSelector>> GetDataSelector(const utils::Context& ctx,
                                                                      std::string_view deviceAlias) const override {
    return timed(*metrics, PeerOperation::get_data_selector, client->GetDataSelector(ctx, deviceAlias));
  }
  Awaitable<utils::Result<void>> PostDataSelector(const utils::Context& ctx, std::string_view deviceAlias,
                                                  const models::dto::DataSelector& selector) const override {
    return timed(*metrics, PeerOperation::post_data_selector, client->PostDataSelector(ctx, deviceAlias, selector));
  }

 private:
  std::shared_ptr<const services::DataSelectorPeer> client;
  std::shared_ptr<metrics::Metrics> metrics;
};

// Counts one device operation however many peer calls it takes: a save that makes three peer calls
// adds one here and three through the wrapped clients. No duration is taken at this level.
class CountingVynServiceImpl final : public services::DeviceScriptService {
 public:
  CountingVynServiceImpl(std::shared_ptr<const services::DeviceScriptService> service,
                         std::shared_ptr<metrics::Metrics> metrics)
      : service(std::move(service)), metrics(std::move(metrics)) {}

  Awaitable<utils::Result<void>> DeleteVYNScript(const utils::Context& ctx, std::string_view deviceAlias,
                                                 std::string_view deviceVersion,
                                                 const services::SaveOrigin& origin) const override {
    // Awaited here rather than returned, because the outcome is known only once the delete has
    // ended. deviceVersion is a view that is read again after the wait, so its text must outlive
    // the whole call.
    auto deleted = co_await service->DeleteVYNScript(ctx, deviceAlias, deviceVersion, origin);
    metrics->CountDeviceDelete(deviceVersion, outcomeOf(deleted));
    co_return deleted;
  }
  Awaitable<utils::Result<models::dto::ScriptInfo>> GetVYNScript(const utils::Context& ctx,
                                                                 std::string_view deviceAlias) const override {
    // Hands back the inner awaitable as it is; reading a script is neither a save nor a delete and
    // adds nothing to the device counts.
    return service->GetVYNScript(ctx, deviceAlias);
  }
  Awaitable<utils::Result<void>> SaveTransformationScript(const utils::Context& ctx, std::string_view deviceAlias,
                                                          std::string_view deviceVersion,
                                                          const models::dto::ByteEntries& entries,
                                                          const services::SaveOrigin& origin) const override {
    auto saved = co_await service->SaveTransformationScript(ctx, deviceAlias, deviceVersion, entries, origin);
    metrics->CountDeviceSave(deviceVersion, outcomeOf(saved));
    co_return saved;
  }
  // Has three endings. An error counts as a failed save; a value with an empty optional means the
  // layout was installed and counts as ok; a value holding a report is a refusal and is not
  // counted here. outcomeOf alone would take that refusal for a successful save. InitApp gives the
  // handler a separate callback for counting refusals.
  Awaitable<utils::Result<std::optional<models::LayoutReport>>> StrictSaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, const services::SaveOrigin& origin) const override {
    auto saved = co_await service->StrictSaveTransformationScript(ctx, deviceAlias, deviceVersion, entries, origin);
    // A refused layout is no save: nothing was installed or attempted.
    if (!saved || !*saved) metrics->CountDeviceSave(deviceVersion, outcomeOf(saved));
    co_return saved;
  }
  // This and the two methods below are synchronous and install nothing through this wrapper's save
  // path, so they are forwarded without a count.
  models::LayoutReport CheckLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                   std::string_view deviceVersion,
                                   const models::dto::ByteEntries& entries) const override {
    return service->CheckLayout(ctx, deviceAlias, deviceVersion, entries);
  }
  utils::Result<models::PreviewReport> PreviewLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                                     std::string_view deviceVersion,
                                                     const models::PreviewRequest& request) const override {
    return service->PreviewLayout(ctx, deviceAlias, deviceVersion, request);
  }
  models::EditAnswer EditLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                std::string_view deviceVersion, const models::EditRequest& request) const override {
    return service->EditLayout(ctx, deviceAlias, deviceVersion, request);
  }

 private:
  std::shared_ptr<const services::DeviceScriptService> service;
  std::shared_ptr<metrics::Metrics> metrics;
};

class CountingFindingsImpl final : public services::FindingsObserver {
 public:
  explicit CountingFindingsImpl(std::shared_ptr<metrics::Metrics> metrics) : metrics(std::move(metrics)) {}
  // Only the code is passed on; the rest of the finding stays out of the metrics.
  void Found(const models::Finding& finding) const override { metrics->CountFinding(finding.code); }

 private:
  std::shared_ptr<metrics::Metrics> metrics;
};

class CountingDeviceStatesImpl final : public services::DeviceStatesObserver {
 public:
  explicit CountingDeviceStatesImpl(std::shared_ptr<metrics::Metrics> metrics) : metrics(std::move(metrics)) {}
  // The array is handed over whole, so its order must mean the same to the service and to Metrics.
  // Its length is part of the overridden signature: a sixth state in the interface stops this from
  // compiling until it is changed too.
  void Counted(const std::array<std::int64_t, 5>& devicesByState) const override {
    metrics->SetDevicesByState(devicesByState);
  }

 private:
  std::shared_ptr<metrics::Metrics> metrics;
};

// Counts writes only. Reads, listings and removals pass through, so the figure does not go down
// when a file is removed.
class CountingFilesServiceImpl final : public services::FileStore {
 public:
  CountingFilesServiceImpl(std::shared_ptr<const services::FileStore> service,
                           std::shared_ptr<metrics::Metrics> metrics)
      : service(std::move(service)), metrics(std::move(metrics)) {}

  utils::Result<utils::FileBody> ReadFile(std::string_view name) const override { return service->ReadFile(name); }
  utils::Result<std::vector<std::string>> ReadFileList() const override { return service->ReadFileList(); }
  utils::Result<void> RemoveFile(std::string_view name) const override { return service->RemoveFile(name); }
  utils::Result<void> WriteFile(std::string_view content, std::string_view name) const override {
    auto written = service->WriteFile(content, name);
    // A failed write leaves the count alone and is told only by the returned error. Writing the
    // same name twice with success counts two.
    if (written) metrics->CountFileStored();
    return written;
  }

 private:
  std::shared_ptr<const services::FileStore> service;
  std::shared_ptr<metrics::Metrics> metrics;
};

}  // namespace

// InitApp passes the one wrapped client to the device script service, the peer check and the
// devices service, so calls from these three land in the same counts.
std::shared_ptr<const services::ScriptingPeer> CountingScriptClient(
    std::shared_ptr<const services::ScriptingPeer> client, std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<CountingScriptClientImpl>(std::move(client), std::move(metrics));
}

std::shared_ptr<const services::DataSelectorPeer> CountingDataSelectorClient(
    std::shared_ptr<const services::DataSelectorPeer> client, std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<CountingDataSelectorClientImpl>(std::move(client), std::move(metrics));
}

std::shared_ptr<const services::FindingsObserver> CountingFindings(std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<CountingFindingsImpl>(std::move(metrics));
}

std::shared_ptr<const services::DeviceStatesObserver> CountingDeviceStates(std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<CountingDeviceStatesImpl>(std::move(metrics));
}

// Must be wrapped once only: a second wrapper around the first would count every save and delete
// twice. InitApp shares one between the config handler and the devices service.
std::shared_ptr<const services::DeviceScriptService> CountingVynService(
    std::shared_ptr<const services::DeviceScriptService> service, std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<CountingVynServiceImpl>(std::move(service), std::move(metrics));
}

std::shared_ptr<const services::FileStore> CountingFilesService(std::shared_ptr<const services::FileStore> service,
                                                              std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<CountingFilesServiceImpl>(std::move(service), std::move(metrics));
}

}  // namespace trelvo::app
