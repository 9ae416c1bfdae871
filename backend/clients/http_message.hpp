#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/context.hpp"
#include "utils/error.hpp"

// What the peer clients hand to their doer and get back: one HTTP exchange.
namespace trelvo::clients {

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // absolute, already percent-encoded; parsed when the request was built
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // The most the answer's body may hold; 0: the doer's own limit.
  std::size_t max_answer = 0;
  // Bounds and cancels the whole exchange: connect, send, and reading the answer.
  utils::Context context = utils::Context::background();
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the status line and headers arrived but the body could not be read whole
  // (connection broken, deadline, too large); `body` is then empty.
  std::optional<utils::Error> body_error;
};

}  // namespace trelvo::clients
