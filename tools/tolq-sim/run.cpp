/*
 * Runs a Simulator behind an HTTP server in two ways: run holds the calling thread until a stop
 * signal, and SimServer keeps the server on a background thread for its own lifetime. Both listen
 * first, then start a thread that serves, and stop by shutting the server down before joining that
 * thread. The handler points into the simulator, so the simulator is built before the server and
 * destroyed after it.
 */
#include "tolq-sim/run.hpp"

#include <chrono>
#include <csignal>
#include <pthread.h>

#include <fmt/format.h>

#include "utils/context.hpp"
#include "utils/log.hpp"

namespace trelvo::tolqsim {
namespace {

void serve_until_shutdown(utils::Server& server) {
  // A server-closed error is the expected end after a shutdown, so it is not logged.
  const auto served = server.Serve();
  if (!served && !utils::IsServerClosed(served.error())) {
    utils::log::error("tolq-sim: serving stopped", served.error());
  }
}

void shut_down(utils::Server& server) {
  auto [ctx, cancel] = utils::with_timeout(utils::Context::background(), std::chrono::seconds(5));
  if (const auto done = server.Shutdown(ctx); !done) utils::log::error("tolq-sim: shutdown", done.error());
}

}  // namespace

int run(const std::string& address, const Limits& limits) {
  // Blocked before the server starts its threads, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Simulator simulator(limits);
  utils::Server server(address, simulator.handler());
  // Listening before the thread starts lets a failed bind return 1 with no thread to join, and
  // gives the log line below its port.
  if (const auto listening = server.Listen(); !listening) {
    utils::log::error(fmt::format("tolq-sim: cannot listen on {}", address), listening.error());
    return 1;
  }
  utils::log::info(fmt::format("tolq-sim: serving on {} (port {})", address, server.port()));
  std::thread serving([&server] { serve_until_shutdown(server); });

  int signal = 0;
  sigwait(&stop_signals, &signal);
  utils::log::info(fmt::format("tolq-sim: {} received, shutting down", signal == SIGINT ? "interrupt" : "terminate"));
  shut_down(server);
  serving.join();
  utils::log::info("tolq-sim: stopped");
  return 0;
}

SimServer::SimServer(const std::string& address, const Limits& limits)
    : simulator_(std::make_unique<Simulator>(limits)), server_(address, simulator_->handler()) {}

utils::Result<std::unique_ptr<SimServer>> SimServer::start(const std::string& address, const Limits& limits) {
  // The constructor is private, so make_unique could not call it. If listening fails, serving_ has
  // not started and the destructor skips the shutdown.
  std::unique_ptr<SimServer> sim(new SimServer(address, limits));
  if (auto listening = sim->server_.Listen(); !listening) {
    return utils::fail(utils::wrap("tolq-sim cannot listen: {}", std::move(listening.error())));
  }
  sim->serving_ = std::thread([server = &sim->server_] { serve_until_shutdown(*server); });
  return sim;
}

SimServer::~SimServer() {
  if (serving_.joinable()) {
    shut_down(server_);
    serving_.join();
  }
}

std::string SimServer::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

}  // namespace trelvo::tolqsim
