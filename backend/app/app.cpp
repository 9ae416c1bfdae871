#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "api/devices_handler.hpp"
#include "api/files_handler.hpp"
#include "api/middleware/host_check.hpp"
#include "api/middleware/request_metrics.hpp"
#include "api/ops_handler.hpp"
#include "api/router.hpp"
#include "api/vyn_config_handler.hpp"
#include "api/workbench_handler.hpp"
#include "app/instrumented.hpp"
#include "app/memory_return.hpp"
#include "clients/data_selector_client.hpp"
#include "clients/http_client.hpp"
#include "clients/lua_script_client.hpp"
#include "services/convertion_service.hpp"
#include "services/data_selector_service.hpp"
#include "services/device_records_db.hpp"
#include "services/devices_service.hpp"
#include "services/files_service.hpp"
#include "services/lua_script_generator_service.hpp"
#include "services/peer_check.hpp"
#include "services/vyn_service.hpp"
#include "utils/log.hpp"

namespace trelvo::app {
namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(5);
// Uploads flushed to the disk at once: the disk takes concurrent flushes together.
constexpr std::size_t kDiskThreads = 8;
// Layout checks and a save's conversion and rendering, which take time in proportion to the
// layout: a pool of their own, so they neither wait behind disk flushes nor, being few, take
// every core from the serving threads.
constexpr std::size_t kCpuThreads = 2;
constexpr std::size_t kMaxConnections = 10'000;
// Open files the connections leave to the rest: the listener, the I/O contexts' own, the
// store's listings and uploads in progress, the peer connections and the log.
constexpr std::uint64_t kReservedFiles = 128;
// What one connection may hold: its socket and, while it sends a stored file as the client
// takes it, that file, for as long as the client takes (up to the send limit per piece).
constexpr std::uint64_t kFilesPerConnection = 2;

// Blocks SIGINT for this thread and every thread started after it, so that it is only ever
// taken by sigwait: the first one cancels, later ones stay pending and are absorbed.
sigset_t blockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void startInterruptWaiter(sigset_t set, utils::CancelFunc cancel) {
  std::thread([set, cancel = std::move(cancel)]() mutable {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    utils::log::debug("system call: interrupt");
    cancel();
  }).detach();
}

// The store as a killed process left it: temporary files of writes cut short go, and a
// directory that cannot be read is told now rather than at the first file request.
void prepareStore(const services::FilesHandlingService& store) {
  const auto removed = store.RemoveLeftoverTempFiles();
  if (!removed) {
    utils::log::warn(
        fmt::format("the file store cannot be read, file requests will fail: {}", removed.error().message()));
  } else if (*removed > 0) {
    utils::log::info(fmt::format("removed {} leftover temporary file{} from the file store", *removed,
                                 *removed == 1 ? "" : "s"));
  }
}

// The device records at db.path, opened now so that a database that cannot be used is told at
// start; none, with the reason, when db.path is the store's directory.
struct DeviceRecordsPlace {
  std::shared_ptr<services::SqliteDeviceRecords> records{};
  std::string unavailable{};
};
DeviceRecordsPlace openDeviceRecords(const config::Config& config) {
  auto file = services::DeviceRecordsFile(config.Db.Path, config.Vyn.Path);
  if (!file) {
    utils::log::warn(file.error().message());
    return {.unavailable = file.error().message()};
  }
  auto records = std::make_shared<services::SqliteDeviceRecords>(*file);
  boost::asio::io_context io;
  utils::Result<void> opened;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { opened = co_await records->Open(); },
                        boost::asio::detached);
  io.run();
  if (!opened) {
    utils::log::error(fmt::format("the device records cannot be used yet, saves will not be recorded: {}",
                                  opened.error().message()));
  }
  return {.records = std::move(records)};
}

// Raises the soft limit of open files to the hard one, as the usual runtimes do at start:
// the common soft default of 1,024 is far below what the connection cap needs.
std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// At most as many connections as the open-file limit leaves room for, each with a file in
// its answer: past that, accepting fails for want of a descriptor and new clients wait
// unanswered instead of being closed, or a file answer fails with "Too many open files".
utils::ServerLimits serverLimits() {
  const std::uint64_t openFiles = raiseOpenFileLimit();
  const std::uint64_t room =
      openFiles > kReservedFiles + kFilesPerConnection ? (openFiles - kReservedFiles) / kFilesPerConnection : 1;
  const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxConnections, room));
  utils::log::debug(fmt::format("open files: at most {}; connections: at most {}", openFiles, cap));
  return {.max_connections = cap};
}

}  // namespace

