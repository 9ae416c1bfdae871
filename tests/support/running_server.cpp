/*
 * Listens on the constructing thread and serves on a second one, so a failed listen throws before
 * there is a serving thread to join.
 */
#include "support/running_server.hpp"

#include <chrono>
#include <stdexcept>

namespace trelvo::test {

RunningServer::RunningServer(utils::Handler handler, std::shared_ptr<utils::ConnectionObserver> connections,
                             utils::ServerLimits limits)
    : server_("127.0.0.1:0", std::move(handler), std::move(connections), limits) {
  if (auto listening = server_.Listen(); !listening) {
    throw std::runtime_error("test server could not listen: " + listening.error().message());
  }
  thread_ = std::thread([this] { serve_result_ = server_.Serve(); });
}

RunningServer::~RunningServer() { (void)stop(); }

utils::Result<void> RunningServer::stop() {
  if (stopped_) return {};
  stopped_ = true;
  auto [ctx, cancel] = utils::with_timeout(utils::Context::background(), std::chrono::seconds(5));
  auto result = server_.Shutdown(ctx);
  // serve_result_ is written by the serving thread, so it may be read only after this join.
  thread_.join();
  return result;
}

}  // namespace trelvo::test
