#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/file_body.hpp"

// The server-side HTTP vocabulary shared by the server, the router, the middleware and
// the endpoint handlers. Responses are buffered and sent once the handler returns; handlers
// are coroutines on the connection's executor, so a wait for a peer or a timer holds no thread.
namespace trelvo::utils {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of `name`, or empty text when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;             // as received: "GET", "PATCH", or any token
  std::string target;             // the request target exactly as in the request line
  Headers headers;
  std::optional<std::uint64_t> declared_length;  // Content-Length, when the request gave one
  std::string body;
  // The server's: cancelled when the client goes away while the handler waits for it, and
  // once the handler has returned.
  Context context = Context::background();
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, set by the router
  // The pattern of the route that took the request ("/api/trelvo/v1/files/{id}"), set by
  // the router; empty when none did. Never the raw path, so it can label a metric.
  std::string_view route;

  // A path parameter by name; empty text when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

class ResponseWriter {
 public:
  Headers& header() { return headers_; }
  const Headers& header() const { return headers_; }
  // Sends the status; only the first call (or the first write) counts.
  void write_header(int status);
  // Appends to the body; sends status 200 first if no status was sent.
  void write(std::string_view data);
  // As write; a text that makes the whole body is taken over without a copy.
  void write_owned(std::string&& data);
  // Makes `file` the start of the body, ahead of what write() appends, before or after this
  // call; sends status 200 first if no status was sent. One file per answer.
  void write_file(FileBody file);

  bool started() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  // Hands the body over for sending: the file, if any, and what follows it.
  std::optional<FileBody> release_file() { return std::exchange(file_, std::nullopt); }
  std::string release_body() { return std::move(body_); }

 private:
  Headers headers_;
  int status_ = 0;
  std::optional<FileBody> file_;
  std::string body_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Answers with a plain-text message and a line feed (the 403 and 404 answers).
void write_plain_error(ResponseWriter& w, std::string_view message, int status);

// Answers a request with an error: logs the message at error level, sends the status and
// the body {"error":"<message>"} and a line feed. An empty error does nothing.
void WriteErrorResponse(const std::optional<Error>& err, ResponseWriter& w, int status);

}  // namespace trelvo::utils
