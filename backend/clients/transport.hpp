#pragma once

#include <boost/asio/awaitable.hpp>

#include "clients/http_message.hpp"
#include "utils/error.hpp"

namespace trelvo::clients {

// Sends one request and returns the answer, or a transport error; the request's context
// bounds and cancels the exchange. Safe for concurrent use.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual boost::asio::awaitable<utils::Result<HttpResponse>> Do(const HttpRequest& request) = 0;
};

}  // namespace trelvo::clients
