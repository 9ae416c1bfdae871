#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tolq-sim/simulator.hpp"
#include "utils/error.hpp"
#include "utils/http_server.hpp"

namespace trelvo::tolqsim {

// Serves the simulator on `address` ("127.0.0.1:8013") until SIGINT or SIGTERM, then shuts
// down within 5 seconds. Blocks both signals in the calling process first, so call it
// before starting other threads. Returns the process's exit status: 0 after a clean stop,
// 1 when the address cannot be bound.
int run(const std::string& address, const Limits& limits = {});

// The simulator served on a thread of the calling process, for tests: listening when the
// constructor returns, shut down by the destructor.
class SimServer {
 public:
  static utils::Result<std::unique_ptr<SimServer>> start(const std::string& address = "127.0.0.1:0",
                                                         const Limits& limits = {});
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;
  ~SimServer();

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the value for trelvo's --tolq-url.
  std::string url() const;
  Simulator& simulator() { return *simulator_; }

 private:
  SimServer(const std::string& address, const Limits& limits);

  std::unique_ptr<Simulator> simulator_;
  utils::Server server_;
  std::thread serving_;
};

}  // namespace trelvo::tolqsim
