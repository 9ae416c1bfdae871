#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/connection_observer.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

// The HTTP/1.1 server: a thread per core and two more, each running its own I/O context,
// and each connection a coroutine on one of them; handlers are coroutines too, so a request
// that waits holds no thread. Keep-alive, pipelining, buffered request bodies of at most
// 16 MiB, and a graceful shutdown that lets requests in their handlers finish. A request's
// context is cancelled when its client goes away while its handler waits for it, and once
// the handler has returned.
namespace trelvo::utils {

// What ListenAndServe and Serve return once Shutdown has been called.
inline constexpr std::string_view ErrServerClosed = "http: Server closed";
bool IsServerClosed(const Error& err);

// Bodies above this size are refused with 413 before they are buffered.
inline constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;
// What the request bodies held at one time may take together: sixteen of the largest. A
// request whose declared or growing body would pass it is answered 503 with Retry-After.
inline constexpr std::uint64_t kRequestBodyBudget = 256 * 1024 * 1024;

// Bounds that keep what clients can make the server hold in check.
struct ServerLimits {
  // A request line and header fields longer than this are refused with 431.
  std::uint32_t header_bytes = 64 * 1024;
  // A request head that has begun must be complete within this time, else the connection
  // is closed.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(60);
  // A connection idle between requests is closed after this time.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // A request's body, once its head is in, must be complete within this time, else the
  // request is answered 408 and the connection closed.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  // An answer whose client takes none of it for this long (it has stopped reading) ends,
  // and its connection is closed.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // What the bodies of the requests being read or handled may hold together. A body's share
  // ends when its handler returns, before its answer is written.
  std::uint64_t body_budget = kRequestBodyBudget;
  // Beyond this many open connections the one idle longest is closed to make room for a
  // new one; when none is idle, the new one is closed at once (and a warning logged, at
  // most once a second).
  std::size_t max_connections = 10'000;
  // Threads serving connections, each with its own share of them; 0: one per core and two
  // more. A connection waits while its thread does: the system putting a thread aside for
  // another program, or a handler holding it on the file store (a listing, a file read).
  // More threads than cores make the share of connections behind each such wait smaller.
  std::size_t threads = 0;
};

class Server {
 public:
  // `address` is "host:port": "127.0.0.1:8016", ":8016" (every interface), "[::1]:8016".
  // Port 0 asks the system for a free port (see port()). `connections`, when given, is told
  // of every client connection that opens and closes.
  Server(std::string address, Handler handler, std::shared_ptr<ConnectionObserver> connections = nullptr,
         ServerLimits limits = {});
  // Shuts down as Shutdown without a deadline, then stops the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve.
  Result<void> ListenAndServe();
  // Opens the listening socket.
  Result<void> Listen();
  // Accepts connections, on the calling thread, until Shutdown; then returns ErrServerClosed.
  Result<void> Serve();

  // Closes the listener, the idle connections and those whose request has not reached its
  // handler yet, then waits until the requests in their handlers have been answered (their
  // connections close after the answer). Fails with the context's error when it is done
  // first; the requests go on regardless.
  Result<void> Shutdown(const Context& ctx);

  const std::string& address() const;
  // The bound port once Listen succeeded, else 0.
  std::uint16_t port() const;
  // Connections open right now.
  std::size_t open_connections() const;

 private:
  friend class Connection;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trelvo::utils
