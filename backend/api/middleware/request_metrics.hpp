#pragma once

#include <memory>

#include "metrics/metrics.hpp"
#include "utils/http.hpp"

namespace trelvo::middleware {

// Counts each answered request and its duration under the route pattern that the router
// put on the request, its method and the class of its final status.
utils::Handler CountRequests(std::shared_ptr<metrics::Metrics> metrics, utils::Handler next);

}  // namespace trelvo::middleware
