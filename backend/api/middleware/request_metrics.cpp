/*
 * Wraps a handler so that its route, method, final status and duration reach the metrics once it
 * has finished.
 */
#include "api/middleware/request_metrics.hpp"

#include <chrono>
#include <utility>

namespace trelvo::middleware {

utils::Handler CountRequests(std::shared_ptr<metrics::Metrics> metrics, utils::Handler next) {
  return [metrics = std::move(metrics), next = std::move(next)](utils::ResponseWriter& w,
                                                                utils::Request& r) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await next(w, r);
    // r.route is filled in while next runs, so it is read only afterwards; if next throws, nothing
    // is observed.
    metrics->ObserveRequest(r.route, r.method, w.status(), std::chrono::steady_clock::now() - start);
  };
}

}  // namespace trelvo::middleware
