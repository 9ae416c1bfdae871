#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "clients/http_message.hpp"
#include "clients/transport.hpp"
#include "utils/error.hpp"

namespace trelvo::clients {

// The HTTP/1.1 client behind both tolq clients: plain http, one exchange per call on the
// caller's own executor, bounded by the request context's deadline and cut short by its
// cancellation (the name lookup included). The response body is read whole, up to the
// request's limit, and the answers being read share a budget. Idle keep-alive connections are
// kept per host:port (and per I/O context, whose thread alone may use them) and reused; a
// connection that failed, timed out or was left half-read is closed, never reused. The
// connections open at once, busy and idle, are capped: each is an open file, and a peer
// that hangs must not take the files that clients need; a call waits for a place within its
// context. Safe for concurrent use: calls share only the pool, the places and the budget.
class HttpClient final : public HttpTransport {
 public:
  struct Options {
    // The limit of an answer's body when the request names none.
    std::size_t max_body = 16 * 1024 * 1024;
    // What the bodies of the answers being read may hold together; an answer that would pass
    // it is refused as too large.
    std::size_t answer_budget = 64 * 1024 * 1024;
    // Connections to peers open at once, busy and idle together.
    std::size_t max_open = 64;
    bool reuse_connections = true;
    std::size_t max_idle_per_host = 64;
    std::chrono::seconds idle_timeout{30};
  };

  HttpClient();
  explicit HttpClient(Options options);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() override;

  boost::asio::awaitable<utils::Result<HttpResponse>> Do(const HttpRequest& request) override;

 private:
  class IdlePool;
  class Places;
  class AnswerBudget;
  Options options_;
  std::shared_ptr<Places> places_;  // before the pool: its sockets give their places back
  std::unique_ptr<AnswerBudget> answers_;
  std::unique_ptr<IdlePool> idle_;
};

std::shared_ptr<HttpClient> NewHttpClient(HttpClient::Options options = {});

}  // namespace trelvo::clients
