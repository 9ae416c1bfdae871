#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/connection_observer.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

// The HTTP/1.1 server: a few worker threads serve whichever connection has bytes to read,
// and more are started while all are held up, so a handler may block; keep-alive, buffered
// request bodies of at most 16 MiB, no time-outs, and a graceful shutdown that lets
// requests in progress finish. Each handler runs on a fiber: one that waits for a socket
// through wait_ready (wait_scope.hpp) frees its worker meanwhile and may go on on another,
// and is cancelled (its request's context) if its client goes away while it waits.
namespace trelvo::utils {

// What ListenAndServe and Serve return once Shutdown has been called.
inline constexpr std::string_view ErrServerClosed = "http: Server closed";
bool IsServerClosed(const Error& err);

// Bodies above this size are refused with 413 before they are buffered.
inline constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;

class Server {
 public:
  // `address` is "host:port": "127.0.0.1:8016", ":8016" (every interface), "[::1]:8016".
  // Port 0 asks the system for a free port (see port()). `connections`, when given, is told
  // of every client connection that opens and closes.
  Server(std::string address, Handler handler, std::shared_ptr<ConnectionObserver> connections = nullptr);
  // Stops accepting and waits for the requests in progress, as Shutdown without a deadline.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve.
  Result<void> ListenAndServe();
  // Opens the listening socket.
  Result<void> Listen();
  // Accepts connections until Shutdown, then returns ErrServerClosed.
  Result<void> Serve();

  // Closes the listener and the idle connections, then waits until the requests in progress
  // have been answered (their connections close after the answer). Fails with the context's
  // error when it is done first; the requests go on regardless.
  Result<void> Shutdown(const Context& ctx);

  const std::string& address() const;
  // The bound port once Listen succeeded, else 0.
  std::uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trelvo::utils
