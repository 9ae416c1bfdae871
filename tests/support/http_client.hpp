#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

// A small blocking HTTP/1.1 client for tests: one TCP connection to 127.0.0.1:port,
// raw bytes or whole requests out, parsed responses in. Keeps the connection open
// between requests (keep-alive) until the server closes it or the client is destroyed.
namespace trelvo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first value of `name` (any letter case), or empty text.
  std::string header(std::string_view name) const;
  // Every value of `name`, in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects at once; a failed connect is reported by the first send or read.
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends a request with Host and, when the body is not empty or the method is POST/PUT/PATCH,
  // Content-Length (unless `headers` carries Content-Length or Transfer-Encoding), then
  // reads the response.
  utils::Result<HttpResponse> request(std::string_view method, std::string_view target,
                                      const HeaderList& headers = {}, std::string_view body = {});

  // Sends bytes exactly as given.
  utils::Result<void> send_raw(std::string_view bytes);
  // Reads one response. `head` is true for the answer to a HEAD request (no body follows).
  // A 1xx interim answer is returned like any other; call again for the final one.
  utils::Result<HttpResponse> read_response(bool head = false);

  // True when the server has closed the connection: a read sees the end of the stream
  // (or a reset) within `wait`, with no unread bytes pending.
  bool peer_closed(std::chrono::milliseconds wait = std::chrono::seconds(2));

  // Shuts down the sending side, as a client does after its last request.
  void shutdown_send();
  bool connected() const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::chrono::milliseconds timeout_;
  std::uint16_t port_;
};

// From now on, the exchanges that request() makes with `port` are appended to the file that
// the environment variable TRELVO_EXCHANGE_LOG names (when it names one), one JSON object a
// line: method, target, status, content type and body (bytes as code points U+0000-U+00FF).
// tests/ops/openapi_exchanges.py holds them against docs/openapi.yaml.
void record_exchanges_with(std::uint16_t port);

// One request on a fresh connection.
utils::Result<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         const HeaderList& headers = {}, std::string_view body = {});

}  // namespace trelvo::test
