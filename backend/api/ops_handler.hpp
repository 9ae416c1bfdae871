#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "api/router.hpp"
#include "metrics/metrics.hpp"
#include "services/peer_probe.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

namespace trelvo::api {

// GET /healthz: 200 {"status":"ok"} while the service serves; with the query peer=1 also
// one call to the tolq service, and 503 {"status":"degraded","peer":"<why>"} when it fails;
// 400 for a value of peer other than 0 or 1.
// GET /metrics: the Prometheus text exposition.
class OpsHandlerImpl : public OpsHandler {
 public:
  OpsHandlerImpl(std::shared_ptr<const services::PeerProbe> peer, std::shared_ptr<const metrics::Metrics> metrics);

  boost::asio::awaitable<void> Healthz(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> Metrics(utils::ResponseWriter& w, utils::Request& r) const override;

 private:
  std::shared_ptr<const services::PeerProbe> peer;
  std::shared_ptr<const metrics::Metrics> metrics;
};

std::shared_ptr<OpsHandlerImpl> NewOpsHandler(std::shared_ptr<const services::PeerProbe> peer,
                                              std::shared_ptr<const metrics::Metrics> metrics);

// The value of the first parameter `name` in the request target's query, as received
// (empty text when it has no "="); names compare decoded. Nothing when the query has none,
// or when the target does not parse as a URL.
std::optional<std::string_view> QueryParameter(std::string_view target, std::string_view name);

}  // namespace trelvo::api
