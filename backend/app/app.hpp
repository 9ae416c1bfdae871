#pragma once

#include <memory>

#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "utils/context.hpp"
#include "utils/http_server.hpp"

// The wiring of the object graph and the process's life cycle: serve until the first
// interrupt, then shut down gracefully within 5 seconds.
namespace trelvo::app {

struct App {
  utils::Server srv;
  std::shared_ptr<const config::Config> config;
  utils::Context ctx;
  utils::CancelFunc cancel;

  // Serves on a thread of its own, blocks until `ctx` is cancelled, then shuts down.
  // Ends the process with status 1 when listening or the shutdown fails.
  void Run();
};

// Wires every object once. Blocks SIGINT in the calling thread and starts the interrupt
// waiter, so call it before any other thread is started. `build` labels trelvo_build_info.
std::unique_ptr<App> InitApp(config::Config config, const metrics::BuildInfo& build = {});

}  // namespace trelvo::app
