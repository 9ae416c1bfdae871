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
// cancellation (the name lookup included). The response body is read whole, up to a limit.
// Idle keep-alive connections are kept per host:port (and per I/O context, whose thread
// alone may use them) and reused; a connection that failed, timed out or was left
// half-read is closed, never reused. Safe for concurrent use: calls share only the pool.
class HttpClient final : public HttpTransport {
 public:
  struct Options {
    std::size_t max_body = 16 * 1024 * 1024;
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
  Options options_;
  std::unique_ptr<IdlePool> idle_;
};

std::shared_ptr<HttpClient> NewHttpClient(HttpClient::Options options = {});

}  // namespace trelvo::clients
