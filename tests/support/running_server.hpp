#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "utils/error.hpp"
#include "utils/http.hpp"
#include "utils/http_server.hpp"

// A utils::Server with a handler under test, listening on an ephemeral loopback port and
// serving on a thread of its own until the object is destroyed (or stop() is called).
namespace trelvo::test {

class RunningServer {
 public:
  explicit RunningServer(utils::Handler handler, std::shared_ptr<utils::ConnectionObserver> connections = nullptr,
                         utils::ServerLimits limits = {});
  RunningServer(utils::Handler handler, utils::ServerLimits limits) : RunningServer(std::move(handler), nullptr, limits) {}
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();

  std::uint16_t port() const { return server_.port(); }
  utils::Server& server() { return server_; }

  // Shuts the server down (5-second deadline) and waits for the serving thread; returns
  // Shutdown's result. Serve's own result is in serve_result() afterwards.
  utils::Result<void> stop();
  const std::optional<utils::Result<void>>& serve_result() const { return serve_result_; }

 private:
  utils::Server server_;
  std::optional<utils::Result<void>> serve_result_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace trelvo::test