std::unique_ptr<App> InitApp(config::Config loaded, const metrics::BuildInfo& build) {
  auto config = std::make_shared<const config::Config>(std::move(loaded));
  auto [ctx, cancel] = utils::with_cancel(utils::Context::background());
  startInterruptWaiter(blockInterrupt(), utils::CancelFunc(ctx));
  auto metrics = std::make_shared<metrics::Metrics>(build);

  // One client, so that both tolq clients draw on one pool of idle connections to the peer.
  auto http = clients::NewHttpClient();
  auto dataSelectorClient = CountingDataSelectorClient(clients::NewDataSelectorClient(config, http), metrics);
  auto scriptClient = CountingScriptClient(clients::NewLuaScriptClient(config, http), metrics);
  auto filesService = services::NewFileHandlingService(config->Vyn);
  prepareStore(*filesService);
  auto dataSelectorService = services::NewDataSelectorService(dataSelectorClient);
  auto cpu = std::make_shared<utils::BlockingPool>(kCpuThreads);
  DeviceRecordsPlace deviceRecords = openDeviceRecords(*config);
  auto vynService = services::NewVynService(std::make_shared<services::LuaScriptGeneratorImpl>(), scriptClient,
                                            services::NewConvertionService(), dataSelectorService, cpu,
                                            CountingFindings(metrics), deviceRecords.records);
  auto countedVynService = CountingVynService(vynService, metrics);
  auto vynHandler = api::NewVYNConfigHandler(
      countedVynService, cpu,
      [metrics](std::string_view version) { metrics->CountDeviceSaveRefused(version); });
  auto filesHandler = api::NewFilesHandler(CountingFilesService(filesService, metrics),
                                           std::make_shared<utils::BlockingPool>(kDiskThreads));
  auto opsHandler = api::NewOpsHandler(services::NewPeerCheck(scriptClient), metrics);
  // Restores and applies save through the same service as the device routes.
  auto devicesHandler = api::NewDevicesHandler(
      deviceRecords.records ? services::NewDevicesService(deviceRecords.records, scriptClient, countedVynService, cpu,
                                                          CountingDeviceStates(metrics))
                            : nullptr,
      cpu, deviceRecords.unavailable);
  utils::Handler router = middleware::CountRequests(
      metrics, middleware::RefuseForeignHosts(config->Server.Host,
                                              api::NewRouter(filesHandler, vynHandler, std::move(opsHandler),
                                                             api::NewWorkbenchHandler(), std::move(devicesHandler))));

  const std::string address = fmt::format("{}:{}", config->Server.Host, config->Server.Port);
  return std::unique_ptr<App>(new App{
      .srv = utils::Server(address, std::move(router), ReturnMemoryWhenIdle(metrics), serverLimits()),
      .config = std::move(config),
      .ctx = ctx,
      .cancel = std::move(cancel),
  });
}

void App::Run() {
  // Only a socket that listens is announced: users take the line as the sign to connect.
  if (auto listening = srv.Listen(); !listening) {
    utils::log::fatal(fmt::format("listen: {}\n", listening.error().message()));
  }
  utils::log::info(fmt::format("server started listening on: {}:{}", config->Server.Host, config->Server.Port));
  std::thread serving([this] {
    if (auto served = srv.Serve(); !served && !utils::IsServerClosed(served.error())) {
      utils::log::fatal(fmt::format("listen: {}\n", served.error().message()));
    }
  });

  ctx.wait();
  utils::log::info("stopping server");

  auto [deadline, release] = utils::with_timeout(utils::Context::background(), kShutdownTimeout);
  if (auto stopped = srv.Shutdown(deadline); !stopped) {
    utils::log::fatal(fmt::format("server Shutdown Failed:{}", stopped.error().message()));
  }
  serving.join();
  utils::log::info("server exited properly");
}

}  // namespace trelvo::app
